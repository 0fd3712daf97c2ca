// The tunnel's WireGuard configuration file, and the tunnel operations in the
// order a connection and a disconnection need them.
#pragma once

#include "tunnel.h"
#include "tunnel_config.h"

#include <string>

// The file made from `config` alone, readable by its owner only.
Outcome WriteConfig(const TunnelConfig& config);
// Succeeds once the tunnel service runs from the file just written.
Outcome ConnectVPN(const TunnelConfig& config);
// Succeeds once the tunnel service is gone, or was already.
Outcome DisconnectVPN();
// Asked once at start-up: a tunnel left running means the client is connected.
bool IsTunnelServiceRunning();
