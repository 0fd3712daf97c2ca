#include "config_reply.h"

const char PRIVATE_KEY_MASK[] = "********";

std::string ExtractField(const std::string& body, const std::string& key) {
    const std::string pattern = "\"" + key + "\":\"";
    size_t start = body.find(pattern);
    if (start == std::string::npos) {
        return "";
    }
    start += pattern.size();
    size_t end = body.find('"', start);
    if (end == std::string::npos) {
        return "";
    }
    return body.substr(start, end - start);
}

bool ReplyReportsSuccess(const std::string& body) {
    return body.find("\"success\":true") != std::string::npos;
}

static bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string ConcealPrivateKey(const std::string& body) {
    static const std::string kName = "\"privateKey\"";
    std::string result;
    size_t copied = 0;
    size_t pos = 0;
    while ((pos = body.find(kName, pos)) != std::string::npos) {
        size_t at = pos + kName.size();
        while (at < body.size() && IsJsonSpace(body[at])) {
            ++at;
        }
        if (at >= body.size() || body[at] != ':') {
            // Not a member name; its closing quote may still open the next one.
            ++pos;
            continue;
        }
        ++at;
        while (at < body.size() && IsJsonSpace(body[at])) {
            ++at;
        }
        size_t end = at;
        if (at < body.size() && body[at] == '"') {
            // A string value: up to its closing quote, skipping escaped ones,
            // so no part of the key shows even when it holds a \".
            ++at;
            end = at;
            while (end < body.size() && body[end] != '"') {
                end += body[end] == '\\' ? 2 : 1;
            }
            end = end < body.size() ? end : body.size();
        } else {
            // Not a string: up to the end of the member.
            while (end < body.size() && body[end] != ',' && body[end] != '}') {
                ++end;
            }
        }
        result.append(body, copied, at - copied);
        result += PRIVATE_KEY_MASK;
        copied = end;
        pos = end;
    }
    result.append(body, copied, std::string::npos);
    return result;
}

bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

std::string MaskLoginId(const std::string& code) {
    // Count characters, not bytes: a UTF-8 continuation byte belongs to the
    // character before it.
    size_t characters = 0;
    for (unsigned char c : code) {
        characters += (c & 0xC0) != 0x80;
    }
    std::string masked;
    size_t seen = 0;
    for (size_t i = 0; i < code.size(); ++i) {
        const bool starts = (static_cast<unsigned char>(code[i]) & 0xC0) != 0x80;
        if (starts) {
            ++seen;
        }
        if (seen + 4 > characters) {
            masked += code[i];
        } else if (starts) {
            masked += '*';
        }
    }
    return masked;
}
