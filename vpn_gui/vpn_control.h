// The tunnel's WireGuard configuration file, and the tunnel operations in the
// order a connection and a disconnection need them.
#pragma once

#include "tunnel.h"

#include <string>

bool WriteConfig(const std::string& serverPublicKey, const std::string& privateKey,
                 const std::string& clientIp, const std::string& serverIp);
// True once the tunnel service runs from the file just written.
bool ConnectVPN(const std::string& serverPublicKey, const std::string& privateKey,
                const std::string& clientIp, const std::string& serverIp);
// True once the tunnel service is gone, or was already.
bool DisconnectVPN();
// Asked once at start-up: a tunnel left running means the client is connected.
bool IsTunnelServiceRunning();
