// The connection flow on the fake tunnel: what a click queues, when it runs,
// and `connected` as its outcome.
#include "connection.h"
#include "fake_tunnel.h"
#include "session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

#include "../case_names.h"

using S = TunnelState;
using fake_tunnel::From;

class ConnectionFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        debugLog.clear();
        connected = false;
        std::memset(loginId, 0, sizeof(loginId));
    }
    void TearDown() override {
        // Nothing pending may leak into the next test.
        NotePendingActionShown();
        RunPendingAction();
    }
    // A frame that showed the action, then the loop's turn to run it.
    static void ShowAndRun() {
        NotePendingActionShown();
        RunPendingAction();
    }
};

TEST_F(ConnectionFlowTest, ActionRunsOnlyAfterAFrameShowedIt) {
    connected = true;
    fake_tunnel::Reset(From({S::kRunning}));
    QueueControlClick();
    ASSERT_TRUE(IsActionPending());
    EXPECT_STREQ(PendingActionStatus(), "Disconnecting...");
    RunPendingAction();  // not shown yet
    EXPECT_TRUE(fake_tunnel::Calls().empty());
    EXPECT_TRUE(connected);
    ShowAndRun();
    EXPECT_FALSE(IsActionPending());
    EXPECT_FALSE(connected);
    EXPECT_EQ(fake_tunnel::Calls(), std::vector<std::string>{"remove"});
    EXPECT_NE(debugLog.find("VPN disconnected.\n"), std::string::npos) << debugLog;
}

TEST_F(ConnectionFlowTest, ClicksWhileAnActionIsPendingAreIgnored) {
    connected = true;
    fake_tunnel::Reset(From({S::kRunning}));
    QueueForceDisconnect();
    QueueControlClick();
    QueueForceDisconnect();
    ShowAndRun();
    EXPECT_EQ(fake_tunnel::Calls(), std::vector<std::string>{"remove"});
    EXPECT_FALSE(IsActionPending());
}

TEST_F(ConnectionFlowTest, ControlDoesNothingUntilTheLoginIdIsComplete) {
    std::strcpy(loginId, "ABCDEFGHIJKLMNO");  // 15 bytes
    QueueControlClick();
    EXPECT_FALSE(IsActionPending());
}

// Force Disconnect and the control's disconnection are one path: the same
// operations, the same lines, the same outcome.
struct DisconnectCase {
    const char* name;
    bool force;
    bool connectedBefore;
    fake_tunnel::Script script;
    bool connectedAfter;
    const char* lastLine;
    FailureCause shown = FailureCause::kNone;
};

class DisconnectFlowTest : public ConnectionFlowTest,
                           public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(DisconnectFlowTest, EndsAsTheTunnelDid) {
    const DisconnectCase& c = GetParam();
    connected = c.connectedBefore;
    fake_tunnel::Reset(c.script);
    if (c.force) {
        QueueForceDisconnect();
    } else {
        QueueControlClick();
    }
    EXPECT_STREQ(PendingActionStatus(), "Disconnecting...");
    ShowAndRun();
    EXPECT_EQ(connected, c.connectedAfter);
    EXPECT_EQ(fake_tunnel::Calls(), std::vector<std::string>{"remove"});
    const std::string last = std::string(c.lastLine) + "\n";
    ASSERT_GE(debugLog.size(), last.size());
    EXPECT_EQ(debugLog.substr(debugLog.size() - last.size()), last) << debugLog;
    EXPECT_EQ(LastFailure(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DisconnectFlowTest,
    ::testing::Values(
        DisconnectCase{"Control", false, true, From({S::kRunning}), false, "VPN disconnected."},
        DisconnectCase{"ControlRefused", false, true, From({S::kRunning}, "remove"), true,
                       "Disconnect failed.", FailureCause::kTunnelNotStopped},
        DisconnectCase{"Force", true, true, From({S::kRunning}), false, "VPN disconnected."},
        DisconnectCase{"ForceRefused", true, true, From({S::kRunning}, "remove"), true,
                       "Disconnect failed.", FailureCause::kTunnelNotStopped},
        // Asked to go, and still stopping at the deadline.
        DisconnectCase{"ForceNeverGone", true, false, From({S::kRunning}, "", {}, {S::kStopping}),
                       false, "Disconnect failed.", FailureCause::kTunnelNotStopped},
        // Force Disconnect acts whatever the session believes.
        DisconnectCase{"ForceWhileDisconnected", true, false, From({S::kRunning}), false,
                       "VPN disconnected."},
        DisconnectCase{"ForceNothingThere", true, false, From({S::kAbsent}, "remove"), false,
                       "VPN disconnected."}),
    CaseName<DisconnectCase>);

// A connection whose request cannot reach the service: the panel is told
// why, no tunnel operation runs, and the next click takes the line away.
TEST_F(ConnectionFlowTest, UnreachableServiceIsShownUntilTheNextClick) {
    // Nothing listens on port 1 of this machine.
    ASSERT_EQ(setenv("THISTLECOVE_STANDIN_PORT", "1", 1), 0);
    std::strcpy(loginId, "AB3dEf6hIJ9kLm05");
    fake_tunnel::Reset(From({S::kAbsent}));
    QueueControlClick();
    ShowAndRun();
    unsetenv("THISTLECOVE_STANDIN_PORT");
    EXPECT_FALSE(connected);
    EXPECT_EQ(LastFailure(), FailureCause::kServiceUnreachable) << debugLog;
    EXPECT_TRUE(fake_tunnel::Calls().empty());
    EXPECT_NE(debugLog.find("Failed to fetch VPN config.\n"), std::string::npos) << debugLog;

    QueueForceDisconnect();
    EXPECT_EQ(LastFailure(), FailureCause::kNone) << "still shown once the next action started";
    ShowAndRun();
    EXPECT_EQ(LastFailure(), FailureCause::kNone);
}

}  // namespace
