#include "connection.h"

#include "failure.h"
#include "panel_state.h"
#include "service_client.h"
#include "session.h"
#include "vpn_control.h"

#include "tunnel.h"

#include <ctime>
#include <optional>
#include <string>

namespace {

enum class PendingAction { kNone, kControl, kForceDisconnect };
PendingAction pendingAction = PendingAction::kNone;
const char* pendingStatus = "";
bool pendingShown = false;

// Why the last action failed, shown until the next one starts or the
// tunnel's state changes.
FailureCause lastFailure = FailureCause::kNone;

void Queue(PendingAction action, const char* status) {
    if (pendingAction != PendingAction::kNone) {
        return;
    }
    lastFailure = FailureCause::kNone;
    pendingAction = action;
    pendingStatus = status;
    pendingShown = false;
}

// ---- The watch -------------------------------------------------------------

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kWatchInterval(1);
Clock::time_point lastWatch;
bool watchedBefore = false;
bool stateKnown = false;

// When this connection started (seconds since the epoch), for "after N s"
// and for how long the server has not answered; 0 until known.
int64_t connectedAt = 0;
// The health last logged, so that each change is logged once.
std::optional<TunnelHealth> loggedHealth;
bool toolMissingLogged = false;
TunnelHealthView healthView;

void StartHealth(int64_t wallClock) {
    connectedAt = wallClock;
    loggedHealth.reset();
    healthView = TunnelHealthView();
}

// Reads the statistics into the health line; logs a change of health once.
void FollowHealth(int64_t wallClock) {
    PeerStatistics statistics;
    const StatisticsResult result = QueryTunnelStatistics(statistics);
    if (result != StatisticsResult::kOk) {
        if (result == StatisticsResult::kToolMissing && !toolMissingLogged) {
            AppendDebug("Tunnel statistics unavailable: " + StatisticsToolPath() + " not found.");
            toolMissingLogged = true;
        }
        healthView = {"Tunnel statistics unavailable.", "", false};
        return;
    }
    const HealthLine line = DescribeHealth(statistics, wallClock, connectedAt);
    healthView = {line.text, line.traffic, line.health == TunnelHealth::kNoAnswer};
    if (loggedHealth == line.health) {
        return;
    }
    if (line.health == TunnelHealth::kAnswering && loggedHealth == TunnelHealth::kNoAnswer) {
        AppendDebug("The server answers again.");
    } else if (line.health == TunnelHealth::kAnswering) {
        const int64_t after = statistics.latestHandshake - connectedAt;
        AppendDebug("Handshake with the server after " + FormatAge(after < 0 ? 0 : after) + ".");
    } else if (line.health == TunnelHealth::kNoAnswer) {
        AppendDebug(line.text + ".");
    }
    loggedHealth = line.health;
}

bool Connect() {
    // A copy: the login field may change the buffer while the request runs.
    const std::string id = loginId;
    std::string serverPublicKey, privateKey, clientIp, serverIp;
    if (!FetchVPNConfig(id, serverPublicKey, privateKey, clientIp, serverIp)) {
        AppendDebug("Failed to fetch VPN config.");
        return false;
    }
    if (!ConnectVPN(serverPublicKey, privateKey, clientIp, serverIp)) {
        AppendDebug("Failed to connect VPN.");
        return false;
    }
    connected = true;
    StartHealth(static_cast<int64_t>(std::time(nullptr)));
    AppendDebug("VPN connected.");
    return true;
}

bool Disconnect() {
    if (!DisconnectVPN()) {
        AppendDebug("Disconnect failed.");
        return false;
    }
    connected = false;
    AppendDebug("VPN disconnected.");
    return true;
}

}  // namespace

void QueueControlClick() {
    if (IsReadyToConnect(connected, loginId)) {
        Queue(PendingAction::kControl, "Connecting...");
    } else if (connected) {
        Queue(PendingAction::kControl, "Disconnecting...");
    }
}

void QueueForceDisconnect() {
    Queue(PendingAction::kForceDisconnect, "Disconnecting...");
}

bool IsActionPending() {
    return pendingAction != PendingAction::kNone;
}

const char* PendingActionStatus() {
    return pendingStatus;
}

void NotePendingActionShown() {
    pendingShown = IsActionPending();
}

void RunPendingAction() {
    if (pendingAction == PendingAction::kNone || !pendingShown) {
        return;
    }
    const PendingAction action = pendingAction;
    TakeFailure();  // nothing of an earlier action may stand for this one
    FailureCause fallback = FailureCause::kNone;
    bool succeeded = true;
    if (action == PendingAction::kForceDisconnect) {
        succeeded = Disconnect();
        fallback = FailureCause::kDisconnectionFailed;
    } else if (IsReadyToConnect(connected, loginId)) {
        succeeded = Connect();
        fallback = FailureCause::kConnectionFailed;
    } else if (connected) {
        succeeded = Disconnect();
        fallback = FailureCause::kDisconnectionFailed;
    }
    const FailureCause cause = TakeFailure();
    lastFailure = succeeded ? FailureCause::kNone : cause != FailureCause::kNone ? cause : fallback;
    pendingAction = PendingAction::kNone;
    pendingShown = false;
}

FailureCause LastFailure() {
    return lastFailure;
}

const TunnelHealthView& HealthView() {
    static const TunnelHealthView kNothing;
    return connected ? healthView : kNothing;
}

bool WatchTunnel(Clock::time_point now, int64_t wallClock) {
    if (IsActionPending() || (watchedBefore && now - lastWatch < kWatchInterval)) {
        return false;
    }
    watchedBefore = true;
    lastWatch = now;
    const TunnelHealthView before = HealthView();
    const bool wasConnected = connected;
    const FailureCause failureBefore = lastFailure;
    const bool wasKnown = stateKnown;
    const TunnelState state = QueryTunnelState();
    // The window reads input while the question runs: a click it queued
    // meanwhile was meant for the state on screen, and its action owns the
    // state from now on.
    if (IsActionPending()) {
        return false;
    }
    stateKnown = true;
    if (connected && state != TunnelState::kRunning && state != TunnelState::kStarting &&
        state != TunnelState::kUnknown) {
        connected = false;
        lastFailure = FailureCause::kNone;
        AppendDebug(state == TunnelState::kAbsent || state == TunnelState::kMarkedForDeletion
                        ? "Tunnel service is gone."
                        : "Tunnel service stopped.");
    } else if (!connected && state == TunnelState::kRunning) {
        connected = true;
        lastFailure = FailureCause::kNone;
        StartHealth(wallClock);
        AppendDebug("Tunnel service is running.");
    }
    if (connected) {
        if (connectedAt == 0) {
            StartHealth(wallClock);  // found running at start-up
        }
        FollowHealth(wallClock);
    }
    const TunnelHealthView& after = HealthView();
    return connected != wasConnected || !wasKnown || lastFailure != failureBefore ||
           after.text != before.text || after.traffic != before.traffic ||
           after.warning != before.warning;
}

Clock::time_point NextWatchDue() {
    return watchedBefore ? lastWatch + kWatchInterval : Clock::time_point::min();
}

void CheckTunnelAtStart() {
    if (TunnelStateIsQuick()) {
        connected = IsTunnelServiceRunning();
        stateKnown = true;
    }
}

bool IsTunnelStateKnown() {
    return stateKnown;
}
