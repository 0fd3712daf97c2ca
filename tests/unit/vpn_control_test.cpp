// Tunnel control without the service: escapes, command status, the private
// configuration directory.
#include "tunnel_test_support.h"

namespace tunnel_test {

// ---- CleanEscapes ----------------------------------------------------------

struct EscapeCase {
    const char* name;
    std::string in;
    std::string out;
};
class CleanEscapesTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(CleanEscapesTest, TurnsOnlyEscapedSlashesIntoSlashes) {
    EXPECT_EQ(CleanEscapes(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanEscapesTest,
    ::testing::Values(EscapeCase{"Empty", "", ""}, EscapeCase{"NoEscapes", "mB+Yq3w=", "mB+Yq3w="},
                      EscapeCase{"OneEscapedSlash", "10.7.0.2\\/32", "10.7.0.2/32"},
                      EscapeCase{"TwoEscapedSlashesInARow", "a\\/\\/b", "a//b"},
                      // Forward scan: the slash that the replacement leaves behind a
                      // backslash is not looked at again.
                      EscapeCase{"BackslashBeforeEscapedSlash", "\\\\/", "\\/"},
                      EscapeCase{"OtherEscapesUntouched", "a\\nb\\\"c\\\\d", "a\\nb\\\"c\\\\d"},
                      EscapeCase{"TrailingBackslash", "abc\\", "abc\\"},
                      EscapeCase{"PlainSlashesUntouched", "a/b//c", "a/b//c"}),
    CaseName<EscapeCase>);

// ---- RunCommandVerbose -----------------------------------------------------

struct CommandCase {
    const char* name;
    const char* command;
    bool ok;
    const char* failure;  // the failure line, if any
};
class RunCommandVerboseTest : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override { debugLog.clear(); }
};

TEST_P(RunCommandVerboseTest, LogsTheCommandAndAnyExitStatus) {
    const CommandCase& c = GetParam();
    EXPECT_EQ(RunCommandVerbose(c.command), c.ok);
    std::string expected = std::string("Running: ") + c.command + "\n";
    if (!c.ok) {
        expected += std::string(c.failure) + "\n";
    }
    EXPECT_EQ(debugLog, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunCommandVerboseTest,
    ::testing::Values(
        CommandCase{"Success", "true", true, nullptr},
        CommandCase{"ExitThree", "exit 3", false, "Command failed with exit code 3"},
        CommandCase{"ExitTwoFiftyFive", "exit 255", false, "Command failed with exit code 255"},
        CommandCase{"NotFound", "thistlecove-no-such-command", false,
                    "Command failed with exit code 127"},
        // Ended by a signal: a failure, numbered the way the shell numbers it.
        CommandCase{"KilledBySigkill", "kill -9 $$", false, "Command failed with exit code 137"},
        CommandCase{"KilledBySigterm", "kill -TERM $$", false,
                    "Command failed with exit code 143"}),
    CaseName<CommandCase>);

// With SIGCHLD ignored the shell is reaped before system() can wait for it,
// so there is no exit status at all: still a failure, logged as -1.
TEST(RunCommandVerboseStatusTest, LostStatusIsMinusOne) {
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    debugLog.clear();
    const bool ok = RunCommandVerbose("true");
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(debugLog, "Running: true\nCommand failed with exit code -1\n");
}

// ---- CreatePrivateDirectory ------------------------------------------------

TEST(CreatePrivateDirectoryTest, CreatesMissingParentsForTheOwnerOnly) {
    TempDir root;
    ASSERT_TRUE(root.ok());
    ScopedUmask permissive(0);
    std::string reason;
    ASSERT_TRUE(CreatePrivateDirectory(root.path() + "/tunnel/etc/wireguard/", reason)) << reason;
    for (const char* dir : {"/tunnel", "/tunnel/etc", "/tunnel/etc/wireguard"}) {
        EXPECT_EQ(ModeOf(root.path() + dir), 0700) << dir;
    }
    // Already there: still fine.
    EXPECT_TRUE(CreatePrivateDirectory(root.path() + "/tunnel/etc/wireguard/", reason)) << reason;
}

TEST(CreatePrivateDirectoryTest, FailsWhenAFileIsInTheWay) {
    TempDir root;
    ASSERT_TRUE(root.ok());
    WriteFile(root.path() + "/etc", "", 0644);
    std::string reason;
    EXPECT_FALSE(CreatePrivateDirectory(root.path() + "/etc/", reason));
    EXPECT_EQ(reason, root.path() + "/etc is not a directory");
    EXPECT_FALSE(CreatePrivateDirectory(root.path() + "/etc/wireguard/", reason));
}

}  // namespace tunnel_test
