// The connection flow: what a click on the round control or on "Force
// Disconnect" asks for, queued until the panel has shown it is under way,
// then run, and `connected` as the outcome. No window is needed: the panel
// only draws and queues.
#pragma once

#include "failure.h"

#include <chrono>
#include <cstdint>
#include <string>

// Queues the action of a click on the round control: a connection when the
// login ID is complete and no tunnel is up, a disconnection when connected.
// Does nothing while another action is pending or the control cannot act.
void QueueControlClick();
// Queues a disconnection, whatever the session believes.
void QueueForceDisconnect();

// True from the click until the action has run.
bool IsActionPending();
// What the status line says while an action is pending.
const char* PendingActionStatus();
// The panel calls this after it has drawn a frame showing the pending action.
void NotePendingActionShown();
// Runs the pending action once a frame has shown it; the frame loop calls it
// between frames. Does nothing otherwise.
void RunPendingAction();

// Why the last action failed: kNone after one that succeeded, once the next
// is queued, and once the watch has seen the tunnel's state change.
FailureCause LastFailure();

// What the panel shows of the tunnel while connected: whether the server
// answers, and the traffic once it has. Empty text when not connected.
struct TunnelHealthView {
    std::string text;
    std::string traffic;
    bool warning = false;
};
const TunnelHealthView& HealthView();

// Follows the tunnel between actions: when a second has passed since it last
// asked, asks the tunnel's state (and, while connected, its statistics) and
// brings `connected`, the health line and the log in line with them. Does
// nothing while an action is pending: the action owns the state. True when
// anything shown changed. `wallClock` is in seconds since the epoch, as
// WireGuard's handshake times are.
bool WatchTunnel(std::chrono::steady_clock::time_point now, int64_t wallClock);
// When the watch asks next: a second after it last asked; at once before it
// has ever asked.
std::chrono::steady_clock::time_point NextWatchDue();

// At start-up: where the tunnel's state can be asked without delay
// (TunnelStateIsQuick), asks it now, so that the first frame shows a tunnel
// left running as connected. Elsewhere the first watch, right after the
// first frame, finds out; until then the state is not known.
void CheckTunnelAtStart();
bool IsTunnelStateKnown();
