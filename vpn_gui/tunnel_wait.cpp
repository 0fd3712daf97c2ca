#include "tunnel_wait.h"

#include "platform.h"

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a slow machine to bring a tunnel up, short enough that a
// service that never gets there is reported while the user still waits.
constexpr std::chrono::seconds kDeadline(15);
constexpr std::chrono::milliseconds kPollInterval(250);

enum class Poll { kDone, kGiveUp, kAgain };

// Polls until `check` says done or give up, or the deadline has passed.
template <typename Check>
bool PollUntil(Check check) {
    const Clock::time_point deadline = Clock::now() + kDeadline;
    for (;;) {
        const Poll result = check();
        if (result != Poll::kAgain) {
            return result == Poll::kDone;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        WaitBeforeNextPoll();
    }
}

}  // namespace

void WaitBeforeNextPoll() {
    std::this_thread::sleep_for(kPollInterval);
}

bool WaitForTunnelRunning(const std::string& serviceName) {
    return PollUntil([&serviceName] {
        if (RunShellCommand(RunningQueryCommand(serviceName)) == 0) {
            return Poll::kDone;
        }
        if (RunShellCommand(StoppedQueryCommand(serviceName)) == 0 ||
            RunShellCommand(PresentQueryCommand(serviceName)) != 0) {
            return Poll::kGiveUp;
        }
        return Poll::kAgain;
    });
}

bool WaitForTunnelGone(const std::string& serviceName) {
    return PollUntil([&serviceName] {
        return RunShellCommand(PresentQueryCommand(serviceName)) != 0 ? Poll::kDone : Poll::kAgain;
    });
}
