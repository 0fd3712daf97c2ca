// The worker's side of the connection flow: actions, the watch and the
// tunnel's state. Everything here runs on the worker thread (or a test's).
#include "connection.h"

#include "connection_health.h"

#include "failure.h"
#include "frame_probe.h"
#include "service_client.h"
#include "session.h"
#include "step_stop.h"
#include "tunnel_backend.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// What every action and watch runs on; main picks it.
const TunnelBackend* backend = &NullTunnelBackend();

// Why the last action failed, shown until the next one starts or the
// tunnel's state changes.
FailureCause lastFailure = FailureCause::kNone;
bool stateKnown = false;
uint64_t generation = 0;
uint64_t finishedRequests = 0;
// What the generation was last counted from.
bool countedKnown = false;
bool countedConnected = false;

// ---- The watch -------------------------------------------------------------

constexpr std::chrono::seconds kWatchInterval(1);
// Where the state must be asked (Windows), a window that is not shown asks
// it this often: each question costs the service manager's work, which a
// minimised client must keep small.
constexpr std::chrono::seconds kHiddenWatchInterval(5);

Clock::duration WatchInterval() {
    return TunnelWatchWanted() ? Clock::duration(kWatchInterval)
                               : Clock::duration(kHiddenWatchInterval);
}
Clock::time_point lastWatch;
bool watchedBefore = false;
// Where the backend tells of changes, the state is asked only once told;
// the statistics still once a second while connected and shown.
bool told = false;
std::atomic<bool> toldOfChange{false};
// The last question could not be answered; logged once until one is.
bool cannotAskLogged = false;
// The panel's "cannot be reached" line is the watch's own, which the next
// question that reaches the service takes back.
bool watchFoundUnreachable = false;
// A tunnel seen on its way down whose end ("stopped" or "gone") is still to
// be logged.
bool endOwed = false;
uint64_t tunnelEnds = 0;
bool lastEndGone = false;
// The location of the connection this client made, while it is up.
std::string connectedLocation;

// The published view says it with the log line; the worker publishes after
// every watch round.
void LogTunnelEnd(bool gone) {
    ++tunnelEnds;
    lastEndGone = gone;
    AppendDebug(gone ? "Tunnel service is gone." : "Tunnel service stopped.");
}

// ---- Actions ---------------------------------------------------------------

// Each returns the line that ends the action in the log; the state it
// leaves is published before that line, so that a frame showing the line
// shows the state too.
std::string Connect(const TunnelRequest& request, Outcome& outcome) {
    TunnelConfig config;
    outcome = FetchVPNConfig(request.loginId, request.location, config);
    if (!outcome) {
        if (StepWasStopped()) {
            AppendDebug("Connection attempt stopped.");
        }
        return "Failed to fetch VPN config.";
    }
    outcome = backend->connect(CurrentStopToken(), config);
    if (!outcome) {
        return "Failed to connect VPN.";
    }
    connected = true;
    connectedLocation = request.location;
    StartHealth(static_cast<int64_t>(std::time(nullptr)));
    return "VPN connected.";
}

std::string Disconnect(Outcome& outcome) {
    outcome = backend->disconnect(CurrentStopToken());
    if (!outcome) {
        return "Disconnect failed.";
    }
    connected = false;
    return "VPN disconnected.";
}

// The request's meaning depends on the state it was drawn against.
bool DrawnAgainstAnOlderState(const TunnelRequest& request) {
    return request.action != TunnelAction::kForceDisconnect &&
           request.drawnGeneration != generation;
}

}  // namespace

bool IsReadyToConnect(bool isConnected, const char* id) {
    return !isConnected && std::strlen(id) == kLoginIdLength;
}

void SetTunnelBackend(const TunnelBackend& chosen) {
    backend = &chosen;
}

void RunTunnelRequest(const TunnelRequest& request) {
    BeginStep(request.id);
    if (DrawnAgainstAnOlderState(request)) {
        ++finishedRequests;
        PublishTunnelView();
        AppendDebug(std::string("The tunnel's state changed before the click was handled: ") +
                    (connected ? "connected" : "not connected") + " now; nothing was done.");
        return;
    }
    lastFailure = FailureCause::kNone;
    watchFoundUnreachable = false;
    endOwed = false;
    FailureCause fallback = FailureCause::kNone;
    Outcome outcome;
    std::string lastLine;
    if (request.action == TunnelAction::kConnect) {
        if (!connected && IsReadyToConnect(false, request.loginId.c_str())) {
            lastLine = Connect(request, outcome);
            fallback = FailureCause::kConnectionFailed;
        }
    } else if (request.action == TunnelAction::kForceDisconnect || connected) {
        lastLine = Disconnect(outcome);
        fallback = FailureCause::kDisconnectionFailed;
    }
    const FailureCause cause = outcome.cause;
    if (outcome.ok) {
        lastFailure = FailureCause::kNone;
    } else if (StepWasStopped()) {
        // Ended on purpose: only what its clean-up could not undo is a failure.
        lastFailure = cause == FailureCause::kTunnelNotStopped ? cause : FailureCause::kNone;
    } else {
        lastFailure = cause != FailureCause::kNone ? cause : fallback;
    }
    ++finishedRequests;
    PublishTunnelView();
    if (!lastLine.empty()) {
        AppendDebug(lastLine);
    }
}

void PublishTunnelView() {
    PublishView(WorkerTunnelView());
}

TunnelView WorkerTunnelView() {
    if (stateKnown != countedKnown || connected != countedConnected) {
        countedKnown = stateKnown;
        countedConnected = connected;
        ++generation;
    }
    TunnelView view;
    view.known = stateKnown;
    view.connected = connected;
    view.generation = generation;
    view.failure = lastFailure;
    view.health = HealthView();
    view.finishedRequests = finishedRequests;
    view.tunnelEnds = tunnelEnds;
    view.lastEndGone = lastEndGone;
    if (!connected) {
        connectedLocation.clear();
    }
    view.location = connectedLocation;
    return view;
}

FailureCause LastFailure() {
    return lastFailure;
}

const TunnelHealthView& HealthView() {
    static const TunnelHealthView kNothing;
    return connected ? CurrentHealthView() : kNothing;
}

namespace {

// While connected: the statistics once a second while the window is shown,
// less often while it is not, where they only keep the icon and the
// notices true ("No answer from the server"): every 10 s, or every 5
// minutes where each read starts a program (Windows' wg.exe), which would
// otherwise be most of what a minimised client costs. A tunnel that stops
// is seen from its state, which is asked as often as ever.
constexpr std::chrono::seconds kHiddenStatisticsInterval(10);
constexpr std::chrono::seconds kHiddenProgramStatisticsInterval(300);
Clock::time_point lastStatistics;

Clock::duration StatisticsInterval() {
    if (TunnelWatchWanted()) {
        return kWatchInterval;
    }
    return backend->statisticsStartAProgram ? Clock::duration(kHiddenProgramStatisticsInterval)
                                            : Clock::duration(kHiddenStatisticsInterval);
}

bool StatisticsDue(Clock::time_point now) {
    return connected && now - lastStatistics >= StatisticsInterval();
}

void ReadStatistics(Clock::time_point now, int64_t wallClock) {
    lastStatistics = now;
    FollowHealth(*backend, wallClock);
}

// Follows the state when `askState`; the statistics while connected, as
// often as StatisticsDue says.
bool WatchRound(Clock::time_point now, int64_t wallClock, bool askState) {
    watchedBefore = true;
    lastWatch = now;
    const TunnelHealthView before = HealthView();
    const bool wasConnected = connected;
    const FailureCause failureBefore = lastFailure;
    const bool wasKnown = stateKnown;
    const uint64_t endsBefore = tunnelEnds;
    if (!askState) {
        // Only the statistics are due.
        if (StatisticsDue(now)) {
            ReadStatistics(now, wallClock);
        }
        const TunnelHealthView& after = HealthView();
        return after.text != before.text || after.traffic != before.traffic ||
               after.warning != before.warning;
    }
    TunnelState state = TunnelState::kUnknown;
    const Outcome asked = backend->state(CurrentStopToken(), state);
    // A question that could not reach its service is said on the panel until
    // one reaches it again. Only the watch's own line goes so: a change that
    // found the tunnel service gone (Linux) keeps its line, since the state
    // is read from systemd, which says nothing of that service.
    const bool unreachable = asked.cause == FailureCause::kTunnelServiceUnreachable;
    if (unreachable) {
        lastFailure = FailureCause::kTunnelServiceUnreachable;
        watchFoundUnreachable = true;
    } else if (lastFailure == FailureCause::kTunnelServiceUnreachable && watchFoundUnreachable) {
        lastFailure = FailureCause::kNone;
        watchFoundUnreachable = false;
    }
    if (state == TunnelState::kUnknown) {
        // Nothing is concluded from a question that got no answer.
        if (!cannotAskLogged) {
            AppendDebug("Cannot ask the tunnel's state; showing the last state known.");
            cannotAskLogged = true;
        }
        if (!stateKnown) {
            if (lastFailure != failureBefore) {
                PublishTunnelView();
            }
            return lastFailure != failureBefore;
        }
    } else {
        cannotAskLogged = false;
        stateKnown = true;
    }
    // A change is shown before it is logged, and before the statistics'
    // questions run.
    const bool gone = state == TunnelState::kAbsent || state == TunnelState::kMarkedForDeletion;
    if (connected && state != TunnelState::kRunning && state != TunnelState::kStarting &&
        state != TunnelState::kUnknown) {
        connected = false;
        lastFailure = FailureCause::kNone;
        PublishTunnelView();
        // On its way down, the line waits for where it ends: stopped or gone.
        if (state == TunnelState::kStopping) {
            endOwed = true;
        } else {
            LogTunnelEnd(gone);
        }
    } else if (endOwed && !connected && state != TunnelState::kStopping &&
               state != TunnelState::kUnknown && state != TunnelState::kRunning) {
        endOwed = false;
        LogTunnelEnd(gone);
    } else if (!connected && state == TunnelState::kRunning) {
        connected = true;
        endOwed = false;
        lastFailure = FailureCause::kNone;
        StartHealth(wallClock);
        PublishTunnelView();
        AppendDebug("Tunnel service is running.");
    } else if (!wasKnown) {
        PublishTunnelView();
    }
    if (connected && !HealthStarted()) {
        StartHealth(wallClock);  // found running at start-up
    }
    if (StatisticsDue(now)) {
        ReadStatistics(now, wallClock);
    }
    const TunnelHealthView& after = HealthView();
    // An end logged after the state went ("stopping", then "stopped") is a
    // change too: the notices count the ends.
    return connected != wasConnected || !wasKnown || lastFailure != failureBefore ||
           tunnelEnds != endsBefore || after.text != before.text ||
           after.traffic != before.traffic || after.warning != before.warning;
}

}  // namespace

bool WatchTunnel(Clock::time_point now, int64_t wallClock) {
    const bool due = !watchedBefore || now - lastWatch >= WatchInterval();
    bool askState = !told || !watchedBefore;
    if (told && toldOfChange.exchange(false)) {
        askState = true;
    }
    if (!askState && !(told && StatisticsDue(now))) {
        return false;
    }
    if (!told && !due) {
        return false;
    }
    BeginStep(0);
    ProbeWatchRound(true);
    const bool changed = WatchRound(now, wallClock, askState);
    ProbeWatchRound(false);
    return changed;
}

Clock::time_point NextWatchDue() {
    if (!watchedBefore || (told && toldOfChange.load())) {
        return Clock::time_point::min();
    }
    if (told) {
        return connected ? lastStatistics + StatisticsInterval() : Clock::time_point::max();
    }
    return lastWatch + WatchInterval();
}

bool StartTellingChanges(void (*changed)()) {
    told = backend->tellChanges && backend->tellChanges(changed);
    return told;
}

bool IsToldOfChanges() {
    return told;
}

void StopTellingChanges() {
    if (told) {
        backend->tellChanges(nullptr);
        told = false;
    }
}

void NoteTunnelChanged() {
    toldOfChange = true;
}

void WatchSoon() {
    watchedBefore = false;
    lastStatistics = Clock::time_point{};
}

void CheckTunnelAtStart() {
    if (!backend->stateIsQuick) {
        return;
    }
    TunnelState state = TunnelState::kUnknown;
    backend->state(CurrentStopToken(), state);
    connected = state == TunnelState::kRunning;
    stateKnown = true;
    if (connected) {
        AppendDebug("Tunnel service is running.");
    }
}

bool IsTunnelStateKnown() {
    return stateKnown;
}
