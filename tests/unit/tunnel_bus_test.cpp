// What the window and the tunnel service say to each other on the bus: a
// state or a failure that does not come back as itself would show the user
// something that did not happen.
#include "tunnel_bus.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>

namespace {

const TunnelState kStates[] = {TunnelState::kAbsent,   TunnelState::kStopped,
                               TunnelState::kStarting, TunnelState::kRunning,
                               TunnelState::kStopping, TunnelState::kMarkedForDeletion,
                               TunnelState::kUnknown};

TEST(TunnelBusWords, EveryStateComesBackAsItself) {
    std::set<std::string> words;
    for (TunnelState state : kStates) {
        const std::string word = TunnelStateWord(state);
        EXPECT_EQ(TunnelStateFromWord(word), state) << word;
        EXPECT_TRUE(words.insert(word).second) << word << " names two states";
    }
}

// A word from a newer or a hostile peer says nothing of the tunnel.
TEST(TunnelBusWords, AWordNotKnownIsUnknown) {
    for (const char* word : {"", "Running", "running ", "up", "absent\n"}) {
        EXPECT_EQ(TunnelStateFromWord(word), TunnelState::kUnknown) << word;
    }
}

// Every failure a change of the tunnel can report, and the service's own
// refusals, reach the window's panel as the same cause.
const FailureCause kChangeFailures[] = {
    FailureCause::kUnusableReply,    FailureCause::kConfigNotWritten,
    FailureCause::kWgQuickMissing,   FailureCause::kResolvconfMissing,
    FailureCause::kTunnelNotStarted, FailureCause::kTunnelNotStopped,
    FailureCause::kConnectionFailed, FailureCause::kDisconnectionFailed,
    FailureCause::kNotAllowed,       FailureCause::kTunnelBusy,
};

TEST(TunnelBusErrors, EveryChangeFailureComesBackAsItself) {
    std::set<std::string> names;
    for (FailureCause cause : kChangeFailures) {
        const std::string name = FailureErrorName(cause);
        EXPECT_EQ(FailureFromErrorName(name, FailureCause::kNone), cause) << name;
        EXPECT_TRUE(names.insert(name).second) << name << " names two causes";
    }
    EXPECT_STREQ(FailureErrorName(FailureCause::kNotAllowed), kErrorNotAuthorized);
    EXPECT_STREQ(FailureErrorName(FailureCause::kTunnelBusy), kErrorBusy);
    EXPECT_STREQ(FailureErrorName(FailureCause::kUnusableReply), kErrorInvalidValue);
}

// A name the window does not know (a newer service, a stop) is the
// action's own fallback, never another cause.
TEST(TunnelBusErrors, ANameNotKnownIsTheFallback) {
    for (const char* name : {"Failed", kErrorStopped, kErrorUnknownTunnel, "", "notauthorized"}) {
        EXPECT_EQ(FailureFromErrorName(name, FailureCause::kDisconnectionFailed),
                  FailureCause::kDisconnectionFailed)
            << name;
    }
}

// The window takes as the service's own only errors under its prefix: the
// bus's and another peer's mean the service was not reached.
TEST(TunnelBusErrors, OnlyTheServicesOwnNamesHaveAReason) {
    EXPECT_EQ(TunnelErrorReason(TunnelErrorName(kErrorBusy).c_str()), kErrorBusy);
    for (const char* name : std::initializer_list<const char*>{
             "org.freedesktop.DBus.Error.ServiceUnknown", "org.thistlecove.Tunnel1.ErrorBusy",
             "org.thistlecove.Tunnel1.Error", "", nullptr}) {
        EXPECT_EQ(TunnelErrorReason(name), "") << (name ? name : "null");
    }
}

}  // namespace
