#include "vpn_control.h"

#include "build_config.h"
#include "platform.h"
#include "session.h"

const std::string TUNNEL_NAME = "Thistlecove";
const std::string CONFIG_DIR = THISTLECOVE_CONFIG_DIR;
const std::string CONFIG_PATH = CONFIG_DIR + TUNNEL_NAME + ".conf";

std::string CleanEscapes(const std::string& text) {
    std::string result = text;
    size_t pos = 0;
    while ((pos = result.find("\\/", pos)) != std::string::npos) {
        result.replace(pos, 2, "/");
        pos += 1;
    }
    return result;
}

bool WriteConfig(const std::string& serverPublicKey, const std::string& privateKey,
                 const std::string& clientIp, const std::string& serverIp) {
    const std::string publicKey = CleanEscapes(serverPublicKey);
    const std::string key = CleanEscapes(privateKey);
    const std::string address = CleanEscapes(clientIp);

    const std::string text =
        "[Interface]\n"
        "PrivateKey = " +
        key +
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
        serverIp +
        ":51820\n"
        "AllowedIPs = 0.0.0.0/0\n"
        "PersistentKeepalive = 25\n";

    // The private key only goes into a file nobody else can read, and the
    // tunnel service never sees a half-written one.
    std::string reason;
    if (!CreatePrivateDirectory(CONFIG_DIR, reason) ||
        !ReplaceFileContents(CONFIG_PATH, text, FileAccess::Private, reason)) {
        AppendDebug("Failed to write config: " + CONFIG_PATH + ": " + reason);
        return false;
    }
    AppendDebug("Writing config to: " + CONFIG_PATH);
    return true;
}

bool RunCommandVerbose(const std::string& command) {
    AppendDebug("Running: " + command);
    int status = RunShellCommand(command);
    if (status == 0) {
        return true;
    }
    AppendDebug("Command failed with exit code " + std::to_string(static_cast<int32_t>(status)));
    return false;
}

bool ConnectVPN(const std::string& serverPublicKey, const std::string& privateKey,
                const std::string& clientIp, const std::string& serverIp) {
    AppendDebug("Preparing to connect VPN...");
    const std::string missing = MissingTunnelManager();
    if (!missing.empty()) {
        AppendDebug(missing);
        return false;
    }
    if (!WriteConfig(serverPublicKey, privateKey, clientIp, serverIp)) {
        return false;
    }
    const std::string serviceName = TunnelServiceName(TUNNEL_NAME);
    if (RunShellCommand(InstalledQueryCommand(serviceName)) != 0) {
        AppendDebug("Installing tunnel service...");
        if (!RunCommandVerbose(InstallCommand(CONFIG_PATH))) {
            return false;
        }
        AppendDebug("Tunnel installed and automatically started.");
    } else {
        AppendDebug("Tunnel service already installed, checking state...");
        if (RunShellCommand(RunningQueryCommand(serviceName)) == 0) {
            AppendDebug("Tunnel already running. No action needed.");
        } else {
            AppendDebug("Tunnel installed but not running, starting: " + serviceName);
            if (!RunCommandVerbose(StartCommand(serviceName))) {
                return false;
            }
        }
    }
    AppendDebug("VPN tunnel started successfully.");
    return true;
}

bool DisconnectVPN() {
    AppendDebug("Disconnecting VPN...");
    AppendDebug("Uninstalling tunnel service...");
    const std::string missing = MissingTunnelManager();
    if (!missing.empty()) {
        AppendDebug(missing);
        return false;
    }
    return RunCommandVerbose(UninstallCommand(TUNNEL_NAME));
}
