#include "tunnel_config.h"

#include "config_reply.h"
#include "tunnel_backend.h"
#include "tunnel_values.h"

namespace {

std::string FirstUnusableValue(const TunnelConfig& config) {
    if (!IsWireGuardKey(config.serverPublicKey)) {
        return "serverPublicKey";
    }
    if (!IsWireGuardKey(config.privateKey)) {
        return "privateKey";
    }
    if (!IsIPv4Address(config.clientAddress, true)) {
        return "clientIp";
    }
    if (!IsEndpointHost(config.endpointHost)) {
        return "serverIp";
    }
    return "";
}

}  // namespace

TunnelConfigCheck CheckTunnelConfig(const TunnelConfig& config,
                                    const std::vector<LocalNetwork>& networks) {
    TunnelConfigCheck check;
    check.unusable = FirstUnusableValue(config);
    if (!check.unusable.empty()) {
        return check;
    }
    // An address this computer already has a network for would take that
    // network over (Linux answers ARP for it on every interface).
    check.refused = RefusedClientAddress(config.clientAddress, networks, TUNNEL_NAME);
    if (check.refused.empty()) {
        check.refused = RefusedServerAddress(config.endpointHost);
    }
    return check;
}

ReplyTunnel ParseTunnelReply(const std::string& body, const std::vector<LocalNetwork>& networks) {
    ReplyTunnel result;
    const std::string serverPublicKey = ExtractField(body, "serverPublicKey");
    const std::string privateKey = ExtractField(body, "privateKey");
    const std::string clientIp = ExtractField(body, "clientIp");
    const std::string serverIp = ExtractField(body, "serverIp");

    // A control character would let the reply write its own lines into the
    // configuration file that the tunnel service runs.
    const bool unsafe = HasControlCharacter(serverPublicKey) || HasControlCharacter(privateKey) ||
                        HasControlCharacter(clientIp) || HasControlCharacter(serverIp);
    if (serverPublicKey.empty() || privateKey.empty() || clientIp.empty() || unsafe) {
        result.reason = "Failed to extract keys from response.";
        return result;
    }
    // JSON may escape the slashes of base64 and of a prefix; the server's
    // address has none to escape.
    const TunnelConfig config = {UnescapeSlashes(serverPublicKey), UnescapeSlashes(privateKey),
                                 UnescapeSlashes(clientIp), serverIp};
    // WireGuard would refuse a bad value only once the service starts.
    const TunnelConfigCheck check = CheckTunnelConfig(config, networks);
    if (!check.unusable.empty()) {
        result.reason = "Unusable " + check.unusable + " in the reply.";
        return result;
    }
    if (!check.refused.empty()) {
        result.reason = check.refused;
        return result;
    }
    result.ok = true;
    result.config = config;
    // A reply may repeat the private key in another field, escaped or not.
    result.described = {
        "Keys parsed:", "Server Public Key: " + ConcealKey(serverPublicKey, privateKey),
        std::string("Private Key: ") + PRIVATE_KEY_MASK,
        "Server IP: " + ConcealKey(serverIp, privateKey),
        "Client IP: " + ConcealKey(clientIp, privateKey)};
    return result;
}

std::string DecodeTunnelConfig(const char* const values[4],
                               const std::vector<LocalNetwork>& networks, TunnelConfig& config) {
    for (int i = 0; i < 4; ++i) {
        if (!values[i]) {
            return "A tunnel value is missing.";
        }
    }
    const TunnelConfig given = {values[0], values[1], values[2], values[3]};
    // A caller that is not the window is held to the rules the window
    // applied to the reply.
    const TunnelConfigCheck check = CheckTunnelConfig(given, networks);
    if (!check.unusable.empty()) {
        return "Unusable " + check.unusable + ".";
    }
    if (!check.refused.empty()) {
        return check.refused;
    }
    config = given;
    return "";
}

std::string TunnelConfigText(const TunnelConfig& config) {
    return "[Interface]\n"
           "PrivateKey = " +
           config.privateKey +
           "\n"
           "Address = " +
           config.clientAddress +
           "\n"
           "DNS = 10.7.0.1\n"
           "MTU = 1280\n"
           "\n"
           "[Peer]\n"
           "PublicKey = " +
           config.serverPublicKey +
           "\n"
           "Endpoint = " +
           config.endpointHost +
           ":51820\n"
           // IPv6 too: without it, every IPv6 connection would leave outside
           // the tunnel, and the server gives no IPv6 address, so it goes
           // nowhere.
           "AllowedIPs = 0.0.0.0/0, ::/0\n"
           "PersistentKeepalive = 25\n";
}
