/*
 * Plays a tunnel service in memory, handing out scripted states one query at a time and recording
 * the operations asked of it. The service table and the backends' own state question both draw
 * from the same list through NextState, so a query by either uses up a state. An operation that
 * succeeds or hangs swaps in the list scripted for it, which later queries then walk through.
 * Reset loads a script and puts the simulated clock in place, so it comes before the flow under
 * test.
 */
#include "tunnel_null.h"

#include "step_stop.h"
#include "vpn_control.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace null_tunnel {
namespace {

// The worker thread runs the operations while a test's thread looks.
std::mutex nullMutex;
std::condition_variable callMade;
Script script;
std::vector<TunnelState> states;
// Index into `states`, put back to 0 wherever the list is replaced, as an old index could lie past
// the end of a shorter list.
size_t next = 0;
bool serviceUnreachable = false;
std::vector<std::string> calls;
int queries = 0;
int statisticsReads = 0;
// The telling backend's listener, while one listens.
void (*listener)() = nullptr;
// Reset leaves this where it is and zeroes only `waited`.
std::chrono::steady_clock::time_point nullNow;
std::chrono::milliseconds waited{0};

std::chrono::steady_clock::time_point Now() {
    return nullNow;
}
void Pause(std::chrono::milliseconds duration) {
    nullNow += duration;
    waited += duration;
}

// The added spaces make whole words match: "start" is not found in "restart", because " restart "
// does not contain " start ".
bool Listed(const std::string& list, const std::string& name) {
    return (" " + list + " ").find(" " + name + " ") != std::string::npos;
}

// The call is recorded before its outcome is chosen, so failing and hanging operations show in
// Calls() too. A name in both lists hangs.
bool Operation(const StopToken& stop, const std::string& name,
               const std::vector<TunnelState>& after) {
    std::unique_lock<std::mutex> lock(nullMutex);
    calls.push_back(name);
    callMade.notify_all();
    if (Listed(script.hanging, name)) {
        // Under way (a unit enabled and starting), and never done.
        states = after;
        next = 0;
        // Without this the thread in WaitForCall could not take the mutex back, nor could states
        // be queried while the operation hangs.
        lock.unlock();
        while (!stop.Requested() && PauseUnlessStopped(std::chrono::milliseconds(50))) {
        }
        return false;
    }
    if (Listed(script.failing, name)) {
        // The list and its position stay, so queries go on from where they were.
        return false;
    }
    states = after;
    next = 0;
    return true;
}

std::string ServiceName() {
    return "fake@" + TUNNEL_NAME;
}

std::string ManagerMissing(bool, FailureCause& cause) {
    std::lock_guard<std::mutex> lock(nullMutex);
    if (!script.missingManager.empty()) {
        cause = script.missingCause;
    }
    return script.missingManager;
}

// With two states the queries answer first, second, second. An empty list answers kAbsent, and
// comparing `next + 1` avoids subtracting from a size of zero.
TunnelState NextState(bool& unreachable) {
    std::lock_guard<std::mutex> lock(nullMutex);
    ++queries;
    const TunnelState state = states.empty() ? TunnelState::kAbsent : states[next];
    if (next + 1 < states.size()) {
        ++next;
    }
    unreachable = state == TunnelState::kUnknown && serviceUnreachable;
    return state;
}

// This signature has no place for the unreachable flag, so it is dropped; State below turns it
// into a cause.
TunnelState QueryState(const StopToken&) {
    bool unreachable = false;
    return NextState(unreachable);
}

bool Install(const StopToken& stop) {
    return Operation(stop, "install", script.afterStart);
}

bool Start(const StopToken& stop) {
    return Operation(stop, "start", script.afterStart);
}

bool Restart(const StopToken& stop) {
    return Operation(stop, "restart", script.afterStart);
}

bool Remove(const StopToken& stop) {
    return Operation(stop, "remove", script.afterRemove);
}

// The null backend's tunnel is never left marked as failed.
void ForgetFailed(const StopToken&) {}

const TunnelService kService = {ServiceName, ManagerMissing, QueryState, Install,
                                Start,       Restart,        Remove,     ForgetFailed};

// An unknown state comes with the failure a tunnel service that cannot be
// reached reports, when the script says so.
Outcome State(const StopToken&, TunnelState& state) {
    bool unreachable = false;
    state = NextState(unreachable);
    if (state != TunnelState::kUnknown) {
        return Outcome::Success();
    }
    return Outcome::Failure(unreachable ? FailureCause::kTunnelServiceUnreachable
                                        : FailureCause::kNone);
}

Outcome Statistics(const StopToken&, PeerStatistics& statistics, std::string& missingTool) {
    std::lock_guard<std::mutex> lock(nullMutex);
    ++statisticsReads;
    // Filled in whatever the scripted result, so a failed read hands over figures too.
    statistics = script.statistics;
    if (script.statisticsResult == StatisticsResult::kToolMissing) {
        missingTool = "/fake/wg";
    }
    return script.statisticsResult == StatisticsResult::kOk ? Outcome::Success()
                                                            : Outcome::Failure();
}

}  // namespace

void Reset(const Script& newScript) {
    std::lock_guard<std::mutex> lock(nullMutex);
    script = newScript;
    states = script.states;
    next = 0;
    serviceUnreachable = false;
    calls.clear();
    queries = 0;
    statisticsReads = 0;
    waited = std::chrono::milliseconds(0);
    SetTunnelWaitClock(Now, Pause);
}

// The listener is called after the lock is released: one that queries the state at once would
// otherwise block on the mutex its own thread holds.
void SetStates(const std::vector<TunnelState>& newStates) {
    void (*tell)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(nullMutex);
        states = newStates;
        next = 0;
        tell = listener;
    }
    if (tell) {
        tell();
    }
}

void SetUnreachable(bool unreachable) {
    std::lock_guard<std::mutex> lock(nullMutex);
    serviceUnreachable = unreachable;
}

void SetStatistics(StatisticsResult result, const PeerStatistics& statistics) {
    std::lock_guard<std::mutex> lock(nullMutex);
    script.statisticsResult = result;
    script.statistics = statistics;
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(nullMutex);
    return calls;
}

void WaitForCall(const std::string& name) {
    std::unique_lock<std::mutex> lock(nullMutex);
    // A call made earlier since the last Reset counts, so this returns at once for it and cannot
    // wait for a second call of the same name.
    callMade.wait(lock, [&] { return std::find(calls.begin(), calls.end(), name) != calls.end(); });
}

int Queries() {
    std::lock_guard<std::mutex> lock(nullMutex);
    return queries;
}

int StatisticsReads() {
    std::lock_guard<std::mutex> lock(nullMutex);
    return statisticsReads;
}

std::chrono::milliseconds Waited() {
    return waited;
}

const TunnelService& Service() {
    return kService;
}

namespace {

// One listener at a time: a new one replaces the last, and null ends the listening and returns
// false.
bool TellChanges(void (*changed)()) {
    std::lock_guard<std::mutex> lock(nullMutex);
    listener = changed;
    return changed != nullptr;
}

}  // namespace

}  // namespace null_tunnel

// The null backend answers in-process.
const TunnelBackend& NullTunnelBackend() {
    static const TunnelBackend backend = {true, null_tunnel::State, null_tunnel::Statistics,
                                          ConnectService<null_tunnel::kService>,
                                          DisconnectService<null_tunnel::kService>};
    return backend;
}

const TunnelBackend& NullToldTunnelBackend() {
    // Shares script, states and counters with the plain null backend; only the way to register a
    // listener is added.
    static const TunnelBackend backend = {true,
                                          null_tunnel::State,
                                          null_tunnel::Statistics,
                                          ConnectService<null_tunnel::kService>,
                                          DisconnectService<null_tunnel::kService>,
                                          null_tunnel::TellChanges};
    return backend;
}
