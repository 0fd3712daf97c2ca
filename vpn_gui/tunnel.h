// What the backends that drive a service manager share (Windows, systemd,
// the null backend): the tunnel's service in terms of its state and the
// operations that change it, and the bounded waits built on its state. Each
// such backend fills one TunnelService; nothing above the backend table
// includes this header.
#pragma once

#include "tunnel_backend.h"

#include <chrono>
#include <string>

struct TunnelService {
    // The service as the platform names it, for the log.
    std::string (*name)() = nullptr;
    // Empty when the programs that bring the tunnel up (`connecting`) or
    // remove it are installed; otherwise the line to log, with `cause`
    // saying which one is missing, and nothing may run.
    std::string (*missingManager)(bool connecting, FailureCause& cause) = nullptr;
    // Asks the platform directly (no command interpreter); logs nothing.
    TunnelState (*state)(const StopToken& stop) = nullptr;
    // Each logs what it runs ("Running: ..." and a failed exit status) and
    // returns true when that succeeded; the service may still be on its way.
    bool (*install)(const StopToken& stop) = nullptr;  // a new service for CONFIG_PATH, started
    bool (*start)(const StopToken& stop) = nullptr;    // an installed service that does not run
    bool (*restart)(const StopToken& stop) = nullptr;  // running, to read CONFIG_PATH again
    bool (*remove)(const StopToken& stop) = nullptr;   // stopped and removed
    // Once a tunnel is gone: a service left marked as failed (Linux: a unit
    // whose start failed or was ended stays "failed", and the system says it
    // is degraded, until reset) is cleared of that mark. Logs what it runs.
    void (*forgetFailed)(const StopToken& stop) = nullptr;
    // Where the service manager tells of changes (systemd): returns once it
    // told of one, `timeout` passed or the step is stopped, so the waits ask
    // again when something happened; logs how a job of the tunnel's ended
    // when it failed. Null where it must be asked (the waits then pause
    // between questions).
    void (*awaitChange)(const StopToken& stop, std::chrono::milliseconds timeout) = nullptr;
};

// The state as the table answers it: a failure when the service could not say.
Outcome StateOfService(const TunnelService& service, const StopToken& stop, TunnelState& state);

// Bounded waits, for the state the operations above asked for; each logs how
// long it took. True once the tunnel runs; false as soon as it has stopped
// or is gone, still does not run at the deadline, or the step is stopped
// (step_stop.h).
bool WaitForTunnelRunning(const TunnelService& service, const StopToken& stop);
// True once no service holds the tunnel; false, having logged so, when one
// still does at the deadline.
bool WaitForTunnelGone(const TunnelService& service, const StopToken& stop);

// Tests give the waits a clock of their own, so that a wait of seconds takes
// none; null restores the real clock and pause.
using TunnelWaitNow = std::chrono::steady_clock::time_point (*)();
using TunnelWaitPause = void (*)(std::chrono::milliseconds);
void SetTunnelWaitClock(TunnelWaitNow now, TunnelWaitPause pause);
// Tests shorten how long a question (5 s) and an operation (20 s) may run
// before the program is ended.
void SetTunnelProgramDeadlines(std::chrono::milliseconds query,
                               std::chrono::milliseconds operation);
// How long an operation may take before it is ended (20 s unless a test
// set it).
std::chrono::milliseconds TunnelOperationDeadline();
