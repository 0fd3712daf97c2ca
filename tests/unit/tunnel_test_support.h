// Fixtures of the Linux tunnel-control tests: the systemctl stand-in the test
// build runs,
// a CONFIG_DIR of the test's own (the build-time directory is moved aside and
// put back afterwards) and a child process whose file writes can be made to
// fail.
#pragma once

#include "build_config.h"
#include "platform.h"
#include "session.h"
#include "test_support.h"
#include "tunnel_backend.h"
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

// One named namespace for every file of these tests: gtest requires a test
// suite's fixture to be the same class in all of them.
namespace tunnel_test {

#include "../case_names.h"
#include "../wait_times.h"

const std::string kStandins = THISTLECOVE_STANDINS_DIR;
const std::string kUnit = "wg-quick@Thistlecove";

// Gives tests/standins/systemctl, which the test build runs by its absolute
// path, a fresh state directory for the lifetime of the object.
class StandinSystemctl {
public:
    explicit StandinSystemctl(const std::string& configDir)
        : stateEnv_("THISTLECOVE_SYSTEMCTL_STATE", state_.path()),
          interfacesEnv_("THISTLECOVE_TEST_INTERFACES", state_.path() + "/interfaces"),
          configEnv_("THISTLECOVE_WG_CONFIG_DIR", configDir),
          failEnv_("THISTLECOVE_SYSTEMCTL_FAIL", std::nullopt),
          hangEnv_("THISTLECOVE_SYSTEMCTL_HANG", std::nullopt),
          startEnv_("THISTLECOVE_SYSTEMCTL_START_SECONDS", std::nullopt) {}
    // A start job the test left running ends with the test.
    ~StandinSystemctl() {
        std::error_code ignored;
        for (const auto& unit : fs::directory_iterator(state_.path() + "/units", ignored)) {
            const std::string pid = ReadFile(unit.path().string() + "/job.pid").value_or("");
            if (!pid.empty()) {
                kill(-std::stoi(pid), SIGKILL);
            }
        }
    }

    // The real service manager must never be reached.
    bool IsTheBuildsSystemctl() const {
        return state_.ok() && std::string(THISTLECOVE_SYSTEMCTL) == kStandins + "/systemctl";
    }
    void StartTakes(const char* seconds) {
        setenv("THISTLECOVE_SYSTEMCTL_START_SECONDS", seconds, 1);
    }
    // The tunnel's interface goes, as after "ip link del" or a crash of
    // wg-quick's userspace implementation; the oneshot unit stays active.
    void RemoveInterface(const std::string& name) {
        fs::remove(state_.path() + "/interfaces/" + name);
    }
    void Fail(const std::string& verbs) { setenv("THISTLECOVE_SYSTEMCTL_FAIL", verbs.c_str(), 1); }
    // These verbs never return (a systemd that does not answer).
    void Hang(const std::string& verbs) { setenv("THISTLECOVE_SYSTEMCTL_HANG", verbs.c_str(), 1); }
    // A start job queued or running.
    bool HasJob(const std::string& unit) const { return HasFlag(unit, "job"); }

    const std::string& State() const { return state_.path(); }
    bool CallsLogExists() const { return fs::exists(state_.path() + "/calls.log"); }
    std::vector<std::string> Calls() const {
        return Lines(ReadFile(state_.path() + "/calls.log").value_or(""));
    }

    // An active unit has its interface, unless told otherwise.
    void SetUnit(const std::string& unit, bool enabled, bool active, bool interface = true) {
        const std::string dir = state_.path() + "/units/" + unit;
        fs::create_directories(dir);
        fs::create_directories(state_.path() + "/interfaces");
        SetFlag(dir + "/enabled", enabled);
        SetFlag(dir + "/active", active);
        SetFlag(state_.path() + "/interfaces/" + unit.substr(unit.find('@') + 1),
                active && interface);
    }
    bool IsEnabled(const std::string& unit) const { return HasFlag(unit, "enabled"); }
    bool HasInterface(const std::string& name) const {
        return fs::exists(state_.path() + "/interfaces/" + name);
    }
    bool IsActive(const std::string& unit) const { return HasFlag(unit, "active"); }
    // The file the running unit was started from; empty when it does not run.
    std::string Loaded(const std::string& unit) const {
        return ReadFile(state_.path() + "/units/" + unit + "/loaded").value_or("");
    }

private:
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
    ScopedEnv stateEnv_;
    ScopedEnv interfacesEnv_;
    ScopedEnv configEnv_;
    ScopedEnv failEnv_;
    ScopedEnv hangEnv_;
    ScopedEnv startEnv_;
};

// The same line several times in a row counts once: how often a wait asks
// depends on how soon a queued job is done.
inline std::vector<std::string> CollapseRepeats(const std::vector<std::string>& lines) {
    std::vector<std::string> once;
    for (const std::string& line : lines) {
        if (once.empty() || once.back() != line) {
            once.push_back(line);
        }
    }
    return once;
}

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

class TunnelServiceTest : public ConfigDirTest {
protected:
    void SetUp() override {
        ConfigDirTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        systemctl_.emplace(CONFIG_DIR);
        ASSERT_TRUE(systemctl_->IsTheBuildsSystemctl());
    }
    void TearDown() override {
        systemctl_.reset();
        ConfigDirTest::TearDown();
    }

    // Keys in WireGuard's format, as they go into the file.
    static bool Connect(const std::string& serverIp = "192.0.2.1") {
        return SystemdTunnelBackend()
            .connect(CurrentStopToken(),
                     {"xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=",
                      "mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=", "10.7.0.2/32", serverIp})
            .ok;
    }
    static Outcome Disconnect() { return SystemdTunnelBackend().disconnect(CurrentStopToken()); }

    std::optional<StandinSystemctl> systemctl_;
};

}  // namespace tunnel_test
