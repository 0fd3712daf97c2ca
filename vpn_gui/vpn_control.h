// The tunnel's WireGuard configuration file, and a service's operations in
// the order a connection and a disconnection need them: the connect and
// disconnect of every backend that drives a service manager.
#pragma once

#include "tunnel.h"

// The file made from `config` alone, readable by its owner only.
Outcome WriteConfig(const TunnelConfig& config);
// Succeeds once the tunnel service runs from the file just written.
Outcome ConnectVPN(const TunnelService& service, const StopToken& stop, const TunnelConfig& config);
// Succeeds once the tunnel service is gone, or was already.
Outcome DisconnectVPN(const TunnelService& service, const StopToken& stop);

// The table's connect and disconnect (tunnel_backend.h) of a backend whose
// tunnel is `service`.
template <const TunnelService& service>
Outcome ConnectService(const StopToken& stop, const TunnelConfig& config) {
    return ConnectVPN(service, stop, config);
}
template <const TunnelService& service>
Outcome DisconnectService(const StopToken& stop) {
    return DisconnectVPN(service, stop);
}
