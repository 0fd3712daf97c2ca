// What every platform's tunnel shares: its names, and the bounded waits built
// on its state.
#include "tunnel.h"

#include "build_config.h"
#include "platform.h"
#include "session.h"
#include "test_settings.h"
#include "tunnel_platform.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <thread>

const std::string TUNNEL_NAME = "Thistlecove";
const std::string CONFIG_DIR = TestConfigDir(THISTLECOVE_CONFIG_DIR);
const std::string CONFIG_PATH = CONFIG_DIR + TUNNEL_NAME + ".conf";

bool RunProgramVerbose(const std::string& program, const std::vector<std::string>& arguments) {
    AppendDebug("Running: " + CommandLineText(program, arguments));
    const int status = RunProgram(program, arguments, nullptr, KeepWindowAlive);
    if (status == 0) {
        return true;
    }
    AppendDebug("Command failed with exit code " + std::to_string(static_cast<int32_t>(status)));
    return false;
}

int RunQuery(const std::string& program, const std::vector<std::string>& arguments,
             std::string& output) {
    return RunProgram(program, arguments, &output, KeepWindowResponsive);
}

StatisticsResult QueryStatisticsWith(const std::string& path, PeerStatistics& statistics) {
    std::string handshakes, transfer;
    if (RunQuery(path, {"show", TUNNEL_NAME, "latest-handshakes"}, handshakes) != 0 ||
        RunQuery(path, {"show", TUNNEL_NAME, "transfer"}, transfer) != 0 ||
        !ParsePeerStatistics(handshakes, transfer, statistics)) {
        return StatisticsResult::kFailed;
    }
    return StatisticsResult::kOk;
}

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a slow machine to bring a tunnel up, short enough that a
// service that never gets there is reported while the user still waits.
constexpr std::chrono::seconds kDeadline(15);
constexpr std::chrono::milliseconds kPollInterval(250);
// The window redraws this often while it waits.
constexpr std::chrono::milliseconds kFrameInterval(20);

enum class Poll { kDone, kGiveUp, kAgain };

Clock::time_point RealNow() {
    return Clock::now();
}
void RealPause(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}
TunnelWaitNow waitNow = RealNow;
TunnelWaitPause waitPause = RealPause;

// The one pause between two polls; the window keeps drawing meanwhile.
void WaitBeforeNextPoll() {
    const Clock::time_point end = waitNow() + kPollInterval;
    while (waitNow() < end) {
        KeepWindowAlive();
        waitPause(kFrameInterval);
    }
}

// Polls until `check` says done or give up, or the deadline has passed; the
// log shows how long it took, so a slow service is visible.
template <typename Check>
bool PollUntil(const char* what, Check check) {
    AppendDebug(std::string("Waiting for the tunnel service to ") + what + "...");
    const Clock::time_point start = waitNow();
    const Clock::time_point deadline = start + kDeadline;
    Poll result;
    while ((result = check(QueryTunnelState())) == Poll::kAgain && waitNow() < deadline) {
        WaitBeforeNextPoll();
    }
    const std::chrono::duration<double> took = waitNow() - start;
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.1f", took.count());
    AppendDebug(std::string("Wait ended after ") + seconds + " s.");
    return result == Poll::kDone;
}

}  // namespace

void SetTunnelWaitClock(TunnelWaitNow now, TunnelWaitPause pause) {
    waitNow = now ? now : RealNow;
    waitPause = pause ? pause : RealPause;
}

bool WaitForTunnelRunning() {
    return PollUntil("start", [](TunnelState state) {
        switch (state) {
            case TunnelState::kRunning:
                return Poll::kDone;
            case TunnelState::kStarting:
            case TunnelState::kStopping:
            case TunnelState::kUnknown:
                return Poll::kAgain;
            case TunnelState::kAbsent:
            case TunnelState::kStopped:
            case TunnelState::kMarkedForDeletion:
                break;
        }
        return Poll::kGiveUp;
    });
}

bool WaitForTunnelGone() {
    const bool gone = PollUntil("stop", [](TunnelState state) {
        return state == TunnelState::kAbsent ? Poll::kDone : Poll::kAgain;
    });
    if (!gone) {
        AppendDebug("Tunnel service did not stop.");
    }
    return gone;
}
