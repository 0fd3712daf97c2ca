/*
 * Plays the tunnel for the tests without touching the system: state queries walk a scripted list,
 * and each operation records its name and, if it succeeds, swaps that list for the one scripted to
 * follow. A test calls Reset first, which loads the script, clears the records and puts in a clock
 * that moves only when something pauses on it. After that the setters can change the answers
 * midway, while Calls, Queries and Waited tell what was done.
 */
#include "fake_tunnel.h"

#include "session.h"
#include "step_stop.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace fake_tunnel {
namespace {

// The worker thread runs the operations while a test's thread looks.
std::mutex fakeMutex;
std::condition_variable callMade;
Script script;
std::vector<TunnelState> states;
// Index into `states` of the next answer. It goes back to 0 whenever the list is replaced, since
// an old index could lie past the end of a shorter list.
size_t next = 0;
bool serviceUnreachable = false;
std::vector<std::string> calls;
int queries = 0;
std::chrono::steady_clock::time_point fakeNow;
std::chrono::milliseconds waited{0};

std::chrono::steady_clock::time_point Now() {
    return fakeNow;
}
// Returns at once and only moves the fake time on, so a long wait costs the test no real time.
void Pause(std::chrono::milliseconds duration) {
    fakeNow += duration;
    waited += duration;
}

bool Listed(const std::string& list, const std::string& name) {
    // The added spaces make this a whole-word match: "start" is not found in a list that holds
    // only "restart".
    return (" " + list + " ").find(" " + name + " ") != std::string::npos;
}

bool Operation(const std::string& name, const std::vector<TunnelState>& after) {
    std::unique_lock<std::mutex> lock(fakeMutex);
    // Recorded before the outcome is decided, so failed and hanging operations show up in Calls()
    // too.
    calls.push_back(name);
    callMade.notify_all();
    if (Listed(script.hanging, name)) {
        // Under way (a unit enabled and starting), and never done.
        states = after;
        next = 0;
        // Released before the loop, or state queries and the test's own calls would block for as
        // long as the operation hangs.
        lock.unlock();
        while (PauseUnlessStopped(std::chrono::milliseconds(50))) {
        }
        return false;
    }
    // A failed operation leaves the states and the position in them as they were.
    if (Listed(script.failing, name)) {
        return false;
    }
    states = after;
    next = 0;
    return true;
}

}  // namespace

void Reset(const Script& newScript) {
    std::lock_guard<std::mutex> lock(fakeMutex);
    script = newScript;
    states = script.states;
    next = 0;
    serviceUnreachable = false;
    calls.clear();
    queries = 0;
    waited = std::chrono::milliseconds(0);
    SetTunnelWaitClock(Now, Pause);
}

void SetStates(const std::vector<TunnelState>& newStates) {
    std::lock_guard<std::mutex> lock(fakeMutex);
    states = newStates;
    next = 0;
}

void SetUnreachable(bool unreachable) {
    std::lock_guard<std::mutex> lock(fakeMutex);
    serviceUnreachable = unreachable;
}

void SetStatistics(StatisticsResult result, const PeerStatistics& statistics) {
    std::lock_guard<std::mutex> lock(fakeMutex);
    script.statisticsResult = result;
    script.statistics = statistics;
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(fakeMutex);
    return calls;
}

void WaitForCall(const std::string& name) {
    std::unique_lock<std::mutex> lock(fakeMutex);
    // The predicate looks at the calls already made, so an operation recorded before the wait
    // began ends it at once.
    callMade.wait(lock, [&] { return std::find(calls.begin(), calls.end(), name) != calls.end(); });
}

int Queries() {
    std::lock_guard<std::mutex> lock(fakeMutex);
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

TunnelState QueryTunnelState(FailureCause* unknownBecause) {
    std::lock_guard<std::mutex> lock(fakeMutex);
    ++queries;
    const TunnelState state = states.empty() ? TunnelState::kAbsent : states[next];
    // The last state repeats: {kStarting, kRunning} answers starting, then running from there on.
    if (next + 1 < states.size()) {
        ++next;
    }
    if (state == TunnelState::kUnknown && serviceUnreachable && unknownBecause) {
        *unknownBecause = FailureCause::kTunnelServiceUnreachable;
    }
    return state;
}

std::string StatisticsToolPath() {
    return "/fake/wg";
}

StatisticsResult QueryTunnelStatistics(PeerStatistics& statistics) {
    std::lock_guard<std::mutex> lock(fakeMutex);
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

// The fake's tunnel is never left marked as failed.
void ForgetFailedTunnel() {}
