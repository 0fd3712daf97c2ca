// Fuzzes the reading of the tunnel's configuration from the service's reply
// (ParseTunnelReply, and CheckTunnelConfig under it): any bytes the service,
// or something posing as it, may send. Aborts when a property breaks.
#include "config_reply.h"
#include "tunnel_config.h"
#include "tunnel_config_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern const std::string TUNNEL_NAME;
const std::string TUNNEL_NAME = "Thistlecove";

using fuzz_check::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::vector<LocalNetwork> networks = fuzz_check::Networks();
    const ReplyTunnel reply = ParseTunnelReply(body, networks);
    if (reply.ok) {
        fuzz_check::RequireUsable(reply.config, networks);
        Require(reply.reason.empty(), "a usable reply with a reason");
        // Unescaped once: the key in the file is the reply's, its "\/" made "/".
        std::string sent = ExtractField(body, "privateKey");
        for (size_t at = sent.find("\\/"); at != std::string::npos; at = sent.find("\\/", at)) {
            sent.erase(at, 1);
            ++at;
        }
        Require(reply.config.privateKey == sent, "the private key is not the reply's");
    } else {
        Require(!reply.reason.empty(), "a refused reply without a reason");
    }
    // The log never shows the key, whatever else the reply holds.
    const std::string key = reply.ok ? reply.config.privateKey : "";
    if (!key.empty()) {
        Require(reply.reason.find(key) == std::string::npos, "the reason shows the private key");
        for (const std::string& line : reply.described) {
            Require(line.find(key) == std::string::npos, "the log shows the private key");
        }
    }
    return 0;
}
