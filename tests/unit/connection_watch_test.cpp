// The watch between actions, on the null backend: a tunnel that stops, goes or
// starts outside the client, and what the server's handshakes say.
#include "connection.h"
#include "tunnel_health.h"
#include "tunnel_null.h"
#include "session.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

#include "../case_names.h"

using S = TunnelState;
using Clock = std::chrono::steady_clock;

// Every test starts later than the last ended, so the once-a-second limit
// never carries over from one test to the next.
Clock::time_point steadyNow = Clock::time_point() + std::chrono::hours(1);
constexpr int64_t kStart = 1'700'000'000;

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetTunnelBackend(NullTunnelBackend());
        debugLog.clear();
        connected = false;
        steadyNow += std::chrono::minutes(1);
        wall_ = kStart;
    }
    // The watch a given number of seconds later.
    bool WatchAfter(int seconds) {
        steadyNow += std::chrono::seconds(seconds);
        wall_ += seconds;
        return WatchTunnel(steadyNow, wall_);
    }
    // A tunnel found running: connected, waiting for the server.
    void ConnectThroughTheWatch() {
        null_tunnel::Reset(null_tunnel::From({S::kRunning}));
        ASSERT_TRUE(WatchAfter(1));
        ASSERT_TRUE(connected);
        debugLog.clear();
    }
    static PeerStatistics Handshake(int64_t at, uint64_t received, uint64_t sent) {
        PeerStatistics statistics;
        statistics.latestHandshake = at;
        statistics.received = received;
        statistics.sent = sent;
        return statistics;
    }
    int64_t wall_ = kStart;
};

struct TransitionCase {
    const char* name;
    bool connectedBefore;
    S state;
    bool connectedAfter;
    const char* log;  // the one line logged, or empty
};
class WatchTransitionTest : public WatchTest,
                            public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(WatchTransitionTest, FollowsTheTunnel) {
    const TransitionCase& c = GetParam();
    connected = c.connectedBefore;
    null_tunnel::Reset(null_tunnel::From({c.state}));
    const bool changed = WatchAfter(1);
    if (c.connectedBefore != c.connectedAfter) {
        EXPECT_TRUE(changed) << "the panel must be drawn again";
    }
    EXPECT_EQ(connected, c.connectedAfter);
    EXPECT_EQ(debugLog, *c.log ? std::string(c.log) + "\n" : std::string());
    EXPECT_TRUE(null_tunnel::Calls().empty()) << "the watch only looks";
}

INSTANTIATE_TEST_SUITE_P(
    States, WatchTransitionTest,
    ::testing::Values(
        TransitionCase{"StopsOutside", true, S::kStopped, false, "Tunnel service stopped."},
        // Red at once; the line waits for where it ends (below).
        TransitionCase{"StoppingOutside", true, S::kStopping, false, ""},
        TransitionCase{"RemovedOutside", true, S::kAbsent, false, "Tunnel service is gone."},
        TransitionCase{"RemovedWhileRunning", true, S::kMarkedForDeletion, false,
                       "Tunnel service is gone."},
        TransitionCase{"StillRunning", true, S::kRunning, true, ""},
        // Restarted outside: still the tunnel.
        TransitionCase{"RestartingOutside", true, S::kStarting, true, ""},
        // The platform could not say: nothing is concluded.
        TransitionCase{"UnknownWhileConnected", true, S::kUnknown, true,
                       "Cannot ask the tunnel's state; showing the last state known."},
        TransitionCase{"StartedOutside", false, S::kRunning, true, "Tunnel service is running."},
        TransitionCase{"StillStarting", false, S::kStarting, false, ""},
        TransitionCase{"StillStopped", false, S::kStopped, false, ""},
        TransitionCase{"StillAbsent", false, S::kAbsent, false, ""}),
    CaseName<TransitionCase>);

// A tunnel on its way down is red at once, and its line says where it
// ended, once: stopped, or gone (a removal passes through "stopping" too).
struct WayDownCase {
    const char* name;
    std::vector<S> after;  // the states the next looks find, after "stopping"
    const char* log;
};
class WayDownTest : public WatchTest, public ::testing::WithParamInterface<WayDownCase> {};

TEST_P(WayDownTest, SaysWhereItEnded) {
    connected = true;
    null_tunnel::Reset(null_tunnel::From({S::kStopping}));
    EXPECT_TRUE(WatchAfter(1));
    EXPECT_FALSE(connected);
    EXPECT_EQ(debugLog, "");
    for (const S state : GetParam().after) {
        null_tunnel::SetStates({state});
        const uint64_t ends = WorkerTunnelView().tunnelEnds;
        const bool changed = WatchAfter(1);
        // The round that logs the end says it changed something, so that a
        // minimised window is given the view that counts it.
        if (WorkerTunnelView().tunnelEnds != ends) {
            EXPECT_TRUE(changed) << "the end was logged but nothing was said to change";
        }
    }
    EXPECT_EQ(debugLog, GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WayDownTest,
    ::testing::Values(
        WayDownCase{"Removed", {S::kStopping, S::kAbsent}, "Tunnel service is gone.\n"},
        WayDownCase{"Stopped", {S::kStopped, S::kStopped}, "Tunnel service stopped.\n"},
        WayDownCase{"UnknownMeanwhile",
                    {S::kUnknown, S::kAbsent},
                    "Cannot ask the tunnel's state; showing the last state known.\n"
                    "Tunnel service is gone.\n"},
        WayDownCase{"BackUp", {S::kRunning}, "Tunnel service is running.\n"}),
    CaseName<WayDownCase>);

TEST_F(WatchTest, AsksAtMostOnceASecond) {
    null_tunnel::Reset(null_tunnel::From({S::kAbsent}));
    WatchAfter(1);
    const int first = null_tunnel::Queries();
    EXPECT_FALSE(WatchTunnel(steadyNow + std::chrono::milliseconds(999), wall_));
    EXPECT_EQ(null_tunnel::Queries(), first);
    WatchAfter(1);
    EXPECT_EQ(null_tunnel::Queries(), first + 1);
}

// Minimised, where the state must be asked, every 5 s; connected, the
// statistics every 10 s, or every 5 minutes where each read starts a
// program. Shown again, both once a second.
struct MinimisedCase {
    const char* name;
    bool statisticsStartAProgram;
    int readsIn300s;
};

class MinimisedWatch : public WatchTest, public ::testing::WithParamInterface<MinimisedCase> {};

TEST_P(MinimisedWatch, AsksLessOften) {
    TunnelBackend slow = NullTunnelBackend();
    slow.statisticsStartAProgram = GetParam().statisticsStartAProgram;
    SetTunnelBackend(slow);
    ConnectThroughTheWatch();
    SetTunnelWatchWanted(false);
    const int queries = null_tunnel::Queries();
    const int reads = null_tunnel::StatisticsReads();
    EXPECT_EQ(NextWatchDue(), steadyNow + std::chrono::seconds(5));
    for (int second = 1; second <= 300; ++second) {
        WatchAfter(1);
    }
    EXPECT_EQ(null_tunnel::Queries(), queries + 60);
    EXPECT_EQ(null_tunnel::StatisticsReads(), reads + GetParam().readsIn300s);
    SetTunnelWatchWanted(true);
    WatchAfter(1);
    WatchAfter(1);
    EXPECT_EQ(null_tunnel::Queries(), queries + 62);
    EXPECT_EQ(null_tunnel::StatisticsReads(), reads + GetParam().readsIn300s + 2);
    SetTunnelBackend(NullTunnelBackend());
}

const MinimisedCase kMinimisedCases[] = {
    {"ReadInProcess", false, 30},
    {"ReadByAProgram", true, 1},
};
INSTANTIATE_TEST_SUITE_P(Backends, MinimisedWatch, ::testing::ValuesIn(kMinimisedCases),
                         CaseName<MinimisedCase>);

// The frame loop sleeps until the watch is due; its first answer ends
// "Checking the tunnel..." and is drawn whatever it says.
TEST_F(WatchTest, FirstAnswerIsDrawnAndTheNextIsASecondLater) {
    null_tunnel::Reset(null_tunnel::From({S::kAbsent}));
    const bool first = !IsTunnelStateKnown();
    EXPECT_EQ(WatchAfter(1), first);
    EXPECT_TRUE(IsTunnelStateKnown());
    EXPECT_FALSE(connected);
    EXPECT_EQ(NextWatchDue(), steadyNow + std::chrono::seconds(1));
    EXPECT_FALSE(WatchAfter(1)) << "nothing changed";
    EXPECT_EQ(NextWatchDue(), steadyNow + std::chrono::seconds(1));
}

// Where the question is quick, the first frame already shows a tunnel left
// running.
TEST_F(WatchTest, QuickQuestionAtStartShowsARunningTunnelAtOnce) {
    null_tunnel::Reset(null_tunnel::From({S::kRunning}));
    CheckTunnelAtStart();
    EXPECT_TRUE(IsTunnelStateKnown());
    EXPECT_TRUE(connected);
    EXPECT_EQ(debugLog, "Tunnel service is running.\n");
    EXPECT_TRUE(null_tunnel::Calls().empty());
}

// A question that gets no answer concludes nothing: the last state known
// stays on screen, and the log says once that the client cannot ask.
TEST_F(WatchTest, CannotAskKeepsTheLastStateAndSaysSoOnce) {
    ConnectThroughTheWatch();
    null_tunnel::SetStates({S::kUnknown});
    WatchAfter(1);
    WatchAfter(1);
    EXPECT_TRUE(connected);
    EXPECT_EQ(debugLog, "Cannot ask the tunnel's state; showing the last state known.\n");
    null_tunnel::SetStates({S::kAbsent});
    EXPECT_TRUE(WatchAfter(1));
    EXPECT_FALSE(connected);
    null_tunnel::SetStates({S::kUnknown});
    WatchAfter(1);
    EXPECT_FALSE(connected);
    EXPECT_EQ(debugLog,
              "Cannot ask the tunnel's state; showing the last state known.\n"
              "Tunnel service is gone.\n"
              "Cannot ask the tunnel's state; showing the last state known.\n");
}

// A tunnel service that cannot be reached is said on the panel, over the
// last state known, until it answers again.
TEST_F(WatchTest, UnreachableServiceIsShownUntilItAnswers) {
    ConnectThroughTheWatch();
    null_tunnel::SetUnreachable(true);
    null_tunnel::SetStates({S::kUnknown});
    EXPECT_TRUE(WatchAfter(1)) << "the failure line must be drawn";
    EXPECT_EQ(LastFailure(), FailureCause::kTunnelServiceUnreachable);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(WatchAfter(1)) << "nothing changed";
    null_tunnel::SetUnreachable(false);
    null_tunnel::SetStates({S::kRunning});
    EXPECT_TRUE(WatchAfter(1));
    EXPECT_EQ(LastFailure(), FailureCause::kNone);
    EXPECT_TRUE(connected);
}

TEST_F(WatchTest, HealthFromTheFirstHandshakeOn) {
    ConnectThroughTheWatch();
    EXPECT_EQ(HealthView().text, "Waiting for the server...");
    EXPECT_FALSE(HealthView().warning);
    const int64_t first = wall_ + 2;
    null_tunnel::SetStatistics(null_tunnel::StatisticsResult::kOk, Handshake(first, 148, 92));
    EXPECT_TRUE(WatchAfter(2));
    EXPECT_EQ(HealthView().text, "Handshake at " + FormatTimeOfDay(first));
    EXPECT_EQ(HealthView().traffic, "148 B in, 92 B out");
    EXPECT_EQ(debugLog, "Handshake with the server after 2 s.\n");
    // Nothing new from the server: nothing to draw, second after second.
    EXPECT_FALSE(WatchAfter(1));
    EXPECT_FALSE(WatchAfter(1));
    const int64_t next = wall_ - 1;
    null_tunnel::SetStatistics(null_tunnel::StatisticsResult::kOk,
                               Handshake(next, 1258291, 348160));
    EXPECT_TRUE(WatchAfter(12));
    EXPECT_EQ(HealthView().text, "Handshake at " + FormatTimeOfDay(next));
    EXPECT_EQ(HealthView().traffic, "1.2 MiB in, 340 KiB out");
    EXPECT_EQ(debugLog, "Handshake with the server after 2 s.\n") << "logged once";
}

TEST_F(WatchTest, ServerThatNeverAnswersIsAWarningOnce) {
    ConnectThroughTheWatch();
    WatchAfter(10);
    EXPECT_FALSE(HealthView().warning);
    EXPECT_TRUE(WatchAfter(5));
    EXPECT_EQ(HealthView().text, "No answer from the server for 15 s");
    EXPECT_TRUE(HealthView().warning);
    EXPECT_TRUE(connected) << "the service still runs";
    WatchAfter(5);
    EXPECT_EQ(HealthView().text, "No answer from the server for 20 s");
    EXPECT_EQ(debugLog, "No answer from the server for 15 s.\n");
    // It answers after all.
    null_tunnel::SetStatistics(null_tunnel::StatisticsResult::kOk, Handshake(wall_ + 1, 96, 400));
    EXPECT_TRUE(WatchAfter(1));
    EXPECT_FALSE(HealthView().warning);
    EXPECT_EQ(debugLog, "No answer from the server for 15 s.\nThe server answers again.\n");
}

TEST_F(WatchTest, HandshakeTooOldIsAWarning) {
    ConnectThroughTheWatch();
    null_tunnel::SetStatistics(null_tunnel::StatisticsResult::kOk, Handshake(wall_, 96, 400));
    WatchAfter(1);
    debugLog.clear();
    WatchAfter(181);
    EXPECT_EQ(HealthView().text, "No answer from the server for 3 min");
    EXPECT_TRUE(HealthView().warning);
    EXPECT_EQ(debugLog, "No answer from the server for 3 min.\n");
}

// Without wg the line says so, the log says why once, and the circle still
// follows the service.
TEST_F(WatchTest, MissingStatisticsTool) {
    ConnectThroughTheWatch();
    null_tunnel::SetStatistics(null_tunnel::StatisticsResult::kToolMissing, PeerStatistics());
    WatchAfter(1);
    WatchAfter(1);
    EXPECT_EQ(HealthView().text, "Tunnel statistics unavailable.");
    EXPECT_FALSE(HealthView().warning);
    const std::string line = "Tunnel statistics unavailable: /fake/wg not found.\n";
    EXPECT_LE(debugLog.find(line), debugLog.size());
    EXPECT_EQ(debugLog.find(line, debugLog.find(line) + 1), std::string::npos) << "once";
    null_tunnel::SetStates({S::kStopped});
    EXPECT_TRUE(WatchAfter(1));
    EXPECT_FALSE(connected);
    EXPECT_EQ(HealthView().text, "");
}

// Why the last action failed stays on screen until the tunnel's state
// changes; a watch that finds nothing new leaves it.
TEST_F(WatchTest, FailureLineGoesWhenTheStateChanges) {
    ConnectThroughTheWatch();
    null_tunnel::Reset(null_tunnel::From({S::kRunning}, "remove"));
    TunnelRequest force;
    force.id = 1;
    force.action = TunnelAction::kForceDisconnect;
    RunTunnelRequest(force);
    ASSERT_TRUE(connected);
    ASSERT_EQ(LastFailure(), FailureCause::kTunnelNotStopped);
    WatchAfter(1);
    EXPECT_EQ(LastFailure(), FailureCause::kTunnelNotStopped) << "nothing changed";
    null_tunnel::SetStates({S::kAbsent});
    EXPECT_TRUE(WatchAfter(1));
    EXPECT_FALSE(connected);
    EXPECT_EQ(LastFailure(), FailureCause::kNone);
}

// Where the backend tells of changes (Linux: systemd's signals), nothing is
// asked at rest: the state once told, the statistics once a second while
// connected and shown, every 10 s while minimised.
class ToldWatchTest : public WatchTest {
protected:
    void SetUp() override {
        WatchTest::SetUp();
        SetTunnelBackend(NullToldTunnelBackend());
        ASSERT_TRUE(StartTellingChanges(OnChanged));
        SetTunnelWatchWanted(true);
        WatchSoon();
        toldTimes = 0;
    }
    void TearDown() override {
        StopTellingChanges();
        SetTunnelBackend(NullTunnelBackend());
        SetTunnelWatchWanted(true);
    }
    static void OnChanged() {
        ++toldTimes;
        NoteTunnelChanged();
    }
    static int toldTimes;
};
int ToldWatchTest::toldTimes = 0;

TEST_F(ToldWatchTest, AsksTheStateOnlyWhenTold) {
    null_tunnel::Reset(null_tunnel::From({S::kAbsent}));
    WatchAfter(1);
    const int first = null_tunnel::Queries();
    EXPECT_EQ(first, 1) << "the first look always asks";
    EXPECT_EQ(NextWatchDue(), Clock::time_point::max()) << "nothing due while disconnected";
    EXPECT_FALSE(WatchAfter(5));
    EXPECT_EQ(null_tunnel::Queries(), first);

    null_tunnel::SetStates({S::kRunning});
    EXPECT_EQ(toldTimes, 1);
    EXPECT_EQ(NextWatchDue(), Clock::time_point::min()) << "told: asks at once";
    EXPECT_TRUE(WatchTunnel(steadyNow, wall_));
    EXPECT_TRUE(connected);
    EXPECT_EQ(null_tunnel::Queries(), first + 1);

    // Connected and shown: the statistics once a second, not the state.
    EXPECT_EQ(NextWatchDue(), steadyNow + std::chrono::seconds(1));
    null_tunnel::SetStatistics(null_tunnel::StatisticsResult::kOk, Handshake(wall_ + 1, 148, 92));
    EXPECT_TRUE(WatchAfter(1));
    EXPECT_EQ(HealthView().text, "Handshake at " + FormatTimeOfDay(wall_));
    EXPECT_EQ(null_tunnel::Queries(), first + 1);

    // Minimised: the statistics every 10 s, for the icon and the notices;
    // the state only when told.
    SetTunnelWatchWanted(false);
    EXPECT_EQ(NextWatchDue(), steadyNow + std::chrono::seconds(10));
    const int readsBefore = null_tunnel::StatisticsReads();
    EXPECT_FALSE(WatchAfter(9));
    EXPECT_EQ(null_tunnel::StatisticsReads(), readsBefore) << "not yet due at 9 s";
    WatchAfter(1);
    EXPECT_EQ(null_tunnel::StatisticsReads(), readsBefore + 1);
    EXPECT_EQ(null_tunnel::Queries(), first + 1);
    null_tunnel::SetStates({S::kStopped});
    EXPECT_TRUE(WatchTunnel(steadyNow, wall_));
    EXPECT_FALSE(connected);
    EXPECT_NE(debugLog.find("Tunnel service stopped.\n"), std::string::npos);
    EXPECT_EQ(null_tunnel::Queries(), first + 2);
}

}  // namespace
