// The tunnel as the connection flow sees it: one table of operations, filled
// by one backend per platform. main picks the backend and hands it to the
// worker; nothing above this header knows which one runs or how it works.
#pragma once

#include "failure.h"
#include "step_stop.h"
#include "tunnel_config.h"
#include "tunnel_health.h"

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

// Each operation ends early once `stop` is requested and says how it ended.
struct TunnelBackend {
    // True when asking the state costs no perceptible time (a call into the
    // system, no program started), so it may be asked before the first frame.
    bool stateIsQuick = false;
    // Logs nothing. Fails with the state kUnknown; the cause, when there is
    // one, is a tunnel service that cannot be reached (Linux window).
    Outcome (*state)(const StopToken& stop, TunnelState& state) = nullptr;
    // The peer's latest handshake and transfer counters, asked without
    // anything that could show the private key. Logs nothing. When the tool
    // that reads them is missing, `missingTool` says where it was looked for.
    Outcome (*statistics)(const StopToken& stop, PeerStatistics& statistics,
                          std::string& missingTool) = nullptr;
    // Succeeds once the tunnel runs from `config`; logs each step.
    Outcome (*connect)(const StopToken& stop, const TunnelConfig& config) = nullptr;
    // Succeeds once no tunnel is left; logs each step.
    Outcome (*disconnect)(const StopToken& stop) = nullptr;
    // Where the platform tells of changes (Linux: systemd and the kernel):
    // starts telling, `changed` running on a thread of the backend's own
    // whenever the state may have changed, and returns true; null stops it.
    // Null where the state must be asked (once a second while shown).
    bool (*tellChanges)(void (*changed)()) = nullptr;
    // True where each statistics read starts a program (Windows: wg.exe),
    // so that a minimised window reads them rarely.
    bool statisticsStartAProgram = false;
};

#ifdef _WIN32
// The service manager and WireGuard for Windows (tunnel_windows.cpp).
const TunnelBackend& WindowsTunnelBackend();
#else
// systemd's wg-quick@ unit, run by the root tunnel service (tunnel_linux.cpp).
const TunnelBackend& SystemdTunnelBackend();
// The Linux window: calls to that service on the system bus
// (tunnel_bus_client_linux.cpp).
const TunnelBackend& BusTunnelBackend();
#endif
// An in-process tunnel with scripted states (tunnel_null.h), any build's;
// the told one tells of every change of its states, as systemd does.
const TunnelBackend& NullTunnelBackend();
const TunnelBackend& NullToldTunnelBackend();
