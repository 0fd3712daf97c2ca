// What wg-quick needs before a connection may start, looked for where
// systemd's units find their programs (in test builds, the directories of
// THISTLECOVE_TEST_SYSTEM_PATH): a missing one is named, and nothing runs.
#include "tunnel_backend.h"
#include "tunnel_test_support.h"

namespace tunnel_test {

enum class Found { kProgram, kNone, kDirectory, kNotExecutable };

struct NeedsCase {
    const char* name;
    Found wgQuick;
    Found resolvconf;
    bool connecting;
    FailureCause cause;  // kNone: nothing missing
};

// The systemd backend's connect or disconnect, as the tunnel service runs it.
Outcome Act(bool connecting) {
    const TunnelBackend& systemd = SystemdTunnelBackend();
    return connecting
               ? systemd.connect(
                     CurrentStopToken(),
                     {"xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=",
                      "mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=", "10.7.0.2/32", "192.0.2.1"})
               : systemd.disconnect(CurrentStopToken());
}

class WgQuickNeedsTest : public TunnelServiceTest,
                         public ::testing::WithParamInterface<NeedsCase> {};

void Place(const std::string& path, Found found) {
    if (found == Found::kDirectory) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    } else if (found != Found::kNone) {
        WriteFile(path, "#!/bin/sh\nexit 0\n", found == Found::kProgram ? 0755 : 0644);
    }
}

TEST_P(WgQuickNeedsTest, NamesWhatIsMissing) {
    const NeedsCase& c = GetParam();
    TempDir empty, tools;
    ASSERT_NO_FATAL_FAILURE(Place(tools.path() + "/wg-quick", c.wgQuick));
    ASSERT_NO_FATAL_FAILURE(Place(tools.path() + "/resolvconf", c.resolvconf));
    // Every directory of the list is searched.
    const std::string path = empty.path() + ":" + tools.path();
    ScopedEnv env("THISTLECOVE_TEST_SYSTEM_PATH", path);
    const Outcome outcome = Act(c.connecting);
    EXPECT_EQ(outcome.cause, c.cause);
    const std::vector<std::string> log = Lines(debugLog);
    if (c.cause == FailureCause::kNone) {
        EXPECT_TRUE(outcome.ok) << debugLog;
        EXPECT_FALSE(systemd_->Calls().empty());
    } else {
        std::string text = FailureText(c.cause);
        text.pop_back();  // its full stop
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(log, (std::vector<std::string>{"Preparing to connect VPN...",
                                                 text + " (none in " + path + ")."}));
        EXPECT_TRUE(systemd_->Calls().empty()) << "nothing may run";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, WgQuickNeedsTest,
    ::testing::Values(
        NeedsCase{"BothThere", Found::kProgram, Found::kProgram, true, FailureCause::kNone},
        NeedsCase{"NoResolvconf", Found::kProgram, Found::kNone, true,
                  FailureCause::kResolvconfMissing},
        NeedsCase{"ResolvconfADirectory", Found::kProgram, Found::kDirectory, true,
                  FailureCause::kResolvconfMissing},
        NeedsCase{"ResolvconfNotExecutable", Found::kProgram, Found::kNotExecutable, true,
                  FailureCause::kResolvconfMissing},
        NeedsCase{"NoWgQuick", Found::kNone, Found::kProgram, true, FailureCause::kWgQuickMissing},
        // systemd alone takes the tunnel down.
        NeedsCase{"DisconnectingNeedsNeither", Found::kNone, Found::kNone, false,
                  FailureCause::kNone}),
    CaseName<NeedsCase>);

// Without the switch a test build leaves it to its stand-in systemd.
TEST_F(TunnelServiceTest, WgQuickUncheckedWithoutTheTestPath) {
    ScopedEnv env("THISTLECOVE_TEST_SYSTEM_PATH", std::nullopt);
    const Outcome outcome = Act(true);
    EXPECT_TRUE(outcome.ok) << debugLog;
    EXPECT_EQ(outcome.cause, FailureCause::kNone);
}

}  // namespace tunnel_test
