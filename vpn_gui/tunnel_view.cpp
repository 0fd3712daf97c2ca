/*
 * Hands the newest view from one thread to another through a single slot under a mutex. Publishing
 * again before the slot is read replaces the view, so intermediate ones can be missed.
 */
#include "tunnel_view.h"

#include "debug_log.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex viewMutex;
TunnelView published;
bool publishedNew = false;
// Read by a watch round under way, without a lock.
std::atomic<bool> watchWanted{true};

}  // namespace

void PublishView(const TunnelView& view) {
    {
        std::lock_guard<std::mutex> lock(viewMutex);
        published = view;
        publishedNew = true;
    }
    // Called once the lock is released, so a window that wakes at once need not wait for it.
    WakeWindow();
}

bool TakePublishedView(TunnelView& view) {
    std::lock_guard<std::mutex> lock(viewMutex);
    if (!publishedNew) {
        return false;
    }
    publishedNew = false;
    view = published;
    return true;
}

void StartPublishing(const TunnelView& view) {
    std::lock_guard<std::mutex> lock(viewMutex);
    published = view;
    publishedNew = false;
}

bool TunnelWatchWanted() {
    return watchWanted.load();
}

void SetTunnelWatchWanted(bool wanted) {
    watchWanted = wanted;
}
