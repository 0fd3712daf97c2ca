// The health line of a connection: the server's answers as WireGuard's
// statistics tell them, on the worker thread.
#include "connection_health.h"

#include "debug_log.h"
#include "step_stop.h"

#include <optional>
#include <string>

namespace {

// When this connection started (seconds since the epoch), for "after N s"
// and for how long the server has not answered; 0 until known.
int64_t connectedAt = 0;
// The health last logged, so that each change is logged once.
std::optional<TunnelHealth> loggedHealth;
bool toolMissingLogged = false;
TunnelHealthView healthView;

}  // namespace

void StartHealth(int64_t wallClock) {
    connectedAt = wallClock;
    loggedHealth.reset();
    healthView = TunnelHealthView();
}

void FollowHealth(const TunnelBackend& backend, int64_t wallClock) {
    PeerStatistics statistics;
    std::string missingTool;
    if (!backend.statistics(CurrentStopToken(), statistics, missingTool)) {
        if (!missingTool.empty() && !toolMissingLogged) {
            AppendDebug("Tunnel statistics unavailable: " + missingTool + " not found.");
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

bool HealthStarted() {
    return connectedAt != 0;
}

const TunnelHealthView& CurrentHealthView() {
    return healthView;
}
