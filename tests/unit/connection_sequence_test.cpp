// The connection sequences on the null backend: which operations run in each
// state of the tunnel, and what the log says.
#include "tunnel_null.h"
#include "session.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

#include "../case_names.h"
#include "../wait_times.h"

using test_support::JoinLines;
using S = TunnelState;
using null_tunnel::From;

// Selects which of the backend's two functions a case calls.
enum class Action { kConnect, kDisconnect };

// `script` sets how the fake tunnel behaves, and the fields after `action` are what must come of
// it. `calls` lists the operations in order, including one that the script makes fail. A case that
// succeeds leaves `cause` out and so expects kNone.
struct SequenceCase {
    const char* name;
    null_tunnel::Script script;
    Action action;
    bool result;
    std::vector<std::string> calls;
    // The debug log; for a connection, what follows its first two lines
    // ("Preparing to connect VPN..." and "Writing config to: ...").
    std::vector<std::string> log;
    // What the panel is told.
    FailureCause cause = FailureCause::kNone;
};

const std::string kWaitStart = "Waiting for the tunnel service to start...";
const std::string kWaitStop = "Waiting for the tunnel service to stop...";
// The real line carries the seconds waited, which differ between runs. The test passes the log
// through WithoutWaitTimes before comparing, so the expected text holds a plain N.
const std::string kWaitEnded = "Wait ended after N s.";
const std::string kNotStarted = "Tunnel service did not start.";
const std::string kNotStopped = "Tunnel service did not stop.";
const std::string kStarted = "VPN tunnel started successfully.";
const std::string kInstalling = "Installing tunnel service...";
const std::string kInstalled = "Tunnel service installed.";
const std::string kAlreadyInstalled = "Tunnel service already installed, checking state...";
const std::string kRestarting = "Tunnel already running: restarting it with the new configuration.";
// The bare name is this log line; the tunnel state of the same name is always written S::kStarting
// in the cases.
const std::string kStarting = "Tunnel installed but not running, starting: fake@Thistlecove";
// Logged when the cleanup worked: the start failed, the removal did not. kNotRemoved is its
// counterpart for a removal that failed as well.
const std::string kRemovedFailed = "Removed the tunnel service that did not start.";
const std::string kNotRemoved = "The tunnel service that did not start could not be removed.";
// What a failed start ends with when a service is left: it is removed.
const std::vector<std::string> kCleanedUp = {kNotStarted, kWaitStop, kWaitEnded, kRemovedFailed};
// Both lines come before the outcome of the removal is known, so every disconnection case starts
// with them. They are the whole log when the removal is refused and the tunnel still runs.
const std::vector<std::string> kDisconnecting = {"Disconnecting VPN...",
                                                 "Uninstalling tunnel service..."};

// Takes `first` by value and appends to that copy, so shared lists such as kDisconnecting stay
// unchanged for the next case. Then({kAlreadyInstalled, kRestarting}, kCleanedUp) gives 2 + 4 = 6
// lines.
std::vector<std::string> Then(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

class SequenceTest : public ::testing::TestWithParam<SequenceCase> {
protected:
    // The log and the file outlive a single test. A file left by an earlier case would satisfy the
    // check that a connection wrote one, so it is removed first; std::remove failing because there
    // is none does no harm.
    void SetUp() override {
        debugLog.clear();
        std::remove(CONFIG_PATH.c_str());
    }
};

// Runs one scripted connection or disconnection straight on the backend, then compares the result,
// the operations, the log and the cause. These are EXPECT checks, so one run reports every
// mismatch of a case.
TEST_P(SequenceTest, RunsTheExpectedOperations) {
    const SequenceCase& c = GetParam();
    null_tunnel::Reset(c.script);
    std::vector<std::string> log;
    Outcome outcome;
    if (c.action == Action::kConnect) {
        // None of these four values appears in an expected line, so the exact comparison of the
        // log below would also fail if a key or the address were logged.
        outcome = NullTunnelBackend().connect(
            CurrentStopToken(),
            {"xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=",
             "mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=", "10.7.0.2/32", "192.0.2.1"});
        // Built here because the path is only known at run time; the cases list what follows these
        // two lines.
        log = {"Preparing to connect VPN...", "Writing config to: " + CONFIG_PATH};
        // Whatever became of the service, the file stays as written.
        EXPECT_TRUE(std::ifstream(CONFIG_PATH).good()) << CONFIG_PATH;
    } else {
        // `log` stays empty on this path, so a disconnection case must list its log from the very
        // first line.
        outcome = NullTunnelBackend().disconnect(CurrentStopToken());
    }
    EXPECT_EQ(outcome.ok, c.result);
    log.insert(log.end(), c.log.begin(), c.log.end());
    // Compares the whole list, so an extra, missing or reordered operation fails the case.
    EXPECT_EQ(null_tunnel::Calls(), c.calls);
    EXPECT_EQ(WithoutWaitTimes(debugLog), JoinLines(log));
    EXPECT_EQ(outcome.cause, c.cause);
}

// From takes the state found first, the operation that fails ("" for none), the states seen after
// a start and those seen after a removal. The last state of a list persists: a lone S::kStarting
// lasts until the deadline. Without lists, a start ends running and a removal ends absent. In
// RefusedAndNeverGone the install works, the service goes from starting to stopped, and the
// removal then hangs in stopping, so both waits are logged, yet the cause remains
// kTunnelNotStarted. FailedInstall leaves the service absent and so has no "remove", unlike
// StartRefused.
INSTANTIATE_TEST_SUITE_P(
    Connect, SequenceTest,
    ::testing::Values(
        SequenceCase{"FirstConnectInstalls",
                     From({S::kAbsent}),
                     Action::kConnect,
                     true,
                     {"install"},
                     {kInstalling, kInstalled, kWaitStart, kWaitEnded, kStarted}},
        SequenceCase{"FailedInstall",
                     From({S::kAbsent}, "install"),
                     Action::kConnect,
                     false,
                     {"install"},
                     {kInstalling, kNotStarted},
                     FailureCause::kTunnelNotStarted},
        // The service takes its time: the wait lasts until it runs.
        SequenceCase{
            "SlowStart",
            From({S::kAbsent}, "", {S::kStarting, S::kStarting, S::kStarting, S::kRunning}),
            Action::kConnect,
            true,
            {"install"},
            {kInstalling, kInstalled, kWaitStart, kWaitEnded, kStarted}},
        // The tunnel refuses the file: the service stops on its own and
        // stays installed, so it is removed (or it would retry at boot).
        SequenceCase{"RefusedConfiguration",
                     From({S::kAbsent}, "", {S::kStarting, S::kStopped}),
                     Action::kConnect,
                     false,
                     {"install", "remove"},
                     Then({kInstalling, kInstalled, kWaitStart, kWaitEnded}, kCleanedUp),
                     FailureCause::kTunnelNotStarted},
        // Nothing left behind: nothing to remove.
        SequenceCase{"GoneWhileStarting",
                     From({S::kAbsent}, "", {S::kStarting, S::kAbsent}),
                     Action::kConnect,
                     false,
                     {"install"},
                     {kInstalling, kInstalled, kWaitStart, kWaitEnded, kNotStarted},
                     FailureCause::kTunnelNotStarted},
        // Never gets there: the deadline ends the wait.
        SequenceCase{"StuckStarting",
                     From({S::kAbsent}, "", {S::kStarting}),
                     Action::kConnect,
                     false,
                     {"install", "remove"},
                     Then({kInstalling, kInstalled, kWaitStart, kWaitEnded}, kCleanedUp),
                     FailureCause::kTunnelNotStarted},
        // The removal itself fails: said so, and the cause stays the start.
        SequenceCase{"RefusedAndNotRemovable",
                     From({S::kAbsent}, "remove", {S::kStarting, S::kStopped}),
                     Action::kConnect,
                     false,
                     {"install", "remove"},
                     {kInstalling, kInstalled, kWaitStart, kWaitEnded, kNotStarted, kNotRemoved},
                     FailureCause::kTunnelNotStarted},
        SequenceCase{"RefusedAndNeverGone",
                     From({S::kAbsent}, "", {S::kStarting, S::kStopped}, {S::kStopping}),
                     Action::kConnect,
                     false,
                     {"install", "remove"},
                     {kInstalling, kInstalled, kWaitStart, kWaitEnded, kNotStarted, kWaitStop,
                      kWaitEnded, kNotStopped, kNotRemoved},
                     FailureCause::kTunnelNotStarted},
        // A running tunnel is restarted so that it uses the new file.
        SequenceCase{"AlreadyRunning",
                     From({S::kRunning}),
                     Action::kConnect,
                     true,
                     {"restart"},
                     {kAlreadyInstalled, kRestarting, kWaitStart, kWaitEnded, kStarted}},
        SequenceCase{"StillStarting",
                     From({S::kStarting}),
                     Action::kConnect,
                     true,
                     {"restart"},
                     {kAlreadyInstalled, kRestarting, kWaitStart, kWaitEnded, kStarted}},
        SequenceCase{"RestartRefused",
                     From({S::kRunning}, "restart"),
                     Action::kConnect,
                     false,
                     {"restart", "remove"},
                     Then({kAlreadyInstalled, kRestarting}, kCleanedUp),
                     FailureCause::kTunnelNotStarted},
        SequenceCase{"StoppedIsStarted",
                     From({S::kStopped}),
                     Action::kConnect,
                     true,
                     {"start"},
                     {kAlreadyInstalled, kStarting, kWaitStart, kWaitEnded, kStarted}},
        SequenceCase{"StartRefused",
                     From({S::kStopped}, "start"),
                     Action::kConnect,
                     false,
                     {"start", "remove"},
                     Then({kAlreadyInstalled, kStarting}, kCleanedUp),
                     FailureCause::kTunnelNotStarted},
        // The platform decides how a service on its way out comes back.
        SequenceCase{"MarkedForDeletion",
                     From({S::kMarkedForDeletion}),
                     Action::kConnect,
                     true,
                     {"start"},
                     {kAlreadyInstalled, kStarting, kWaitStart, kWaitEnded, kStarted}},
        SequenceCase{"Stopping",
                     From({S::kStopping}),
                     Action::kConnect,
                     true,
                     {"start"},
                     {kAlreadyInstalled, kStarting, kWaitStart, kWaitEnded, kStarted}}),
    CaseName<SequenceCase>);

// The removal is attempted whatever the state, and the state decides the result only when it is
// refused: absent or stopped counts as disconnected, running as a failure. In SlowStop a service
// marked for deletion is not yet gone, so the wait goes on until it is absent. A success adds no
// closing line here; "VPN disconnected." is expected only in the tests that run a whole click.
INSTANTIATE_TEST_SUITE_P(
    Disconnect, SequenceTest,
    ::testing::Values(SequenceCase{"Running",
                                   From({S::kRunning}),
                                   Action::kDisconnect,
                                   true,
                                   {"remove"},
                                   Then(kDisconnecting, {kWaitStop, kWaitEnded})},
                      SequenceCase{
                          "SlowStop",
                          From({S::kRunning}, "", {},
                               {S::kStopping, S::kStopping, S::kMarkedForDeletion, S::kAbsent}),
                          Action::kDisconnect,
                          true,
                          {"remove"},
                          Then(kDisconnecting, {kWaitStop, kWaitEnded})},
                      SequenceCase{"NeverStops",
                                   From({S::kRunning}, "", {}, {S::kStopping}),
                                   Action::kDisconnect,
                                   false,
                                   {"remove"},
                                   Then(kDisconnecting, {kWaitStop, kWaitEnded, kNotStopped}),
                                   FailureCause::kTunnelNotStopped},
                      // Removed behind the client's back: nothing is left to disconnect.
                      SequenceCase{"AlreadyGone",
                                   From({S::kAbsent}, "remove"),
                                   Action::kDisconnect,
                                   true,
                                   {"remove"},
                                   Then(kDisconnecting, {"Tunnel service was already gone."})},
                      // Stopped behind the client's back: no tunnel runs, so disconnected.
                      SequenceCase{"RemoveRefusedWhileStopped",
                                   From({S::kStopped}, "remove"),
                                   Action::kDisconnect,
                                   true,
                                   {"remove"},
                                   Then(kDisconnecting, {"Tunnel service is not running."})},
                      SequenceCase{"RemoveRefused",
                                   From({S::kRunning}, "remove"),
                                   Action::kDisconnect,
                                   false,
                                   {"remove"},
                                   kDisconnecting,
                                   FailureCause::kTunnelNotStopped}),
    CaseName<SequenceCase>);

// A service that never gets there is given 15 s, asked about four times a
// second (a few times more in the first quarter second).
TEST(SequenceWaits, PollUntilTheDeadline) {
    // A plain TEST has no fixture, so the SetUp that clears the log for the sequence cases does
    // not run here.
    debugLog.clear();
    // The only state is starting and no operation follows, so nothing but the deadline can end the
    // wait.
    null_tunnel::Reset(From({S::kStarting}));
    EXPECT_FALSE(WaitForTunnelRunning(null_tunnel::Service(), CurrentStopToken()));
    EXPECT_GE(null_tunnel::Waited(), std::chrono::seconds(15));
    // A poll every 250 ms can overshoot the deadline by up to one interval, to 15.25 s; the limit
    // leaves a little more than that.
    EXPECT_LT(null_tunnel::Waited(), std::chrono::milliseconds(15300));
    // 15 s at four questions a second is 60. The lower bound fails if polling becomes much rarer,
    // the upper one if it turns into a busy loop, while leaving room for the quicker questions at
    // the beginning.
    EXPECT_GE(null_tunnel::Queries(), 58);
    EXPECT_LE(null_tunnel::Queries(), 65);
    // The search stops at the decimal point because the fraction depends on where the last poll
    // fell.
    EXPECT_NE(debugLog.find("Wait ended after 15."), std::string::npos) << debugLog;
}

// Without a tunnel manager both actions must give up before any operation, and report the cause
// the backend names rather than a general failure to start or stop.
TEST(SequenceWaits, MissingTunnelManagerRunsNothing) {
    for (Action action : {Action::kConnect, Action::kDisconnect}) {
        debugLog.clear();
        // With a running tunnel both actions would otherwise have work to do, "restart" for a
        // connection and "remove" for a disconnection, so an empty list of calls shows that the
        // check for the manager comes first.
        null_tunnel::Script script = From({S::kRunning});
        script.missingManager = "No tunnel manager here.";
        // Deliberately neither kTunnelNotStarted nor kTunnelNotStopped, the causes these actions
        // give for their own failures, so the last check can tell that this one was passed on.
        script.missingCause = FailureCause::kResolvconfMissing;
        null_tunnel::Reset(script);
        const TunnelBackend& null = NullTunnelBackend();
        // Placeholder values are enough, since the connection must end before it writes a
        // configuration.
        const Outcome outcome = action == Action::kConnect
                                    ? null.connect(CurrentStopToken(), {"a", "b", "c", "d"})
                                    : null.disconnect(CurrentStopToken());
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(null_tunnel::Calls().empty());
        EXPECT_NE(debugLog.find("No tunnel manager here.\n"), std::string::npos) << debugLog;
        // This line normally comes second in a connection's log; its absence shows that the action
        // stopped before it got to the file.
        EXPECT_EQ(debugLog.find("Writing config"), std::string::npos) << debugLog;
        EXPECT_EQ(outcome.cause, FailureCause::kResolvconfMissing);
    }
}

}  // namespace
