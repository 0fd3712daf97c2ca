// The tunnel's configuration: the reply's values parsed once and checked
// once, in the form they take in the file; the file's text is made from it
// alone. The root service decodes its callers' values through the same
// checks.
#pragma once

#include "local_networks.h"

#include <string>
#include <vector>

// Values as WireGuard reads them: slashes unescaped.
struct TunnelConfig {
    std::string serverPublicKey;
    std::string privateKey;
    // The client's address with its prefix length ("10.7.0.2/32"); without
    // one, wg-quick takes /32.
    std::string clientAddress;
    // The server's address or host name, before the port.
    std::string endpointHost;
};

// What keeps a configuration from being a tunnel: `unusable` names the
// first value that is no key, address or host ("serverPublicKey",
// "privateKey", "clientIp", "serverIp"); otherwise `refused` says which
// network its addresses would take over. Both empty when it can be used.
struct TunnelConfigCheck {
    std::string unusable;
    std::string refused;
    bool Passed() const { return unusable.empty() && refused.empty(); }
};
TunnelConfigCheck CheckTunnelConfig(const TunnelConfig& config,
                                    const std::vector<LocalNetwork>& networks);

// A reply that reports success, read: its four values taken, the keys' and
// the address's slashes unescaped once, then checked. On failure `reason`
// is the line for the log; `described` is what was taken, as the log shows
// it (the private key masked, the values as the reply wrote them).
struct ReplyTunnel {
    bool ok = false;
    TunnelConfig config;
    std::string reason;
    std::vector<std::string> described;
};
ReplyTunnel ParseTunnelReply(const std::string& body, const std::vector<LocalNetwork>& networks);

// The root service's Connect arguments (serverPublicKey, privateKey,
// clientIp, serverIp, as they go into the file) made into `config` through
// the same checks. Empty, or the reason for the caller, which names the
// value and never shows the private key.
std::string DecodeTunnelConfig(const char* const values[4],
                               const std::vector<LocalNetwork>& networks, TunnelConfig& config);

// The configuration file's text, with "\n" line ends.
std::string TunnelConfigText(const TunnelConfig& config);
