#include "tunnel_wait.h"

#include "platform.h"
#include "session.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a slow machine to bring a tunnel up, short enough that a
// service that never gets there is reported while the user still waits.
constexpr std::chrono::seconds kDeadline(15);
constexpr std::chrono::milliseconds kPollInterval(250);
// The window redraws this often while it waits.
constexpr std::chrono::milliseconds kFrameInterval(20);

enum class Poll { kDone, kGiveUp, kAgain };

// The one pause between two polls; the window keeps drawing meanwhile.
void WaitBeforeNextPoll() {
    const Clock::time_point end = Clock::now() + kPollInterval;
    while (Clock::now() < end) {
        KeepWindowAlive();
        std::this_thread::sleep_for(kFrameInterval);
    }
}

// Polls until `check` says done or give up, or the deadline has passed; the
// log shows how long it took, so a slow service is visible.
template <typename Check>
bool PollUntil(const char* what, Check check) {
    AppendDebug(std::string("Waiting for the tunnel service to ") + what + "...");
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + kDeadline;
    Poll result;
    while ((result = check()) == Poll::kAgain && Clock::now() < deadline) {
        WaitBeforeNextPoll();
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.1f", took.count());
    AppendDebug(std::string("Wait ended after ") + seconds + " s.");
    return result == Poll::kDone;
}

}  // namespace

bool WaitForTunnelRunning(const std::string& serviceName) {
    return PollUntil("start", [&serviceName] {
        if (RunShellCommand(RunningQueryCommand(serviceName), KeepWindowAlive) == 0) {
            return Poll::kDone;
        }
        if (RunShellCommand(StoppedQueryCommand(serviceName), KeepWindowAlive) == 0 ||
            RunShellCommand(PresentQueryCommand(serviceName), KeepWindowAlive) != 0) {
            return Poll::kGiveUp;
        }
        return Poll::kAgain;
    });
}

bool WaitForTunnelGone(const std::string& serviceName) {
    const bool gone = PollUntil("stop", [&serviceName] {
        return RunShellCommand(PresentQueryCommand(serviceName), KeepWindowAlive) != 0
                   ? Poll::kDone
                   : Poll::kAgain;
    });
    if (!gone) {
        AppendDebug("Tunnel service did not stop.");
    }
    return gone;
}
