// The connection flow on the fake tunnel: what a click queues, when it runs,
// and `connected` as its outcome.
#include "connection.h"
#include "fake_tunnel.h"
#include "session.h"

#include <gtest/gtest.h>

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
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DisconnectFlowTest,
    ::testing::Values(
        DisconnectCase{"Control", false, true, From({S::kRunning}), false, "VPN disconnected."},
        DisconnectCase{"ControlRefused", false, true, From({S::kRunning}, "remove"), true,
                       "Disconnect failed."},
        DisconnectCase{"Force", true, true, From({S::kRunning}), false, "VPN disconnected."},
        DisconnectCase{"ForceRefused", true, true, From({S::kRunning}, "remove"), true,
                       "Disconnect failed."},
        // Force Disconnect acts whatever the session believes.
        DisconnectCase{"ForceWhileDisconnected", true, false, From({S::kRunning}), false,
                       "VPN disconnected."},
        DisconnectCase{"ForceNothingThere", true, false, From({S::kAbsent}, "remove"), false,
                       "VPN disconnected."}),
    CaseName<DisconnectCase>);

}  // namespace
