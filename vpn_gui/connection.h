// The connection flow. The window's thread queues what a click asks for and
// draws the tunnel's state as the worker last published it; one worker
// thread runs every action and the once-a-second watch, in the order asked,
// and owns the tunnel's state (`connected`). No window is needed: tests run
// the worker's steps directly or through the thread.
#pragma once

#include "failure.h"
#include "tunnel_backend.h"
#include "tunnel_view.h"

#include <chrono>
#include <cstdint>
#include <string>

enum class TunnelAction { kConnect, kDisconnect, kForceDisconnect };

// One click, with copies of what the worker needs from the window.
struct TunnelRequest {
    uint64_t id = 0;
    TunnelAction action = TunnelAction::kConnect;
    uint64_t drawnGeneration = 0;
    std::string loginId;
    std::string location;
};

// The flow's rule for a connection, which the panel shows and the worker
// applies: not connected and the login ID is exactly 16 bytes long.
bool IsReadyToConnect(bool isConnected, const char* id);

// ---- The window's thread ------------------------------------------------

// Starts the worker with the state known so far (CheckTunnelAtStart), which
// the window takes at once. Whatever the worker publishes later wakes the
// window's loop (WakeWindow).
void StartConnectionWorker();
// The window closes: the step under way is stopped and cleans up after
// itself, queued requests are dropped, and the worker ends. Returns once it
// has.
void StopConnectionWorker();
// The same without waiting: the step under way is told to stop at once,
// while the window still has things of its own to take down.
void BeginStoppingConnectionWorker();

// Queues the action of a click on the round control, decided on what the
// last drawn frame showed: a connection when the login ID is complete and no
// tunnel is up, a disconnection when connected. Does nothing while another
// action is pending or the control cannot act.
void QueueControlClick();
// Queues what the tray's "Connect" (`connect`) or "Disconnect" asks for,
// judged on the view its menu was drawn from (`drawnGeneration`): the
// worker refuses it, as a click, when the state has changed since. Does
// nothing while another action is pending, and "Connect" nothing without a
// complete login ID.
void QueueMenuAction(bool connect, uint64_t drawnGeneration);
// Queues a disconnection, whatever the session believes; during a
// connection, ends that attempt instead, which removes what it started.
void QueueForceDisconnect();
// True from the click until the worker has finished the action.
bool IsActionPending();
// Which action is pending (meaningful while IsActionPending); a connection
// that "Force Disconnect" is ending counts as a disconnection.
TunnelAction PendingAction();
// What the status line says while an action is pending.
const char* PendingActionStatus();
// "Force Disconnect" can act: nothing pending, or a connection it can end.
bool CanForceDisconnect();

// Takes what the worker published since the last call; true when anything
// the panel draws changed.
bool TakeTunnelView();
// The view the next frame draws.
const TunnelView& CurrentTunnelView();
// The frame loop calls this once a frame is on screen: clicks are judged on
// what that frame showed.
void NoteTunnelViewDrawn();
// The watch runs while active, minimised or not: the icon and the
// notices follow the tunnel too.
void SetTunnelWatchActive(bool active);
// Shown, the watch reads the statistics once a second; otherwise every
// 10 s. Shown again, it reads them at its next chance.
void SetWindowShown(bool shown);

// ---- The worker (tests call these directly) -----------------------------

// The backend every action and watch runs on, picked by main before the
// worker starts (CheckTunnelAtStart asks it first); the null backend until
// then.
void SetTunnelBackend(const TunnelBackend& backend);

// Runs one request: refused (one line in the log) when it was drawn against
// a state that has changed since; otherwise connects or disconnects and
// records why it failed.
void RunTunnelRequest(const TunnelRequest& request);
// The worker's state, as published to the window.
TunnelView WorkerTunnelView();
// Publishes it now (tunnel_view.h); the worker also publishes after every
// request and every watch that changed what is shown.
void PublishTunnelView();

// Why the last action failed: kNone after one that succeeded, once the next
// starts, and once the watch has seen the tunnel's state change.
FailureCause LastFailure();
const TunnelHealthView& HealthView();

// Follows the tunnel between actions: when a second has passed since it last
// asked, asks the tunnel's state (and, while connected, its statistics) and
// brings `connected`, the health line and the log in line with them. A
// question that cannot be answered keeps the last state known and is logged
// once. True when anything shown changed. `wallClock` is in seconds since
// the epoch, as WireGuard's handshake times are.
bool WatchTunnel(std::chrono::steady_clock::time_point now, int64_t wallClock);
// When the watch asks next: a second after it last asked; at once before it
// has ever asked or once told of a change; where the backend tells and no
// statistics are wanted, never (time_point::max).
std::chrono::steady_clock::time_point NextWatchDue();
// Asks again at the next chance, whenever it last asked.
void WatchSoon();
// Where the backend tells of changes (its tellChanges): starts telling, with
// `changed` run on the backend's thread, and true; the watch then asks the
// state only once told (NoteTunnelChanged), and the statistics once a
// second while connected and shown. False where it must ask.
bool StartTellingChanges(void (*changed)());
void StopTellingChanges();
// True from a start that tells until it is stopped.
bool IsToldOfChanges();
// The backend told that the tunnel may have changed: any thread.
void NoteTunnelChanged();

// At start-up: where the tunnel's state can be asked without delay
// (the backend's stateIsQuick), asks it now, so that the first frame shows a tunnel
// left running as connected. Elsewhere the first watch, right after the
// first frame, finds out; until then the state is not known.
void CheckTunnelAtStart();
bool IsTunnelStateKnown();
