// The tunnel service, in terms of the tunnel alone: its state and the
// operations that change it. One file per platform implements them (Windows:
// the service manager and WireGuard for Windows; Linux: systemd's wg-quick@
// unit and the tunnel's interface); tests have an in-process fake. Nothing
// above this header knows how a platform does them.
#pragma once

#include "failure.h"
#include "tunnel_health.h"

#include <chrono>
#include <string>

// The tunnel's one name: its configuration file, its service and its
// interface are all named after it.
extern const std::string TUNNEL_NAME;
extern const std::string CONFIG_DIR;
extern const std::string CONFIG_PATH;

enum class TunnelState {
    kAbsent,             // no service holds the tunnel
    kStopped,            // installed, but not running
    kStarting,           // on its way up
    kRunning,            // the service runs and the tunnel's interface exists
    kStopping,           // on its way down
    kMarkedForDeletion,  // removed, and gone once it has stopped (Windows)
    kUnknown,            // the platform could not say
};

// The tunnel's service as the platform names it, for the log.
std::string TunnelServiceName();

// Empty when the programs that bring the tunnel up (`connecting`) or remove
// it are installed; otherwise the line to log, with `cause` saying which one
// is missing, and nothing may run.
std::string TunnelManagerMissingMessage(bool connecting, FailureCause& cause);

// Asks the platform directly (no command interpreter); logs nothing. When
// the answer is kUnknown, `unknownBecause` (if given) may say why: a tunnel
// service that cannot be reached (Linux window).
TunnelState QueryTunnelState(FailureCause* unknownBecause = nullptr);
// True when that question costs no perceptible time (a call into the
// system, no program started), so it may be asked before the first frame.
bool TunnelStateIsQuick();

// Each logs what it runs ("Running: ..." and a failed exit status) and
// returns true when that succeeded; the service may still be on its way.
bool InstallTunnel();  // a new service for CONFIG_PATH, started
bool StartTunnel();    // an installed service that does not run
bool RestartTunnel();  // a running service, so that it reads CONFIG_PATH again
bool RemoveTunnel();   // stopped and removed
// Once a tunnel is gone: a service left marked as failed (Linux: a unit
// whose start failed or was ended stays "failed", and the system says it is
// degraded, until reset) is cleared of that mark. Logs what it runs.
void ForgetFailedTunnel();

// The peer's latest handshake and transfer counters, from WireGuard's wg
// tool by its full path: only "show NAME latest-handshakes" and "show NAME
// transfer", nothing that could show the private key. Logs nothing.
enum class StatisticsResult { kOk, kToolMissing, kFailed };
StatisticsResult QueryTunnelStatistics(PeerStatistics& statistics);
// Where the platform looks for that tool, for the log.
std::string StatisticsToolPath();

// Bounded waits, for the state the operations above asked for; each logs how
// long it took. True once the tunnel runs; false as soon as it has stopped
// or is gone, still does not run at the deadline, or the step is stopped
// (step_stop.h).
bool WaitForTunnelRunning();
// True once no service holds the tunnel; false, having logged so, when one
// still does at the deadline.
bool WaitForTunnelGone();

// Tests give the waits a clock of their own, so that a wait of seconds takes
// none; null restores the real clock and pause.
using TunnelWaitNow = std::chrono::steady_clock::time_point (*)();
using TunnelWaitPause = void (*)(std::chrono::milliseconds);
void SetTunnelWaitClock(TunnelWaitNow now, TunnelWaitPause pause);
// Tests shorten how long a question (5 s) and an operation (20 s) may run
// before the program is ended.
void SetTunnelProgramDeadlines(std::chrono::milliseconds query,
                               std::chrono::milliseconds operation);
