// What the tunnel fuzzers hold every configuration to, by rules of their
// own: what WireGuard's file may take, whatever the caller sent.
#pragma once

#include "fuzz_checks.h"
#include "tunnel_config.h"

#include <cstddef>
#include <string>

// The tunnel's one name, as the client has it.
extern const std::string TUNNEL_NAME;

namespace fuzz_check {

// A WireGuard key: 32 bytes in base64, 43 characters and one '='.
inline bool LooksLikeKey(const std::string& text) {
    if (text.size() != 44 || text.back() != '=') {
        return false;
    }
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        const char c = text[i];
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!base64) {
            return false;
        }
    }
    return true;
}

inline size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A configuration let through: its file has the client's eleven lines, each
// a section or a setting WireGuard knows, and the private key is on none but
// its own (and the peer's, should a reply make them one).
inline void RequireUsable(const TunnelConfig& config, const std::vector<LocalNetwork>& networks) {
    Require(CheckTunnelConfig(config, networks).Passed(),
            "a configuration let through fails the check");
    Require(LooksLikeKey(config.serverPublicKey) && LooksLikeKey(config.privateKey),
            "a key that is no WireGuard key is let through");
    const std::string text = TunnelConfigText(config);
    for (unsigned char c : text) {
        Require((c >= 0x20 && c != 0x7F) || c == '\n', "a control character in the file");
    }
    Require(Count(text, "\n") == 11 && text.back() == '\n',
            "the file does not have its eleven lines");
    static const char* const kLines[] = {"[Interface]",
                                         "PrivateKey = ",
                                         "Address = ",
                                         "DNS = ",
                                         "MTU = ",
                                         "",
                                         "[Peer]",
                                         "PublicKey = ",
                                         "Endpoint = ",
                                         "AllowedIPs = ",
                                         "PersistentKeepalive = "};
    size_t start = 0;
    for (const char* expected : kLines) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        const std::string prefix = expected;
        Require(line.compare(0, prefix.size(), prefix) == 0 &&
                    (prefix.empty() ? line.empty() : prefix.back() == ' ' || line == prefix),
                "a line WireGuard would read as another setting");
        const bool keyLine = prefix == "PrivateKey = " || prefix == "PublicKey = ";
        Require(keyLine || line.find(config.privateKey) == std::string::npos,
                "the private key is written outside its line");
        start = end + 1;
    }
}

// The networks of a computer with a loopback and one LAN.
inline std::vector<LocalNetwork> Networks() {
    return {{"lo", 0x7F000001, 8}, {"eth0", 0xC0A8010A, 24}};
}

}  // namespace fuzz_check
