// Fuzzes the tunnel service's decoding of a Connect call's four values
// (DecodeTunnelConfig): whatever a caller on the system bus sends. Aborts
// when a property breaks.
#include "tunnel_config.h"
#include "tunnel_config_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern const std::string TUNNEL_NAME;
const std::string TUNNEL_NAME = "Thistlecove";

using fuzz_check::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Four strings, as the bus carries them: split at NUL, which none holds.
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string values[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t end = std::min(input.find('\0', start), input.size());
        values[i] = start < input.size() ? input.substr(start, end - start) : "";
        start = end + 1;
    }
    const char* const given[4] = {values[0].c_str(), values[1].c_str(), values[2].c_str(),
                                  values[3].c_str()};
    const std::vector<LocalNetwork> networks = fuzz_check::Networks();
    TunnelConfig config;
    const std::string refused = DecodeTunnelConfig(given, networks, config);
    if (refused.empty()) {
        // The values go into the file as they came: nothing is unescaped again.
        Require(config.serverPublicKey == values[0] && config.privateKey == values[1] &&
                    config.clientAddress == values[2] && config.endpointHost == values[3],
                "the values taken are not the caller's");
        fuzz_check::RequireUsable(config, networks);
        return 0;
    }
    // The reason goes back to the caller on the bus: one line, and never the
    // private key (one long enough to be told from the reason's own words).
    for (unsigned char c : refused) {
        Require(c >= 0x20 && c != 0x7F, "a control character in the reason");
    }
    const std::string& key = values[1];
    bool elsewhere = false;
    for (int i : {0, 2, 3}) {
        elsewhere = elsewhere || values[i].find(key) != std::string::npos;
    }
    if (key.size() >= 16 && !elsewhere && key.find_first_of("+=") != std::string::npos) {
        Require(refused.find(key) == std::string::npos, "the reason shows the private key");
    }
    return 0;
}
