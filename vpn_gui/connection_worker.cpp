// The worker thread and the queue of requests between it and the window;
// the view goes back through tunnel_view.h. The window's side never waits
// for a program, a transfer or the tunnel.
#include "connection.h"

#include "session.h"
#include "step_stop.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Shared with the worker, under `queueMutex`.
std::mutex queueMutex;
std::condition_variable queueChanged;
std::deque<TunnelRequest> requests;
bool stopping = false;
bool watchActive = false;
std::thread worker;

// The window's own.
TunnelView current;
TunnelView drawn;
uint64_t submittedRequests = 0;
TunnelAction pendingAction = TunnelAction::kConnect;
const char* pendingStatus = "";
bool stopAsked = false;

bool SameForThePanel(const TunnelView& a, const TunnelView& b) {
    return a.known == b.known && a.connected == b.connected && a.generation == b.generation &&
           a.failure == b.failure && a.health.text == b.health.text &&
           a.health.traffic == b.health.traffic && a.health.warning == b.health.warning &&
           a.finishedRequests == b.finishedRequests;
}

// The worker: requests in the order asked; between them, the watch, as
// often as NextWatchDue says (less often while the window is not shown).
void WorkerLoop() {
    std::unique_lock<std::mutex> lock(queueMutex);
    while (!stopping) {
        if (!requests.empty()) {
            const TunnelRequest request = requests.front();
            requests.pop_front();
            lock.unlock();
            RunTunnelRequest(request);
            PublishTunnelView();
            lock.lock();
            continue;
        }
        // Told of changes, the watch follows them even when not active.
        const bool watching = watchActive || IsToldOfChanges();
        const Clock::time_point due = NextWatchDue();
        if (watching && Clock::now() >= due) {
            lock.unlock();
            // Published even when nothing changed while the window is shown:
            // its loop then goes round once a second while it watches,
            // drawing nothing new. Minimised, only a change wakes it.
            const bool changed =
                WatchTunnel(Clock::now(), static_cast<int64_t>(std::time(nullptr)));
            if (changed || TunnelWatchWanted()) {
                PublishTunnelView();
            }
            lock.lock();
            continue;
        }
        if (watching && due != Clock::time_point::max()) {
            queueChanged.wait_until(lock, due);
        } else {
            queueChanged.wait(lock);
        }
    }
}

// The backend's thread: the worker asks at its next chance.
void OnTunnelChanged() {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        NoteTunnelChanged();
    }
    queueChanged.notify_all();
}

void Submit(TunnelAction action, const char* status, uint64_t drawnGeneration) {
    TunnelRequest request;
    request.id = ++submittedRequests;
    request.action = action;
    request.drawnGeneration = drawnGeneration;
    request.loginId = loginId;
    request.location = locations[selectedLocation];
    pendingAction = action;
    pendingStatus = status;
    stopAsked = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        requests.push_back(std::move(request));
    }
    queueChanged.notify_all();
}

}  // namespace

void StartConnectionWorker() {
    ResetStepStop();
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopping = false;
        requests.clear();
    }
    current = WorkerTunnelView();
    StartPublishing(current);
    drawn = current;
    submittedRequests = current.finishedRequests;
    StartTellingChanges(OnTunnelChanged);
    worker = std::thread(WorkerLoop);
}

void BeginStoppingConnectionWorker() {
    if (!worker.joinable()) {
        return;
    }
    RequestStopForClosing();
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopping = true;
        requests.clear();
    }
    queueChanged.notify_all();
}

void StopConnectionWorker() {
    if (!worker.joinable()) {
        return;
    }
    BeginStoppingConnectionWorker();
    worker.join();
    StopTellingChanges();
}

void QueueControlClick() {
    if (IsActionPending() || !drawn.known) {
        return;
    }
    if (IsReadyToConnect(drawn.connected, loginId)) {
        Submit(TunnelAction::kConnect, "Connecting...", drawn.generation);
    } else if (drawn.connected) {
        Submit(TunnelAction::kDisconnect, "Disconnecting...", drawn.generation);
    }
}

void QueueMenuAction(bool connect, uint64_t drawnGeneration) {
    if (IsActionPending()) {
        return;
    }
    // The worker refuses it, with the panel's line, when the state the menu
    // was drawn from has changed since.
    if (connect && IsReadyToConnect(false, loginId)) {
        Submit(TunnelAction::kConnect, "Connecting...", drawnGeneration);
    } else if (!connect) {
        Submit(TunnelAction::kDisconnect, "Disconnecting...", drawnGeneration);
    }
}

void QueueForceDisconnect() {
    if (!IsActionPending()) {
        Submit(TunnelAction::kForceDisconnect, "Disconnecting...", drawn.generation);
    } else if (CanForceDisconnect()) {
        stopAsked = true;
        pendingStatus = "Disconnecting...";
        RequestStepStop(submittedRequests);
    }
}

bool IsActionPending() {
    // Compares with the view the window has taken, not the worker's live count. A refused request
    // counts as finished too, so it cannot stay pending.
    return current.finishedRequests < submittedRequests;
}

TunnelAction PendingAction() {
    // A connection "Force Disconnect" is ending is on its way down.
    return stopAsked ? TunnelAction::kForceDisconnect : pendingAction;
}

const char* PendingActionStatus() {
    return pendingStatus;
}

bool CanForceDisconnect() {
    return !IsActionPending() || (pendingAction == TunnelAction::kConnect && !stopAsked);
}

bool TakeTunnelView() {
    TunnelView published;
    if (!TakePublishedView(published)) {
        return false;
    }
    const bool changed = !SameForThePanel(current, published);
    current = published;
    return changed;
}

const TunnelView& CurrentTunnelView() {
    return current;
}

void NoteTunnelViewDrawn() {
    drawn = current;
}

void SetTunnelWatchActive(bool active) {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (watchActive == active) {
            return;
        }
        watchActive = active;
    }
    queueChanged.notify_all();
}

void SetWindowShown(bool shown) {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (TunnelWatchWanted() == shown) {
            return;
        }
        SetTunnelWatchWanted(shown);
    }
    queueChanged.notify_all();
}
