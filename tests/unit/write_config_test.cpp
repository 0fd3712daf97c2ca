// The tunnel configuration file: its exact lines, its protection, and what
// happens when it cannot be written.
#include "config_file_cases.h"
#include "tunnel_test_support.h"

namespace tunnel_test {

// Each ConfigCase carries the four inputs and the whole file text expected from them, so another
// set of values needs a new case and no new test body.
class WriteConfigContentTest : public ConfigDirTest,
                               public ::testing::WithParamInterface<config_file::ConfigCase> {};

TEST_P(WriteConfigContentTest, WritesExactlyTheElevenLines) {
    const config_file::ConfigCase& c = GetParam();
    ASSERT_TRUE(WriteConfig(c.config));
    EXPECT_EQ(ReadFile(CONFIG_PATH), c.file);
    EXPECT_EQ(debugLog, "Writing config to: " + CONFIG_PATH + "\n");
}

INSTANTIATE_TEST_SUITE_P(Values, WriteConfigContentTest, ::testing::ValuesIn(config_file::Cases()),
                         config_file::CaseName);

using WriteConfigTest = ConfigDirTest;

TEST_F(WriteConfigTest, SecondWriteLeavesOnlyTheSecondTunnel) {
    ASSERT_TRUE(WriteConfig({"FIRST-PUBLIC-KEY-LONGER-THAN-THE-SECOND=",
                             "FIRST-PRIVATE-KEY-LONGER-THAN-THE-SECOND=", "10.7.100.200/32",
                             "203.0.113.254"}));
    ASSERT_TRUE(WriteConfig({"pub2=", "priv2=", "10.7.0.9/32", "192.0.2.1"}));
    EXPECT_EQ(ReadFile(CONFIG_PATH),
              config_file::Lines("priv2=", "10.7.0.9/32", "pub2=", "192.0.2.1:51820"));
}

TEST_F(WriteConfigTest, CreatesTheDirectoryAndFileForTheOwnerOnly) {
    ASSERT_FALSE(fs::exists(dir_));
    ASSERT_TRUE(WriteConfig({"pub=", "priv=", "10.7.0.2/32", "192.0.2.1"}));
    EXPECT_EQ(ModeOf(dir_), 0700);
    EXPECT_EQ(ModeOf(CONFIG_PATH), 0600);
}

TEST_F(WriteConfigTest, TightensAnExistingReadableFile) {
    MakeConfigDir();
    WriteFile(CONFIG_PATH, "old tunnel\n", 0644);
    ASSERT_EQ(ModeOf(CONFIG_PATH), 0644);
    ASSERT_TRUE(WriteConfig({"pub=", "priv=", "10.7.0.2/32", "192.0.2.1"}));
    EXPECT_EQ(ModeOf(CONFIG_PATH), 0600);
    EXPECT_NE(ReadFile(CONFIG_PATH).value_or("").find("PrivateKey = priv=\n"), std::string::npos);
}

// The names in a directory, so a test can see that nothing was left behind.
static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no specified order, so they are sorted to compare equal
    // to a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(WriteConfigTest, FailedWriteKeepsThePreviousConfig) {
    ASSERT_TRUE(WriteConfig({"pub=", "priv=", "10.7.0.2/32", "192.0.2.1"}));
    const auto before = ReadFile(CONFIG_PATH);
    const ChildOutcome child = RunWithFileSizeLimit(16, [] {
        return WriteConfig({"pub2=", "priv2=", "10.7.0.9/32", "192.0.2.9"}).ok;
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    EXPECT_EQ(WEXITSTATUS(child.status), 10) << "10: returned false, 11: returned true";
    EXPECT_EQ(child.log, "Failed to write config: " + CONFIG_PATH + ": cannot write " +
                             CONFIG_PATH + ": File too large\n");
    EXPECT_EQ(ReadFile(CONFIG_PATH), before);
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"Thistlecove.conf"});
}

// A configuration that cannot be written stops the connection before any command.
struct UnwritableCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table capture nothing and get the directory
    // as an argument. They return void because ASSERT_TRUE needs that.
    void (*prepare)(const std::string& dir);
    std::string reason;  // after "Failed to write config: PATH: "; "DIR" stands for CONFIG_DIR
};
class UnwritableConfigTest : public TunnelServiceTest,
                             public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableConfigTest, ReportsTheFailureAndRunsNoCommand) {
    GetParam().prepare(dir_);
    ASSERT_FALSE(HasFatalFailure());
    std::string reason = GetParam().reason;
    if (reason.compare(0, 3, "DIR") == 0) {
        reason.replace(0, 3, dir_);
    }
    const std::string failed = "Failed to write config: " + CONFIG_PATH + ": " + reason + "\n";

    EXPECT_FALSE(WriteConfig({"pub=", "priv=", "10.7.0.2/32", "192.0.2.1"}));
    EXPECT_EQ(debugLog, failed);

    debugLog.clear();
    EXPECT_FALSE(Connect());
    EXPECT_EQ(debugLog, "Preparing to connect VPN...\n" + failed);
    EXPECT_FALSE(systemd_->CallsLogExists()) << JoinLines(systemd_->Calls());
    // Whatever a link pointed at is untouched.
    EXPECT_EQ(ReadFile(dir_ + ".target/Thistlecove.conf").value_or("none"), "none");
    EXPECT_EQ(ReadFile(dir_ + ".target-file").value_or("none"), "none");
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, UnwritableConfigTest,
    ::testing::Values(
        UnwritableCase{"ConfigDirIsAFile", [](const std::string& dir) { WriteFile(dir, "", 0644); },
                       "DIR is not a directory"},
        UnwritableCase{"ConfigPathIsADirectory",
                       [](const std::string&) { ASSERT_TRUE(fs::create_directories(CONFIG_PATH)); },
                       "is not a regular file"},
        UnwritableCase{"ConfigPathIsADanglingLinkIntoNowhere",
                       [](const std::string& dir) {
                           ASSERT_TRUE(fs::create_directory(dir));
                           // The target's parent does not exist, so following the link would fail
                           // too; the expected reason shows that the link itself was refused.
                           fs::create_symlink("/nonexistent-thistlecove/x.conf", CONFIG_PATH);
                       },
                       "is a symbolic link"},
        // An ordinary user's link must not steer root's write.
        UnwritableCase{"ConfigPathIsALinkToAnotherFile",
                       [](const std::string& dir) {
                           ASSERT_TRUE(fs::create_directory(dir));
                           // Here the target could be created, so a write that followed the link
                           // would leave a file behind for the test body to find.
                           fs::create_symlink(dir + ".target-file", CONFIG_PATH);
                       },
                       "is a symbolic link"},
        UnwritableCase{"ConfigDirIsALinkToAnotherDirectory",
                       [](const std::string& dir) {
                           // A directory left by an earlier run would make create_directory return
                           // false and fail the assertion that follows.
                           fs::remove_all(dir + ".target");
                           ASSERT_TRUE(fs::create_directory(dir + ".target"));
                           fs::create_directory_symlink(dir + ".target", dir);
                       },
                       "DIR is a symbolic link"}),
    CaseName<UnwritableCase>);

TEST_F(TunnelServiceTest, HalfWrittenConfigRunsNoCommand) {
    const ChildOutcome child = RunWithFileSizeLimit(16, [] { return Connect(); });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    EXPECT_EQ(WEXITSTATUS(child.status), 10) << "10: returned false, 11: returned true";
    EXPECT_EQ(child.log, "Preparing to connect VPN...\nFailed to write config: " + CONFIG_PATH +
                             ": cannot write " + CONFIG_PATH + ": File too large\n");
    EXPECT_FALSE(systemd_->CallsLogExists()) << JoinLines(systemd_->Calls());
}

}  // namespace tunnel_test
