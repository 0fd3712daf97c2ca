// What wg-quick needs before a connection may start, looked for where
// systemd's units find their programs (in test builds, the directories of
// THISTLECOVE_TEST_SYSTEM_PATH): a missing one is named, and nothing runs.
#include "tunnel.h"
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

class WgQuickNeedsTest : public ::testing::TestWithParam<NeedsCase> {};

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
    FailureCause cause = FailureCause::kNone;
    const std::string message = TunnelManagerMissingMessage(c.connecting, cause);
    EXPECT_EQ(cause, c.cause);
    if (c.cause == FailureCause::kNone) {
        EXPECT_EQ(message, "");
    } else {
        std::string text = FailureText(c.cause);
        text.pop_back();  // its full stop
        EXPECT_EQ(message, text + " (none in " + path + ").");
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
        // systemctl alone takes the tunnel down.
        NeedsCase{"DisconnectingNeedsNeither", Found::kNone, Found::kNone, false,
                  FailureCause::kNone}),
    CaseName<NeedsCase>);

// Without the switch a test build leaves it to its stand-in systemctl.
TEST(WgQuickNeeds, UncheckedWithoutTheTestPath) {
    ScopedEnv env("THISTLECOVE_TEST_SYSTEM_PATH", std::nullopt);
    FailureCause cause = FailureCause::kNone;
    EXPECT_EQ(TunnelManagerMissingMessage(true, cause), "");
    EXPECT_EQ(cause, FailureCause::kNone);
}

}  // namespace tunnel_test
