// What the service knows of the tunnel, for anyone's question: for now
// asked of systemd and wg at each call.
#include "step_stop.h"
#include "tunnel_service_linux.h"

TunnelState KnownTunnelState() {
    TunnelState state = TunnelState::kUnknown;
    SystemdTunnelBackend().state(CurrentStopToken(), state);
    return state;
}

Outcome KnownTunnelStatistics(PeerStatistics& statistics, std::string& missingTool) {
    return SystemdTunnelBackend().statistics(CurrentStopToken(), statistics, missingTool);
}
