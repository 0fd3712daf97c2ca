// The configuration file's exact lines for a few replies, shared by the
// Linux and the Windows tests; Windows ends every line with CRLF.
#pragma once

#include "tunnel_config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace config_file {

// Each case pairs a configuration with the exact text it must produce. `name` also becomes the
// test's name through CaseName.
struct ConfigCase {
    const char* name;
    TunnelConfig config;
    std::string file;  // with "\n" line ends
};

// GoogleTest prints a parameter through this when a test fails; without it the message would be a
// dump of bytes.
inline std::ostream& operator<<(std::ostream& out, const ConfigCase& c) {
    return out << c.name;
}

inline std::string Lines(const std::string& privateKey, const std::string& address,
                         const std::string& publicKey, const std::string& endpoint) {
    return "[Interface]\n"
           "PrivateKey = " +
           privateKey +
           "\n"
           "Address = " +
           address +
           "\n"
           "DNS = 10.7.0.1\n"
           "MTU = 1280\n"
           "\n"
           "[Peer]\n"
           "PublicKey = " +
           publicKey +
           "\n"
           "Endpoint = " +
           endpoint +
           "\n"
           "AllowedIPs = 0.0.0.0/0, ::/0\n"
           "PersistentKeepalive = 25\n";
}

// Built on the first call and kept until the program ends, so the reference stays valid.
inline const std::vector<ConfigCase>& Cases() {
    static const std::vector<ConfigCase> cases = {
        {"SlashesInKeysAndAddress",
         {"k3Q/9+Tr//Zp=", "mB/Yq+3/w=", "10.7.0.2/32", "198.51.100.7"},
         Lines("mB/Yq+3/w=", "10.7.0.2/32", "k3Q/9+Tr//Zp=", "198.51.100.7:51820")},
        {"AddressWithoutPrefix",
         {"pub=", "priv=", "10.7.0.3", "198.51.100.7"},
         Lines("priv=", "10.7.0.3", "pub=", "198.51.100.7:51820")},
        {"HostNameEndpoint",
         {"pub=", "priv=", "10.7.0.4/32", "nl-1.vpn.example"},
         Lines("priv=", "10.7.0.4/32", "pub=", "nl-1.vpn.example:51820")},
    };
    return cases;
}

// Expects bare "\n" ends: "a\n" becomes "a\r\n", but "a\r\n" would become "a\r\r\n".
inline std::string WithCrlf(const std::string& text) {
    std::string result;
    for (char c : text) {
        result += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return result;
}

// GoogleTest accepts only letters, digits and underscores here, and each name once per suite.
inline std::string CaseName(const ::testing::TestParamInfo<ConfigCase>& info) {
    return info.param.name;
}

}  // namespace config_file
