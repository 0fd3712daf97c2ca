#include "tunnel_values.h"

#include <cstring>

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    const char* found = c ? std::strchr(kBase64, c) : nullptr;
    return found ? static_cast<int>(found - kBase64) : -1;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLetterOrDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A decimal number without leading zeros, at most `max`, from text[pos].
bool ReadNumber(const std::string& text, size_t& pos, unsigned max) {
    const size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && IsDigit(text[pos]) && pos - start < 3) {
        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
    }
    const size_t length = pos - start;
    return length > 0 && value <= max && !(length > 1 && text[start] == '0');
}

}  // namespace

// 43 characters carry 258 bits: the last one's two low bits must be zero for
// the key to be exactly 32 bytes, and the padding is one '='.
bool IsWireGuardKey(const std::string& text) {
    if (text.size() != 44 || text[43] != '=') {
        return false;
    }
    for (size_t i = 0; i < 43; ++i) {
        if (Base64Value(text[i]) < 0) {
            return false;
        }
    }
    return (Base64Value(text[42]) & 3) == 0;
}

bool IsIPv4Address(const std::string& text, bool prefixAllowed) {
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if ((part > 0 && (pos >= text.size() || text[pos++] != '.')) ||
            !ReadNumber(text, pos, 255)) {
            return false;
        }
    }
    if (pos < text.size() && prefixAllowed && text[pos] == '/') {
        ++pos;
        return ReadNumber(text, pos, 32) && pos == text.size();
    }
    return pos == text.size();
}

// RFC 1123 labels: 1 to 63 letters, digits and hyphens, not starting or
// ending with a hyphen; 253 characters at most.
bool IsEndpointHost(const std::string& text) {
    if (IsIPv4Address(text, false)) {
        return true;
    }
    if (text.empty() || text.size() > 253) {
        return false;
    }
    size_t labelStart = 0;
    bool allDigitsAndDots = true;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            const size_t length = i - labelStart;
            if (length == 0 || length > 63 || text[labelStart] == '-' || text[i - 1] == '-') {
                return false;
            }
            labelStart = i + 1;
            continue;
        }
        if (!IsLetterOrDigit(text[i]) && text[i] != '-') {
            return false;
        }
        allDigitsAndDots = allDigitsAndDots && IsDigit(text[i]);
    }
    // Digits and dots that are no address ("10.7.0", "300.1.1.1") are a mistake, not a name.
    return !allDigitsAndDots;
}

std::string FirstUnusableTunnelValue(const std::string& serverPublicKey,
                                     const std::string& privateKey, const std::string& clientIp,
                                     const std::string& serverIp) {
    if (!IsWireGuardKey(serverPublicKey)) {
        return "serverPublicKey";
    }
    if (!IsWireGuardKey(privateKey)) {
        return "privateKey";
    }
    if (!IsIPv4Address(clientIp, true)) {
        return "clientIp";
    }
    if (!IsEndpointHost(serverIp)) {
        return "serverIp";
    }
    return "";
}
