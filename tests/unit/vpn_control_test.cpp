// The tunnel configuration file and the service command sequences, run
// against tests/standins/systemctl. These tests replace CONFIG_DIR (the
// build-time directory) for their duration and put the old one back after.
#include "platform.h"
#include "session.h"
#include "test_support.h"
#include "vpn_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using test_support::JoinLines;
using test_support::Lines;
using test_support::ModeOf;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::ScopedUmask;
using test_support::TempDir;
using test_support::WriteFile;

namespace {

#include "../case_names.h"
#include "../wait_times.h"

const std::string kStandins = THISTLECOVE_STANDINS_DIR;
const std::string kUnit = "wg-quick@Thistlecove";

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

// ---- The systemctl stand-in ------------------------------------------------

// Puts tests/standins/systemctl first on PATH with a fresh state directory,
// for the lifetime of the object.
class StandinSystemctl {
public:
    explicit StandinSystemctl(const std::string& configDir)
        : path_("PATH", kStandins + ":" + CurrentPath()),
          stateEnv_("THISTLECOVE_SYSTEMCTL_STATE", state_.path()),
          configEnv_("THISTLECOVE_WG_CONFIG_DIR", configDir),
          failEnv_("THISTLECOVE_SYSTEMCTL_FAIL", std::nullopt) {}

    // The real service manager must never be reached.
    bool IsFirstOnPath() const {
        return state_.ok() && RunShellCommand("test \"$(command -v systemctl)\" = '" + kStandins +
                                              "/systemctl'") == 0;
    }
    void Fail(const std::string& verbs) { setenv("THISTLECOVE_SYSTEMCTL_FAIL", verbs.c_str(), 1); }

    bool CallsLogExists() const { return fs::exists(state_.path() + "/calls.log"); }
    std::vector<std::string> Calls() const {
        return Lines(ReadFile(state_.path() + "/calls.log").value_or(""));
    }

    void SetUnit(const std::string& unit, bool enabled, bool active) {
        const std::string dir = state_.path() + "/units/" + unit;
        fs::create_directories(dir);
        SetFlag(dir + "/enabled", enabled);
        SetFlag(dir + "/active", active);
    }
    bool IsEnabled(const std::string& unit) const { return HasFlag(unit, "enabled"); }
    bool IsActive(const std::string& unit) const { return HasFlag(unit, "active"); }
    // The file the running unit was started from; empty when it does not run.
    std::string Loaded(const std::string& unit) const {
        return ReadFile(state_.path() + "/units/" + unit + "/loaded").value_or("");
    }

private:
    static std::string CurrentPath() {
        const char* path = std::getenv("PATH");
        return path ? path : "/usr/bin:/bin";
    }
    static void SetFlag(const std::string& file, bool on) {
        if (on) {
            WriteFile(file, "", 0644);
        } else {
            fs::remove(file);
        }
    }
    bool HasFlag(const std::string& unit, const char* flag) const {
        return fs::exists(state_.path() + "/units/" + unit + "/" + flag);
    }

    TempDir state_;
    ScopedEnv path_;
    ScopedEnv stateEnv_;
    ScopedEnv configEnv_;
    ScopedEnv failEnv_;
};

// The stand-in itself, so that the sequence tests below can trust it.
const char kGoodConf[] =
    "[Interface]\nPrivateKey = mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=\n"
    "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\n"
    "Endpoint = 192.0.2.1:51820\n";
const char kEmptyHostConf[] =
    "[Interface]\nPrivateKey = mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=\n"
    "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\nEndpoint = :51820\n";
// 43 characters: not 32 bytes.
const char kShortKeyConf[] =
    "[Interface]\nPrivateKey = mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7g=\n"
    "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\n"
    "Endpoint = 192.0.2.1:51820\n";
// 44 characters, but the last one carries bits past the 32 bytes.
const char kStrayBitsConf[] =
    "[Interface]\nPrivateKey = mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gV=\n"
    "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\n"
    "Endpoint = 192.0.2.1:51820\n";

struct StandinCase {
    const char* name;
    bool enabled, active;
    const char* config;  // the tunnel's file, or null for none
    const char* fail;    // THISTLECOVE_SYSTEMCTL_FAIL, or empty
    const char* args;
    int status;
    bool enabledAfter, activeAfter;
};
class SystemctlStandinTest : public ::testing::TestWithParam<StandinCase> {};

TEST_P(SystemctlStandinTest, AnswersLikeSystemctlAndRecordsTheCall) {
    const StandinCase& c = GetParam();
    TempDir configDir;
    ASSERT_TRUE(configDir.ok());
    StandinSystemctl systemctl(configDir.path());
    ASSERT_TRUE(systemctl.IsFirstOnPath());
    const std::string unit = "wg-quick@Standin";
    if (c.config) {
        WriteFile(configDir.path() + "/Standin.conf", c.config, 0600);
    }
    systemctl.SetUnit(unit, c.enabled, c.active);
    if (*c.fail) {
        systemctl.Fail(c.fail);
    }

    EXPECT_EQ(RunShellCommand(std::string("systemctl ") + c.args), c.status);
    EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{c.args});
    EXPECT_EQ(systemctl.IsEnabled(unit), c.enabledAfter);
    EXPECT_EQ(systemctl.IsActive(unit), c.activeAfter);
    // A unit started here runs from the file as it is now.
    if (c.activeAfter && !c.active) {
        EXPECT_EQ(systemctl.Loaded(unit), c.config);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, SystemctlStandinTest,
    ::testing::Values(
        StandinCase{"IsEnabledNo", false, false, kGoodConf, "",
                    "is-enabled --quiet wg-quick@Standin", 1, false, false},
        StandinCase{"IsEnabledYes", true, false, kGoodConf, "",
                    "is-enabled --quiet wg-quick@Standin", 0, true, false},
        StandinCase{"IsActiveNo", true, false, kGoodConf, "", "is-active --quiet wg-quick@Standin",
                    3, true, false},
        StandinCase{"IsActiveYes", true, true, kGoodConf, "", "is-active --quiet wg-quick@Standin",
                    0, true, true},
        StandinCase{"EnableNowStarts", false, false, kGoodConf, "", "enable --now wg-quick@Standin",
                    0, true, true},
        // As with systemd, the unit stays enabled when its start fails.
        StandinCase{"EnableNowWithoutConfig", false, false, nullptr, "",
                    "enable --now wg-quick@Standin", 1, true, false},
        StandinCase{"EnableNowRefusesAnEmptyEndpointHost", false, false, kEmptyHostConf, "",
                    "enable --now wg-quick@Standin", 1, true, false},
        StandinCase{"Start", true, false, kGoodConf, "", "start wg-quick@Standin.service", 0, true,
                    true},
        StandinCase{"StartWithoutConfig", true, false, nullptr, "", "start wg-quick@Standin", 1,
                    true, false},
        StandinCase{"StartRefusesAShortKey", true, false, kShortKeyConf, "",
                    "start wg-quick@Standin", 1, true, false},
        StandinCase{"StartRefusesAKeyWithStrayBits", true, false, kStrayBitsConf, "",
                    "start wg-quick@Standin", 1, true, false},
        StandinCase{"RestartRunning", true, true, kGoodConf, "", "restart wg-quick@Standin", 0,
                    true, true},
        StandinCase{"RestartStopped", true, false, kGoodConf, "", "restart wg-quick@Standin", 0,
                    true, true},
        // The old tunnel is stopped either way; the new file is refused.
        StandinCase{"RestartWithARefusedFile", true, true, kEmptyHostConf, "",
                    "restart wg-quick@Standin", 1, true, false},
        StandinCase{"Stop", true, true, kGoodConf, "", "stop wg-quick@Standin", 0, true, false},
        StandinCase{"DisableNow", true, true, kGoodConf, "", "disable --now wg-quick@Standin", 0,
                    false, false},
        // systemd 252: nothing to disable is no failure.
        StandinCase{"DisableNowNotEnabled", false, false, kGoodConf, "",
                    "disable --now wg-quick@Standin", 0, false, false},
        StandinCase{"DisableNowStopsAnActiveUnitNeverEnabled", false, true, kGoodConf, "",
                    "disable --now wg-quick@Standin", 0, false, false},
        StandinCase{"InjectedStartFailure", true, false, kGoodConf, "enable start:5",
                    "start wg-quick@Standin", 5, true, false},
        StandinCase{"InjectedDefaultStatus", false, false, kGoodConf, "enable",
                    "enable --now wg-quick@Standin", 1, false, false},
        StandinCase{"UnknownUnit", false, false, kGoodConf, "", "start nothing-here.service", 5,
                    false, false},
        StandinCase{"UnknownVerb", true, true, kGoodConf, "", "frobnicate wg-quick@Standin", 1,
                    true, true}),
    CaseName<StandinCase>);

// ---- Tests that own CONFIG_DIR ---------------------------------------------

// Moves an existing CONFIG_DIR aside and puts it back afterwards; in between
// CONFIG_DIR does not exist until a test makes it. Runs with umask 0 so that
// every permission seen comes from the client.
class ConfigDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = CONFIG_DIR;
        while (dir_.size() > 1 && dir_.back() == '/') {
            dir_.pop_back();
        }
        if (dir_ == "/etc/wireguard") {
            GTEST_SKIP() << "CONFIG_DIR is the system's " << CONFIG_DIR
                         << "; configure with THISTLECOVE_CONFIG_DIR set to a scratch directory";
        }
        kept_ = dir_ + ".kept-by-tunnel-tests";
        fs::create_directories(fs::path(dir_).parent_path());
        if (fs::exists(fs::symlink_status(kept_))) {
            fs::remove_all(dir_);  // left by an interrupted run; kept_ is the original
        } else if (fs::exists(fs::symlink_status(dir_))) {
            fs::rename(dir_, kept_);
        }
        umask_.emplace(0);
        debugLog.clear();
    }
    void TearDown() override {
        if (kept_.empty()) {
            return;
        }
        umask_.reset();
        fs::remove_all(dir_);
        fs::remove_all(dir_ + ".target");
        fs::remove_all(dir_ + ".target-file");
        if (fs::exists(fs::symlink_status(kept_))) {
            fs::rename(kept_, dir_);
        }
    }

    void MakeConfigDir() { ASSERT_TRUE(fs::create_directory(dir_)); }

    std::string dir_;
    std::string kept_;
    std::optional<ScopedUmask> umask_;
};

struct ChildOutcome {
    int status;       // as from waitpid
    std::string log;  // the child's debug log when it ended
};

// Runs `action` in a child process whose files cannot grow past `limit` bytes:
// a longer write fails with EFBIG (SIGXFSZ is ignored). The child exits 10 when
// action returned false and 11 when it returned true.
template <typename Action>
ChildOutcome RunWithFileSizeLimit(rlim_t limit, Action action) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {-1, ""};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit fileSize{};
        getrlimit(RLIMIT_FSIZE, &fileSize);
        fileSize.rlim_cur = limit;
        debugLog.clear();
        const int code = setrlimit(RLIMIT_FSIZE, &fileSize) != 0 ? 12 : action() ? 11 : 10;
        const char* data = debugLog.data();
        size_t left = debugLog.size();
        while (left > 0) {
            const ssize_t n = write(fds[1], data, left);
            if (n <= 0) {
                break;
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
        _exit(code);
    }
    close(fds[1]);
    std::string log;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        log.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return {-1, log};
    }
    return {status, log};
}

struct ConfigCase {
    const char* name;
    std::string serverPublicKey, privateKey, clientIp, serverIp;
    std::string file;
};
class WriteConfigContentTest : public ConfigDirTest,
                               public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(WriteConfigContentTest, WritesExactlyTheElevenLines) {
    const ConfigCase& c = GetParam();
    ASSERT_TRUE(WriteConfig(c.serverPublicKey, c.privateKey, c.clientIp, c.serverIp));
    EXPECT_EQ(ReadFile(CONFIG_PATH), c.file);
    EXPECT_EQ(debugLog, "Writing config to: " + CONFIG_PATH + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Values, WriteConfigContentTest,
    ::testing::Values(ConfigCase{"JsonEscapedKeysAndAddress", "k3Q\\/9+Tr\\/\\/Zp=",
                                 "mB\\/Yq+3\\/w=", "10.7.0.2\\/32", "198.51.100.7",
                                 "[Interface]\n"
                                 "PrivateKey = mB/Yq+3/w=\n"
                                 "Address = 10.7.0.2/32\n"
                                 "DNS = 10.7.0.1\n"
                                 "MTU = 1280\n"
                                 "\n"
                                 "[Peer]\n"
                                 "PublicKey = k3Q/9+Tr//Zp=\n"
                                 "Endpoint = 198.51.100.7:51820\n"
                                 "AllowedIPs = 0.0.0.0/0\n"
                                 "PersistentKeepalive = 25\n"},
                      // Only the keys and the address are unescaped.
                      ConfigCase{"ServerIpKeptAsGiven", "pub=", "priv=", "10.7.0.3/32",
                                 "198.51.100.7\\/x",
                                 "[Interface]\n"
                                 "PrivateKey = priv=\n"
                                 "Address = 10.7.0.3/32\n"
                                 "DNS = 10.7.0.1\n"
                                 "MTU = 1280\n"
                                 "\n"
                                 "[Peer]\n"
                                 "PublicKey = pub=\n"
                                 "Endpoint = 198.51.100.7\\/x:51820\n"
                                 "AllowedIPs = 0.0.0.0/0\n"
                                 "PersistentKeepalive = 25\n"},
                      ConfigCase{"EmptyServerIp", "pub=", "priv=", "10.7.0.4/32", "",
                                 "[Interface]\n"
                                 "PrivateKey = priv=\n"
                                 "Address = 10.7.0.4/32\n"
                                 "DNS = 10.7.0.1\n"
                                 "MTU = 1280\n"
                                 "\n"
                                 "[Peer]\n"
                                 "PublicKey = pub=\n"
                                 "Endpoint = :51820\n"
                                 "AllowedIPs = 0.0.0.0/0\n"
                                 "PersistentKeepalive = 25\n"}),
    CaseName<ConfigCase>);

using WriteConfigTest = ConfigDirTest;

TEST_F(WriteConfigTest, SecondWriteLeavesOnlyTheSecondTunnel) {
    ASSERT_TRUE(WriteConfig("FIRST-PUBLIC-KEY-LONGER-THAN-THE-SECOND=",
                            "FIRST-PRIVATE-KEY-LONGER-THAN-THE-SECOND=", "10.7.100.200/32",
                            "203.0.113.254"));
    ASSERT_TRUE(WriteConfig("pub2=", "priv2=", "10.7.0.9/32", "192.0.2.1"));
    EXPECT_EQ(ReadFile(CONFIG_PATH),
              "[Interface]\n"
              "PrivateKey = priv2=\n"
              "Address = 10.7.0.9/32\n"
              "DNS = 10.7.0.1\n"
              "MTU = 1280\n"
              "\n"
              "[Peer]\n"
              "PublicKey = pub2=\n"
              "Endpoint = 192.0.2.1:51820\n"
              "AllowedIPs = 0.0.0.0/0\n"
              "PersistentKeepalive = 25\n");
}

TEST_F(WriteConfigTest, CreatesTheDirectoryAndFileForTheOwnerOnly) {
    ASSERT_FALSE(fs::exists(dir_));
    ASSERT_TRUE(WriteConfig("pub=", "priv=", "10.7.0.2/32", "192.0.2.1"));
    EXPECT_EQ(ModeOf(dir_), 0700);
    EXPECT_EQ(ModeOf(CONFIG_PATH), 0600);
}

TEST_F(WriteConfigTest, TightensAnExistingReadableFile) {
    MakeConfigDir();
    WriteFile(CONFIG_PATH, "old tunnel\n", 0644);
    ASSERT_EQ(ModeOf(CONFIG_PATH), 0644);
    ASSERT_TRUE(WriteConfig("pub=", "priv=", "10.7.0.2/32", "192.0.2.1"));
    EXPECT_EQ(ModeOf(CONFIG_PATH), 0600);
    EXPECT_NE(ReadFile(CONFIG_PATH).value_or("").find("PrivateKey = priv=\n"), std::string::npos);
}

// The names in a directory, so a test can see that nothing was left behind.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(WriteConfigTest, FailedWriteKeepsThePreviousConfig) {
    ASSERT_TRUE(WriteConfig("pub=", "priv=", "10.7.0.2/32", "192.0.2.1"));
    const auto before = ReadFile(CONFIG_PATH);
    const ChildOutcome child = RunWithFileSizeLimit(
        16, [] { return WriteConfig("pub2=", "priv2=", "10.7.0.9/32", "192.0.2.9"); });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    EXPECT_EQ(WEXITSTATUS(child.status), 10) << "10: returned false, 11: returned true";
    EXPECT_EQ(child.log, "Failed to write config: " + CONFIG_PATH + ": cannot write " +
                             CONFIG_PATH + ": File too large\n");
    EXPECT_EQ(ReadFile(CONFIG_PATH), before);
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"Thistlecove.conf"});
}

// ---- Service sequences -----------------------------------------------------

class TunnelServiceTest : public ConfigDirTest {
protected:
    void SetUp() override {
        ConfigDirTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        systemctl_.emplace(CONFIG_DIR);
        ASSERT_TRUE(systemctl_->IsFirstOnPath());
    }
    void TearDown() override {
        systemctl_.reset();
        ConfigDirTest::TearDown();
    }

    // Keys in WireGuard's format, JSON-escaped as the service sends them.
    static bool Connect(const std::string& serverIp = "192.0.2.1") {
        return ConnectVPN("xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=",
                          "mB\\/Yq+3\\/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=", "10.7.0.2\\/32",
                          serverIp);
    }

    std::optional<StandinSystemctl> systemctl_;
};

// A configuration that cannot be written stops the connection before any command.
struct UnwritableCase {
    const char* name;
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

    EXPECT_FALSE(WriteConfig("pub=", "priv=", "10.7.0.2/32", "192.0.2.1"));
    EXPECT_EQ(debugLog, failed);

    debugLog.clear();
    EXPECT_FALSE(Connect());
    EXPECT_EQ(debugLog, "Preparing to connect VPN...\n" + failed);
    EXPECT_FALSE(systemctl_->CallsLogExists()) << JoinLines(systemctl_->Calls());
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
                           fs::create_symlink("/nonexistent-thistlecove/x.conf", CONFIG_PATH);
                       },
                       "is a symbolic link"},
        // An ordinary user's link must not steer root's write.
        UnwritableCase{"ConfigPathIsALinkToAnotherFile",
                       [](const std::string& dir) {
                           ASSERT_TRUE(fs::create_directory(dir));
                           fs::create_symlink(dir + ".target-file", CONFIG_PATH);
                       },
                       "is a symbolic link"},
        UnwritableCase{"ConfigDirIsALinkToAnotherDirectory",
                       [](const std::string& dir) {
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
    EXPECT_FALSE(systemctl_->CallsLogExists()) << JoinLines(systemctl_->Calls());
}

enum class Action { kConnect, kDisconnect };

struct SequenceCase {
    const char* name;
    bool enabled, active;  // the unit before
    const char* fail;      // THISTLECOVE_SYSTEMCTL_FAIL, or empty
    Action action;
    const char* serverIp;  // for a connection: "" makes a file the tunnel refuses
    bool result;
    std::vector<std::string> calls;
    // The debug log; for a connection, what follows its first two lines
    // ("Preparing to connect VPN..." and "Writing config to: ...").
    std::vector<std::string> log;
    bool enabledAfter, activeAfter;
};
class ServiceSequenceTest : public TunnelServiceTest,
                            public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(ServiceSequenceTest, RunsTheExpectedCommands) {
    const SequenceCase& c = GetParam();
    systemctl_->SetUnit(kUnit, c.enabled, c.active);
    if (*c.fail) {
        systemctl_->Fail(c.fail);
    }

    std::vector<std::string> log;
    if (c.action == Action::kConnect) {
        EXPECT_EQ(Connect(c.serverIp), c.result);
        log = {"Preparing to connect VPN...", "Writing config to: " + CONFIG_PATH};
    } else {
        EXPECT_EQ(DisconnectVPN(), c.result);
    }
    log.insert(log.end(), c.log.begin(), c.log.end());

    EXPECT_EQ(systemctl_->Calls(), c.calls);
    EXPECT_EQ(WithoutWaitTimes(debugLog), JoinLines(log));
    EXPECT_EQ(systemctl_->IsEnabled(kUnit), c.enabledAfter);
    EXPECT_EQ(systemctl_->IsActive(kUnit), c.activeAfter);
    // Connected means running from the file just written.
    if (c.action == Action::kConnect && c.result) {
        EXPECT_EQ(systemctl_->Loaded(kUnit), ReadFile(CONFIG_PATH));
    }
}

const std::string kRun = "Running: " + kStandins + "/systemctl ";
const std::string kIsEnabled = "is-enabled --quiet " + kUnit;
const std::string kIsActive = "is-active --quiet " + kUnit;
const std::string kAlreadyInstalled = "Tunnel service already installed, checking state...";
const std::string kWaitStart = "Waiting for the tunnel service to start...";
const std::string kWaitStop = "Waiting for the tunnel service to stop...";
// Every wait says how long it took; WithoutWaitTimes turns the figure into N.
const std::string kWaitEnded = "Wait ended after N s.";
const std::string kNotStarted = "Tunnel service did not start.";
const std::string kStarted = "VPN tunnel started successfully.";
const std::string kRestarting = "Tunnel already running: restarting it with the new configuration.";
const std::string kStarting = "Tunnel installed but not running, starting: " + kUnit;

INSTANTIATE_TEST_SUITE_P(
    States, ServiceSequenceTest,
    ::testing::Values(
        SequenceCase{"FirstConnectInstalls",
                     false,
                     false,
                     "",
                     Action::kConnect,
                     "192.0.2.1",
                     true,
                     {kIsEnabled, "enable --now " + kUnit, kIsActive},
                     {"Installing tunnel service...", kRun + "enable --now " + kUnit,
                      "Tunnel service installed.", kWaitStart, kWaitEnded, kStarted},
                     true,
                     true},
        SequenceCase{"FailedInstall",
                     false,
                     false,
                     "enable",
                     Action::kConnect,
                     "192.0.2.1",
                     false,
                     {kIsEnabled, "enable --now " + kUnit},
                     {"Installing tunnel service...", kRun + "enable --now " + kUnit,
                      "Command failed with exit code 1", kNotStarted},
                     false,
                     false},
        // wg-quick refuses the file: the job fails, the unit stays enabled.
        SequenceCase{"RefusedConfiguration",
                     false,
                     false,
                     "",
                     Action::kConnect,
                     "",
                     false,
                     {kIsEnabled, "enable --now " + kUnit},
                     {"Installing tunnel service...", kRun + "enable --now " + kUnit,
                      "Command failed with exit code 1", kNotStarted},
                     true,
                     false},
        // A running tunnel is restarted so that it uses the new file.
        SequenceCase{"AlreadyRunning",
                     true,
                     true,
                     "",
                     Action::kConnect,
                     "192.0.2.1",
                     true,
                     {kIsEnabled, kIsActive, "restart " + kUnit, kIsActive},
                     {kAlreadyInstalled, kRestarting, kRun + "restart " + kUnit, kWaitStart,
                      kWaitEnded, kStarted},
                     true,
                     true},
        SequenceCase{"AlreadyRunningRestartRefused",
                     true,
                     true,
                     "",
                     Action::kConnect,
                     "",
                     false,
                     {kIsEnabled, kIsActive, "restart " + kUnit},
                     {kAlreadyInstalled, kRestarting, kRun + "restart " + kUnit,
                      "Command failed with exit code 1", kNotStarted},
                     true,
                     false},
        SequenceCase{"InstalledButStopped",
                     true,
                     false,
                     "",
                     Action::kConnect,
                     "192.0.2.1",
                     true,
                     {kIsEnabled, kIsActive, "start " + kUnit, kIsActive},
                     {kAlreadyInstalled, kStarting, kRun + "start " + kUnit, kWaitStart, kWaitEnded,
                      kStarted},
                     true,
                     true},
        SequenceCase{"FailedStart",
                     true,
                     false,
                     "start:5",
                     Action::kConnect,
                     "192.0.2.1",
                     false,
                     {kIsEnabled, kIsActive, "start " + kUnit},
                     {kAlreadyInstalled, kStarting, kRun + "start " + kUnit,
                      "Command failed with exit code 5", kNotStarted},
                     true,
                     false},
        SequenceCase{"DisconnectRunning",
                     true,
                     true,
                     "",
                     Action::kDisconnect,
                     "",
                     true,
                     {"disable --now " + kUnit, kIsActive},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kRun + "disable --now " + kUnit, kWaitStop, kWaitEnded},
                     false,
                     false},
        // systemd disables a unit that was never enabled without complaint.
        SequenceCase{"DisconnectNothingInstalled",
                     false,
                     false,
                     "",
                     Action::kDisconnect,
                     "",
                     true,
                     {"disable --now " + kUnit, kIsActive},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kRun + "disable --now " + kUnit, kWaitStop, kWaitEnded},
                     false,
                     false},
        // The command failed, but nothing runs: disconnected all the same.
        SequenceCase{"DisconnectFailsWithNothingRunning",
                     true,
                     false,
                     "disable",
                     Action::kDisconnect,
                     "",
                     true,
                     {"disable --now " + kUnit, kIsActive},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kRun + "disable --now " + kUnit, "Command failed with exit code 1",
                      "Tunnel service was already gone."},
                     true,
                     false},
        SequenceCase{"DisconnectFailsWhileRunning",
                     true,
                     true,
                     "disable:4",
                     Action::kDisconnect,
                     "",
                     false,
                     {"disable --now " + kUnit, kIsActive},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kRun + "disable --now " + kUnit, "Command failed with exit code 4"},
                     true,
                     true}),
    CaseName<SequenceCase>);

// Install, move to another server, remove, install again: each step finds
// what the last left, and the running tunnel always uses the newest file.
TEST_F(TunnelServiceTest, ConnectDisconnectCycle) {
    ASSERT_TRUE(Connect("192.0.2.1"));
    ASSERT_TRUE(Connect("198.51.100.7"));
    EXPECT_NE(systemctl_->Loaded(kUnit).find("Endpoint = 198.51.100.7:51820\n"), std::string::npos)
        << systemctl_->Loaded(kUnit);
    ASSERT_TRUE(DisconnectVPN());
    ASSERT_TRUE(Connect("203.0.113.5"));
    EXPECT_EQ(systemctl_->Calls(),
              (std::vector<std::string>{kIsEnabled, "enable --now " + kUnit, kIsActive, kIsEnabled,
                                        kIsActive, "restart " + kUnit, kIsActive,
                                        "disable --now " + kUnit, kIsActive, kIsEnabled,
                                        "enable --now " + kUnit, kIsActive}));
    EXPECT_TRUE(systemctl_->IsActive(kUnit));
    EXPECT_NE(systemctl_->Loaded(kUnit).find("Endpoint = 203.0.113.5:51820\n"), std::string::npos);
}

// Start-up asks once whether the tunnel runs, and says so only when it does.
struct StartupCase {
    const char* name;
    bool enabled, active;
    bool running;
    std::string log;
};
class StartupQueryTest : public TunnelServiceTest,
                         public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupQueryTest, AsksOnce) {
    const StartupCase& c = GetParam();
    systemctl_->SetUnit(kUnit, c.enabled, c.active);
    EXPECT_EQ(IsTunnelServiceRunning(), c.running);
    EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{kIsActive});
    EXPECT_EQ(debugLog, c.log);
}

INSTANTIATE_TEST_SUITE_P(States, StartupQueryTest,
                         ::testing::Values(StartupCase{"Running", true, true, true,
                                                       "Tunnel service is running.\n"},
                                           StartupCase{"RunningNotEnabled", false, true, true,
                                                       "Tunnel service is running.\n"},
                                           StartupCase{"EnabledStopped", true, false, false, ""},
                                           StartupCase{"Nothing", false, false, false, ""}),
                         CaseName<StartupCase>);

}  // namespace
