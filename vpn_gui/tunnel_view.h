// Between the tunnel's worker and the window: the view the worker publishes
// (the flow calls PublishView; the window takes it) and whether the window
// still wants the watch. Safe from either thread.
#pragma once

#include "failure.h"

#include <cstdint>
#include <string>

// What the panel shows of the tunnel while connected: whether the server
// answers, and the traffic once it has. Empty text when not connected.
struct TunnelHealthView {
    std::string text;
    std::string traffic;
    bool warning = false;
};

// The worker's state as the window draws it.
struct TunnelView {
    bool known = false;  // the tunnel's state has been asked once
    bool connected = false;
    // Changes whenever `known` or `connected` does: a click carries the one
    // it was drawn against, and the worker refuses it when the state it
    // meant has changed since.
    uint64_t generation = 0;
    FailureCause failure = FailureCause::kNone;
    TunnelHealthView health;
    // How many requests the worker has finished.
    uint64_t finishedRequests = 0;
    // How many times the watch saw the tunnel end without a request, and
    // whether the last one left nothing of it ("gone") or only stopped it.
    uint64_t tunnelEnds = 0;
    bool lastEndGone = false;
    // Where the tunnel the client connected goes; empty when not connected
    // or when the tunnel was found running, its location unknown.
    std::string location;
};

// The worker: publishes `view` and wakes the window.
void PublishView(const TunnelView& view);
// The window: the view published since the last call, if any.
bool TakePublishedView(TunnelView& view);
// A new worker starts from `view`, which counts as taken.
void StartPublishing(const TunnelView& view);

// Whether the window is shown, so that the watch reads the statistics once
// a second rather than now and then; true until the window says otherwise.
bool TunnelWatchWanted();
void SetTunnelWatchWanted(bool wanted);
