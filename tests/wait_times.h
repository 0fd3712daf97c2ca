// Tunnel waits log how long they took; tables spell those lines with N.
#pragma once

#include <string>

// A debug log with the figure of every "Wait ended after X s." line replaced
// by N, so tables can spell out the lines of a wait.
inline std::string WithoutWaitTimes(const std::string& log) {
    static const std::string kPrefix = "Wait ended after ";
    std::string result;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(start, end - start);
        if (line.compare(0, kPrefix.size(), kPrefix) == 0) {
            line = kPrefix + "N s." + (line.back() == '\n' ? "\n" : "");
        }
        result += line;
        start = end;
    }
    return result;
}
