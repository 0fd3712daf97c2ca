#include "fake_tunnel.h"

#include "session.h"

namespace fake_tunnel {
namespace {

Script script;
std::vector<TunnelState> states;
size_t next = 0;
std::vector<std::string> calls;
int queries = 0;
std::chrono::steady_clock::time_point fakeNow;
std::chrono::milliseconds waited{0};

std::chrono::steady_clock::time_point Now() {
    return fakeNow;
}
void Pause(std::chrono::milliseconds duration) {
    fakeNow += duration;
    waited += duration;
}

bool Operation(const std::string& name, const std::vector<TunnelState>& after) {
    calls.push_back(name);
    if ((" " + script.failing + " ").find(" " + name + " ") != std::string::npos) {
        return false;
    }
    states = after;
    next = 0;
    return true;
}

}  // namespace

void Reset(const Script& newScript) {
    script = newScript;
    states = script.states;
    next = 0;
    calls.clear();
    queries = 0;
    waited = std::chrono::milliseconds(0);
    SetTunnelWaitClock(Now, Pause);
}

void SetStates(const std::vector<TunnelState>& newStates) {
    states = newStates;
    next = 0;
}

void SetStatistics(StatisticsResult result, const PeerStatistics& statistics) {
    script.statisticsResult = result;
    script.statistics = statistics;
}

std::vector<std::string> Calls() {
    return calls;
}

int Queries() {
    return queries;
}

std::chrono::milliseconds Waited() {
    return waited;
}

}  // namespace fake_tunnel

using namespace fake_tunnel;

bool TunnelStateIsQuick() {
    return true;
}

std::string TunnelServiceName() {
    return "fake@" + TUNNEL_NAME;
}

std::string TunnelManagerMissingMessage(bool, FailureCause& cause) {
    if (!script.missingManager.empty()) {
        cause = script.missingCause;
    }
    return script.missingManager;
}

// As a real question, which runs a program or waits on the system, it lets
// the window read input meanwhile.
TunnelState QueryTunnelState() {
    ++queries;
    KeepWindowResponsive();
    const TunnelState state = states.empty() ? TunnelState::kAbsent : states[next];
    if (next + 1 < states.size()) {
        ++next;
    }
    return state;
}

std::string StatisticsToolPath() {
    return "/fake/wg";
}

StatisticsResult QueryTunnelStatistics(PeerStatistics& statistics) {
    statistics = script.statistics;
    return script.statisticsResult;
}

bool InstallTunnel() {
    return Operation("install", script.afterStart);
}

bool StartTunnel() {
    return Operation("start", script.afterStart);
}

bool RestartTunnel() {
    return Operation("restart", script.afterStart);
}

bool RemoveTunnel() {
    return Operation("remove", script.afterRemove);
}
