// Reading files and splitting text into lines, for the tests of both
// platforms.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The exact bytes of a file; nullopt when it cannot be read.
inline std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of a text whose lines end with `lineEnd`; an unterminated last
// line counts too.
inline std::vector<std::string> Lines(const std::string& text, const std::string& lineEnd = "\n") {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find(lineEnd, start)) != std::string::npos;
         start = end + lineEnd.size()) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

inline std::vector<std::string> CrlfLines(const std::string& text) {
    return Lines(text, "\r\n");
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

}  // namespace test_support
