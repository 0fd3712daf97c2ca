// What every service manager's backend shares: its programs, and the bounded
// waits built on its state.
#include "tunnel.h"

#include "platform.h"
#include "debug_log.h"
#include "step_stop.h"
#include "tunnel_platform.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace {

// A question answers in tens of milliseconds; an operation returns once its
// work is queued or done. Neither may hold the tunnel's worker for good.
std::chrono::milliseconds queryDeadline(5000);
std::chrono::milliseconds operationDeadline(20000);

std::string Seconds(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

}  // namespace

bool RunProgramVerbose(const StopToken& stop, const std::string& program,
                       const std::vector<std::string>& arguments) {
    AppendDebug("Running: " + CommandLineText(program, arguments));
    const int status = RunProgram(program, arguments, nullptr, operationDeadline, &stop.Flag());
    if (status == 0) {
        return true;
    }
    if (status == kProgramTimedOut) {
        AppendDebug("Command did not finish within " + Seconds(operationDeadline) +
                    " s and was ended.");
    } else if (status == kProgramStopped) {
        AppendDebug("Command ended: the attempt was stopped.");
    } else {
        AppendDebug("Command failed with exit code " +
                    std::to_string(static_cast<int32_t>(status)));
    }
    return false;
}

int RunQuery(const StopToken& stop, const std::string& program,
             const std::vector<std::string>& arguments, std::string& output) {
    return RunProgram(program, arguments, &output, queryDeadline, &stop.Flag());
}

std::chrono::milliseconds TunnelOperationDeadline() {
    return operationDeadline;
}

void SetTunnelProgramDeadlines(std::chrono::milliseconds query,
                               std::chrono::milliseconds operation) {
    queryDeadline = query;
    operationDeadline = operation;
}

Outcome StatisticsFromWg(const StopToken& stop, const std::string& path, bool installed,
                         PeerStatistics& statistics, std::string& missingTool) {
    if (!installed) {
        missingTool = path;
        return Outcome::Failure();
    }
    std::string handshakes, transfer;
    const bool read =
        RunQuery(stop, path, {"show", TUNNEL_NAME, "latest-handshakes"}, handshakes) == 0 &&
        RunQuery(stop, path, {"show", TUNNEL_NAME, "transfer"}, transfer) == 0 &&
        ParsePeerStatistics(handshakes, transfer, statistics);
    return read ? Outcome::Success() : Outcome::Failure();
}

Outcome StateOfService(const TunnelService& service, const StopToken& stop, TunnelState& state) {
    state = service.state(stop);
    return state == TunnelState::kUnknown ? Outcome::Failure() : Outcome::Success();
}

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a slow machine to bring a tunnel up, short enough that a
// service that never gets there is reported while the user still waits.
constexpr std::chrono::seconds kDeadline(15);
constexpr std::chrono::milliseconds kPollInterval(250);
// A queued start usually ends within tens of milliseconds: the first looks
// come sooner, doubling up to the interval.
constexpr std::chrono::milliseconds kFirstPollInterval(20);
constexpr std::chrono::milliseconds kToldInterval(1000);
constexpr std::chrono::milliseconds kTestClockLook(20);

enum class Poll { kDone, kGiveUp, kAgain };

Clock::time_point RealNow() {
    return Clock::now();
}
void RealPause(std::chrono::milliseconds duration) {
    PauseUnlessStopped(duration);
}
TunnelWaitNow waitNow = RealNow;
TunnelWaitPause waitPause = RealPause;

// Polls until `check` says done or give up, or the deadline has passed; the
// log shows how long it took, so a slow service is visible.
template <typename Check>
bool PollUntil(const TunnelService& service, const StopToken& stop, const char* what, Check check) {
    AppendDebug(std::string("Waiting for the tunnel service to ") + what + "...");
    const Clock::time_point start = waitNow();
    const Clock::time_point deadline = start + kDeadline;
    Poll result;
    std::chrono::milliseconds interval = kFirstPollInterval;
    while ((result = check(service.state(stop))) == Poll::kAgain && waitNow() < deadline &&
           !stop.Requested()) {
        if (service.awaitChange) {
            // Told of every change; the look after a quiet second only
            // guards against a signal that never came.
            const std::chrono::milliseconds slice = std::min(
                kToldInterval,
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - waitNow()));
            if (waitNow == RealNow) {
                service.awaitChange(stop, slice);
            } else {
                // A test's clock: its time moves on by the slice at once.
                service.awaitChange(stop, std::min(slice, kTestClockLook));
                waitPause(slice);
            }
            continue;
        }
        waitPause(interval);
        interval = std::min(interval * 2, std::chrono::milliseconds(kPollInterval));
    }
    if (service.awaitChange) {
        // How the job ended, told meanwhile, goes into the log before the wait's end.
        service.awaitChange(stop, std::chrono::milliseconds(0));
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

bool WaitForTunnelRunning(const TunnelService& service, const StopToken& stop) {
    return PollUntil(service, stop, "start", [](TunnelState state) {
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

bool WaitForTunnelGone(const TunnelService& service, const StopToken& stop) {
    const bool gone = PollUntil(service, stop, "stop", [](TunnelState state) {
        return state == TunnelState::kAbsent ? Poll::kDone : Poll::kAgain;
    });
    if (!gone) {
        AppendDebug("Tunnel service did not stop.");
    }
    return gone;
}
