#include "vpn_control.h"

#include "debug_log.h"
#include "platform.h"
#include "step_stop.h"

Outcome WriteConfig(const TunnelConfig& config) {
    const std::string text = TunnelConfigText(config);

    // The private key only goes into a file nobody else can read, and the
    // tunnel service never sees a half-written one.
    std::string reason;
    std::vector<std::string> moved;
    const bool settled = CreatePrivateDirectory(CONFIG_DIR, reason, moved);
    for (const std::string& line : moved) {
        AppendDebug(line);
    }
    if (!settled || !ReplaceFileContents(CONFIG_PATH, text, FileAccess::Private, reason)) {
        AppendDebug("Failed to write config: " + CONFIG_PATH + ": " + reason);
        return Outcome::Failure(FailureCause::kConfigNotWritten);
    }
    AppendDebug("Writing config to: " + CONFIG_PATH);
    return Outcome::Success();
}

// Brings the service up from the file just written; true once the operation
// that does it succeeded (the service may still be starting).
static bool BringTunnelUp(const TunnelService& service, const StopToken& stop) {
    if (stop.Requested()) {
        return false;
    }
    const TunnelState state = service.state(stop);
    if (state == TunnelState::kAbsent) {
        AppendDebug("Installing tunnel service...");
        if (!service.install(stop)) {
            return false;
        }
        AppendDebug("Tunnel service installed.");
        return true;
    }
    AppendDebug("Tunnel service already installed, checking state...");
    if (state == TunnelState::kRunning || state == TunnelState::kStarting) {
        // The running tunnel still uses the old file.
        AppendDebug("Tunnel already running: restarting it with the new configuration.");
        return service.restart(stop);
    }
    AppendDebug("Tunnel installed but not running, starting: " + service.name());
    return service.start(stop);
}

// A service this attempt installed or started that does not run would try
// again at every boot, and one that ran before the attempt no longer holds a
// working tunnel: neither stays. The configuration file does. True when no
// service is left.
static bool RemoveFailedTunnel(const TunnelService& service, const StopToken& stop) {
    if (service.state(stop) == TunnelState::kAbsent) {
        return true;
    }
    if (service.remove(stop) && WaitForTunnelGone(service, stop)) {
        service.forgetFailed(stop);
        AppendDebug("Removed the tunnel service that did not start.");
        return true;
    }
    AppendDebug("The tunnel service that did not start could not be removed.");
    return false;
}

// Logs the missing program; its cause when one is missing, kNone otherwise.
static FailureCause TunnelProgramsMissing(const TunnelService& service, bool connecting) {
    FailureCause cause = FailureCause::kNone;
    const std::string missing = service.missingManager(connecting, cause);
    if (missing.empty()) {
        return FailureCause::kNone;
    }
    AppendDebug(missing);
    return cause;
}

Outcome ConnectVPN(const TunnelService& service, const StopToken& stop,
                   const TunnelConfig& config) {
    AppendDebug("Preparing to connect VPN...");
    const FailureCause missing = TunnelProgramsMissing(service, true);
    if (missing != FailureCause::kNone) {
        return Outcome::Failure(missing);
    }
    const Outcome written = WriteConfig(config);
    if (!written) {
        return written;
    }
    // The operations return before the tunnel is up: connected means running.
    if (!BringTunnelUp(service, stop) || !WaitForTunnelRunning(service, stop)) {
        if (stop.Requested()) {
            // Ended on purpose ("Force Disconnect", or the window closing):
            // what the attempt started goes, each program with its deadline.
            AppendDebug("Connection attempt stopped.");
            ResumeAfterStop();
            return Outcome::Failure(RemoveFailedTunnel(service, stop)
                                        ? FailureCause::kNone
                                        : FailureCause::kTunnelNotStopped);
        }
        AppendDebug("Tunnel service did not start.");
        RemoveFailedTunnel(service, stop);
        return Outcome::Failure(FailureCause::kTunnelNotStarted);
    }
    AppendDebug("VPN tunnel started successfully.");
    return Outcome::Success();
}

Outcome DisconnectVPN(const TunnelService& service, const StopToken& stop) {
    AppendDebug("Disconnecting VPN...");
    AppendDebug("Uninstalling tunnel service...");
    const FailureCause missing = TunnelProgramsMissing(service, false);
    if (missing != FailureCause::kNone) {
        return Outcome::Failure(missing);
    }
    if (!service.remove(stop)) {
        // Removed or stopped behind the client's back: no tunnel is left to
        // disconnect.
        const TunnelState state = service.state(stop);
        if (state == TunnelState::kAbsent) {
            AppendDebug("Tunnel service was already gone.");
            return Outcome::Success();
        }
        if (state == TunnelState::kStopped) {
            AppendDebug("Tunnel service is not running.");
            return Outcome::Success();
        }
        return Outcome::Failure(FailureCause::kTunnelNotStopped);
    }
    // The removal returns while the service is still stopping.
    if (!WaitForTunnelGone(service, stop)) {
        return Outcome::Failure(FailureCause::kTunnelNotStopped);
    }
    service.forgetFailed(stop);
    return Outcome::Success();
}
