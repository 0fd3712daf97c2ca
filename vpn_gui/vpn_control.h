// The tunnel's WireGuard configuration file and the tunnel service commands.
#pragma once

#include <string>

extern const std::string TUNNEL_NAME;
extern const std::string CONFIG_DIR;
extern const std::string CONFIG_PATH;

// Turns every JSON-escaped slash "\/" into "/", scanning forward only.
std::string CleanEscapes(const std::string& text);

bool WriteConfig(const std::string& serverPublicKey, const std::string& privateKey,
                 const std::string& clientIp, const std::string& serverIp);
bool RunCommandVerbose(const std::string& command);
// True once the tunnel service runs from the file just written.
bool ConnectVPN(const std::string& serverPublicKey, const std::string& privateKey,
                const std::string& clientIp, const std::string& serverIp);
// True once the tunnel service is gone, or was already.
bool DisconnectVPN();
// Asked once at start-up: a tunnel left running means the client is connected.
bool IsTunnelServiceRunning();
