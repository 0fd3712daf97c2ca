/*
 * Checks the text of a tunnel's keys, addresses and endpoint names, and explains in a sentence for
 * the log why an address cannot be used. The yes-or-no checks judge form alone; the two refusal
 * functions turn an address into a 32-bit number, first part in the top byte, and compare it under
 * prefix masks with fixed ranges and, for the client, with the computer's networks. An empty
 * string from them means no objection. Nothing here keeps state between calls.
 */
#include "tunnel_values.h"

#include <cstdint>
#include <cstring>

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The zero character is ruled out first because strchr would find the table's terminator and give
// 64, one past the last valid value.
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
    // Three digits at most keep the value below 1000, so it cannot overflow. Of "1234" the 4 stays
    // unread, and the caller then fails on it where it expects a dot, a slash or the end.
    while (pos < text.size() && IsDigit(text[pos]) && pos - start < 3) {
        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
    }
    const size_t length = pos - start;
    return length > 0 && value <= max && !(length > 1 && text[start] == '0');
}

// A dotted address as a number, and its prefix length (-1 when none).
bool ReadAddress(const std::string& text, uint32_t& address, int& prefix) {
    // This must come first: the parsing below ignores ReadNumber's result and would throw on text
    // without digits.
    if (!IsIPv4Address(text, true)) {
        return false;
    }
    address = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        pos += part > 0 ? 1 : 0;
        const size_t start = pos;
        ReadNumber(text, pos, 255);
        address =
            (address << 8) | static_cast<uint32_t>(std::stoul(text.substr(start, pos - start)));
    }
    prefix = pos < text.size() ? std::stoi(text.substr(pos + 1)) : -1;
    return true;
}

uint32_t Mask(int prefix) {
    // Shifting a 32-bit value by 32 is undefined, so /32 has its own case. A prefix of 8 gives
    // 0xff000000.
    return prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
}

std::string Dotted(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::string Network(uint32_t address, int prefix) {
    return Dotted(address & Mask(prefix)) + "/" + std::to_string(prefix);
}

// The network's bits beyond the prefix must be zero, since the masked address is compared with it
// as it stands.
struct Range {
    uint32_t network;
    int prefix;
    const char* what;
};

// Where no tunnel's address may lie: what would stand for this computer
// itself, or for every host of a network.
const Range kNoClientAddress[] = {
    {0xffffffffu, 32, "the broadcast address"},
    {0x00000000u, 8, "addresses that stand for this network, not for a host"},
    {0x7f000000u, 8, "this computer's own loopback addresses"},
    {0xa9fe0000u, 16, "the link-local addresses of the networks this computer is on"},
    {0xe0000000u, 3, "the multicast and reserved addresses"},
};

// The tunnel's far end must be another host, reached by unicast.
const Range kNoServerAddress[] = {
    {0xffffffffu, 32, "the broadcast address"},
    {0x00000000u, 8, "addresses that stand for this network, not for a host"},
    {0x7f000000u, 8, "this computer's own loopback addresses"},
    {0xe0000000u, 3, "the multicast and reserved addresses"},
};

template <size_t N>
std::string RefusedRange(const char* whose, const std::string& text, uint32_t address,
                         const Range (&ranges)[N]) {
    for (const Range& range : ranges) {
        if ((address & Mask(range.prefix)) == range.network) {
            return std::string(whose) + " " + text + " lies in " +
                   Network(range.network, range.prefix) + ", " + range.what + ".";
        }
    }
    return "";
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
    // "A" (0) and "E" (4) may stand last, "B" (1) may not.
    return (Base64Value(text[42]) & 3) == 0;
}

bool IsIPv4Address(const std::string& text, bool prefixAllowed) {
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        // The test itself steps over the dot, which is required before every part but the first.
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
    // Runs one step past the end so that the last label is checked too. An empty label, as from a
    // leading, doubled or final dot, fails on its length before text[i - 1] is read.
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

std::string RefusedClientAddress(const std::string& clientIp,
                                 const std::vector<LocalNetwork>& networks,
                                 const std::string& tunnelInterface) {
    uint32_t address = 0;
    int prefix = -1;
    if (!ReadAddress(clientIp, address, prefix)) {
        return "The tunnel's address " + clientIp + " is not an IPv4 address.";
    }
    const std::string inRange =
        RefusedRange("The tunnel's address", clientIp, address, kNoClientAddress);
    if (!inRange.empty()) {
        return inRange;
    }
    // Without a prefix the value is -1, which passes here.
    if (prefix >= 0 && prefix < 8) {
        return "The tunnel's address " + clientIp + " claims the network " +
               Network(address, prefix) + ", wider than /8.";
    }
    // wg-quick takes an address without a prefix as /32.
    const int own = prefix < 0 ? 32 : prefix;
    for (const LocalNetwork& local : networks) {
        // A tunnel that is already up would otherwise clash with itself.
        if (local.interfaceName == tunnelInterface) {
            continue;
        }
        const std::string theirs =
            Network(local.address, local.prefixLength) + " (" + local.interfaceName + ").";
        if ((address & Mask(local.prefixLength)) == (local.address & Mask(local.prefixLength))) {
            return "The tunnel's address " + clientIp + " lies in this computer's network " +
                   theirs;
        }
        if ((local.address & Mask(own)) == (address & Mask(own))) {
            return "The tunnel's network " + Network(address, own) +
                   " holds this computer's network " + theirs;
        }
    }
    return "";
}

std::string RefusedServerAddress(const std::string& serverIp) {
    uint32_t address = 0;
    int prefix = -1;
    // Host names are not looked up; they pass without objection.
    if (!IsIPv4Address(serverIp, false) || !ReadAddress(serverIp, address, prefix)) {
        return "";
    }
    return RefusedRange("The server's address", serverIp, address, kNoServerAddress);
}
