#include "vpn_control.h"

#include "build_config.h"
#include "platform.h"
#include "session.h"
#include "test_settings.h"
#include "tunnel_wait.h"

const std::string TUNNEL_NAME = "Thistlecove";
const std::string CONFIG_DIR = TestConfigDir(THISTLECOVE_CONFIG_DIR);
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
    int status = RunShellCommand(command, KeepWindowAlive);
    if (status == 0) {
        return true;
    }
    AppendDebug("Command failed with exit code " + std::to_string(static_cast<int32_t>(status)));
    return false;
}

// Windows has no restart: the old service must be gone before the install
// command can create the new one for the rewritten file.
static bool ReinstallTunnel(const std::string& serviceName) {
    if (!RunCommandVerbose(UninstallCommand(TUNNEL_NAME))) {
        return false;
    }
    return WaitForTunnelGone(serviceName) && RunCommandVerbose(InstallCommand(CONFIG_PATH));
}

// Brings the service up from the file just written; true once the command
// that does it succeeded (the service may still be starting).
static bool StartTunnelService(const std::string& serviceName) {
    if (RunShellCommand(InstalledQueryCommand(serviceName), KeepWindowAlive) != 0) {
        AppendDebug("Installing tunnel service...");
        if (!RunCommandVerbose(InstallCommand(CONFIG_PATH))) {
            return false;
        }
        AppendDebug("Tunnel service installed.");
        return true;
    }
    AppendDebug("Tunnel service already installed, checking state...");
    const std::string restart = RestartCommand(serviceName);
    if (RunShellCommand(RunningQueryCommand(serviceName), KeepWindowAlive) == 0) {
        // The running tunnel still uses the old file.
        AppendDebug("Tunnel already running: restarting it with the new configuration.");
        return restart.empty() ? ReinstallTunnel(serviceName) : RunCommandVerbose(restart);
    }
    AppendDebug("Tunnel installed but not running, starting: " + serviceName);
    if (RunCommandVerbose(StartCommand(serviceName))) {
        return true;
    }
    if (!restart.empty()) {
        return false;
    }
    // A service marked for deletion (or left broken) cannot be started; the
    // install command waits for it to go and creates it anew.
    AppendDebug("Installing the tunnel service again...");
    return RunCommandVerbose(InstallCommand(CONFIG_PATH));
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
    if (!StartTunnelService(serviceName)) {
        AppendDebug("Tunnel service did not start.");
        return false;
    }
    // The commands return before the tunnel is up: connected means running.
    if (!WaitForTunnelRunning(serviceName)) {
        AppendDebug("Tunnel service did not start.");
        return false;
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
    const std::string serviceName = TunnelServiceName(TUNNEL_NAME);
    if (!RunCommandVerbose(UninstallCommand(TUNNEL_NAME))) {
        // Removed behind the client's back: nothing is left to disconnect.
        if (RunShellCommand(PresentQueryCommand(serviceName), KeepWindowAlive) != 0) {
            AppendDebug("Tunnel service was already gone.");
            return true;
        }
        return false;
    }
    // The uninstall command returns while the service is still stopping.
    return WaitForTunnelGone(serviceName);
}

bool IsTunnelServiceRunning() {
    if (RunShellCommand(RunningQueryCommand(TunnelServiceName(TUNNEL_NAME)), KeepWindowAlive) !=
        0) {
        return false;
    }
    AppendDebug("Tunnel service is running.");
    return true;
}
