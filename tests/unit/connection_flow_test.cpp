// The connection flow on the null backend, as the worker runs each click:
// whether it acts, and `connected` as its outcome.
#include "connection.h"
#include "tunnel_null.h"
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
using null_tunnel::From;

class ConnectionFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetTunnelBackend(NullTunnelBackend());
        debugLog.clear();
        connected = false;
        std::memset(loginId, 0, sizeof(loginId));
    }
    // A click as the worker receives it, drawn against the state it has now
    // (or, with `generationsBehind`, one older).
    static void Click(TunnelAction action, uint64_t generationsBehind = 0) {
        static uint64_t id = 1000;
        TunnelRequest request;
        request.id = ++id;
        request.action = action;
        request.drawnGeneration = WorkerTunnelView().generation - generationsBehind;
        request.loginId = loginId;
        request.location = "Holland";
        RunTunnelRequest(request);
    }
};

// A click judged on a screen that no longer matches the tunnel (the watch
// found it changed since that frame) does nothing but say so; "Force
// Disconnect" means the same whatever the screen showed.
struct OlderStateCase {
    const char* name;
    TunnelAction action;
    bool connectedBefore;
    std::vector<std::string> calls;
};
class OlderStateTest : public ConnectionFlowTest,
                       public ::testing::WithParamInterface<OlderStateCase> {};

TEST_P(OlderStateTest, ClickDrawnAgainstAnOlderStateIsNotCarriedOut) {
    const OlderStateCase& c = GetParam();
    connected = c.connectedBefore;
    std::strcpy(loginId, "AB3dEf6hIJ9kLm05");
    null_tunnel::Reset(From({S::kRunning}));
    const uint64_t before = WorkerTunnelView().finishedRequests;
    Click(c.action, 1);
    EXPECT_EQ(null_tunnel::Calls(), c.calls);
    EXPECT_EQ(WorkerTunnelView().finishedRequests, before + 1) << "the window must stop waiting";
    if (c.calls.empty()) {
        EXPECT_EQ(connected, c.connectedBefore);
        EXPECT_EQ(debugLog, std::string("The tunnel's state changed before the click was "
                                        "handled: ") +
                                (c.connectedBefore ? "connected" : "not connected") +
                                " now; nothing was done.\n");
        EXPECT_EQ(LastFailure(), FailureCause::kNone);
    } else {
        EXPECT_FALSE(connected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clicks, OlderStateTest,
    ::testing::Values(
        // Red on screen, green by now: the click meant "connect".
        OlderStateCase{"ConnectOnATunnelStartedMeanwhile", TunnelAction::kConnect, true, {}},
        // Green on screen, red by now: nothing to disconnect.
        OlderStateCase{"DisconnectOnATunnelGoneMeanwhile", TunnelAction::kDisconnect, false, {}},
        OlderStateCase{
            "ForceDisconnectStillActs", TunnelAction::kForceDisconnect, true, {"remove"}}),
    CaseName<OlderStateCase>);

TEST_F(ConnectionFlowTest, ControlDoesNothingUntilTheLoginIdIsComplete) {
    std::strcpy(loginId, "ABCDEFGHIJKLMNO");  // 15 bytes
    null_tunnel::Reset(From({S::kAbsent}));
    Click(TunnelAction::kConnect);
    EXPECT_TRUE(null_tunnel::Calls().empty());
    EXPECT_EQ(debugLog, "");
}

// Force Disconnect and the control's disconnection are one path: the same
// operations, the same lines, the same outcome.
struct DisconnectCase {
    const char* name;
    bool force;
    bool connectedBefore;
    null_tunnel::Script script;
    bool connectedAfter;
    const char* lastLine;
    FailureCause shown = FailureCause::kNone;
};

class DisconnectFlowTest : public ConnectionFlowTest,
                           public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(DisconnectFlowTest, EndsAsTheTunnelDid) {
    const DisconnectCase& c = GetParam();
    connected = c.connectedBefore;
    null_tunnel::Reset(c.script);
    Click(c.force ? TunnelAction::kForceDisconnect : TunnelAction::kDisconnect);
    EXPECT_EQ(connected, c.connectedAfter);
    EXPECT_EQ(null_tunnel::Calls(), std::vector<std::string>{"remove"});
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
                       "VPN disconnected."},
        // The removal failed and the state cannot be asked: that is no
        // disconnection, whatever the tunnel does.
        DisconnectCase{"RefusedAndStateUnknown", false, true, From({S::kUnknown}, "remove"), true,
                       "Disconnect failed.", FailureCause::kTunnelNotStopped},
        DisconnectCase{"ForceRefusedAndStateUnknown", true, true, From({S::kUnknown}, "remove"),
                       true, "Disconnect failed.", FailureCause::kTunnelNotStopped}),
    CaseName<DisconnectCase>);

// A connection whose request cannot reach the service: the panel is told
// why, no tunnel operation runs, and the next click takes the line away.
TEST_F(ConnectionFlowTest, UnreachableServiceIsShownUntilTheNextClick) {
    // Nothing listens on port 1 of this machine.
    ASSERT_EQ(setenv("THISTLECOVE_STANDIN_PORT", "1", 1), 0);
    std::strcpy(loginId, "AB3dEf6hIJ9kLm05");
    null_tunnel::Reset(From({S::kAbsent}));
    Click(TunnelAction::kConnect);
    unsetenv("THISTLECOVE_STANDIN_PORT");
    EXPECT_FALSE(connected);
    EXPECT_EQ(LastFailure(), FailureCause::kServiceUnreachable) << debugLog;
    EXPECT_TRUE(null_tunnel::Calls().empty());
    EXPECT_NE(debugLog.find("Failed to fetch VPN config.\n"), std::string::npos) << debugLog;

    Click(TunnelAction::kForceDisconnect);
    EXPECT_EQ(LastFailure(), FailureCause::kNone);
}

}  // namespace
