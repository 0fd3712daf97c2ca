// Fixtures of the Linux tunnel-control tests: the systemd stand-in on a
// private system bus of the test's own, a CONFIG_DIR of the test's own (the build-time directory is
// moved aside and put back afterwards) and a child process whose file writes can be made to fail.
#pragma once

#include "build_config.h"
#include "platform.h"
#include "session.h"
#include "test_support.h"
#include "tunnel_backend.h"
#include "vpn_control.h"

#include "systemd_standin_fixture.h"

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
        systemd_.emplace(CONFIG_DIR);
        ASSERT_TRUE(systemd_->IsTheTestsSystemd());
    }
    void TearDown() override {
        systemd_.reset();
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

    std::optional<StandinSystemd> systemd_;
};

}  // namespace tunnel_test
