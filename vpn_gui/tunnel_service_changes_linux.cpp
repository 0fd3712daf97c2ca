// Changes of the tunnel: one at a time, in the order polkit allowed them.
// A change runs on a thread of its own, so the loop still answers
// questions and a Disconnect that stops a Connect under way. Its log lines
// go to its caller alone, as they come, and again with its answer.
#include "failure.h"
#include "debug_log.h"
#include "step_stop.h"
#include "tunnel_bus.h"
#include "tunnel_backend.h"
#include "tunnel_service_linux.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Kind { kConnect, kDisconnect };
enum class Phase { kAsking, kAllowed, kRunning };

struct Change {
    uint64_t id = 0;
    Kind kind = Kind::kConnect;
    Phase phase = Phase::kAsking;
    sd_bus_message* call = nullptr;
    std::string caller;
    TunnelConfig config;
    sd_bus_slot* polkit = nullptr;
    // Stopped by a Disconnect before it began: answered without running.
    bool stopBeforeStart = false;
    std::vector<std::string> lines;
    // Set by its thread.
    bool succeeded = false;
    bool stopped = false;
    FailureCause cause = FailureCause::kNone;
    std::thread thread;

    ~Change() {
        sd_bus_slot_unref(polkit);
        sd_bus_message_unref(call);
    }
};

sd_bus* serviceBus = nullptr;
int wakeFd = -1;
uint64_t lastId = 0;
// The change asked for or under way, and a Disconnect that waits for it.
std::unique_ptr<Change> current;
std::unique_ptr<Change> waiting;
bool closing = false;
void (*whenClosed)() = nullptr;

// Lines logged on any thread, waiting for the loop to send them.
std::mutex linesMutex;
std::deque<std::string> pendingLines;
bool changeFinished = false;

void Wake() {
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof(one)) < 0) {
        // Already readable: the loop wakes anyway.
    }
}

void QueueLine(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        pendingLines.push_back(line);
    }
    Wake();
}

// The lines so far belong to the change the loop knows as current.
void SendLines() {
    std::deque<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.swap(pendingLines);
    }
    for (const std::string& line : lines) {
        std::fprintf(stderr, "%s\n", line.c_str());
        if (!current) {
            continue;
        }
        current->lines.push_back(line);
        sd_bus_message* signal = nullptr;
        if (sd_bus_message_new_signal(serviceBus, &signal, kTunnelBusPath, kTunnelBusInterface,
                                      "Log") >= 0 &&
            sd_bus_message_set_destination(signal, current->caller.c_str()) >= 0 &&
            sd_bus_message_append(signal, "s", line.c_str()) >= 0) {
            sd_bus_send(serviceBus, signal, nullptr);
        }
        sd_bus_message_unref(signal);
    }
}

void ReplyDone(Change& change) {
    ReplyToChange(serviceBus, change.call, change.kind == Kind::kConnect, change.succeeded,
                  change.stopped, change.cause, change.lines);
}

void RunChange(Change* change) {
    BeginStep(change->id);
    const TunnelBackend& systemd = SystemdTunnelBackend();
    const StopToken stop = CurrentStopToken();
    const Outcome outcome = change->kind == Kind::kConnect ? systemd.connect(stop, change->config)
                                                           : systemd.disconnect(stop);
    change->succeeded = outcome.ok;
    change->cause = outcome.cause;
    change->stopped = StepWasStopped();
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        changeFinished = true;
    }
    Wake();
}

void StartNext();

// The current change has its answer: it goes, and the one waiting starts.
void FinishCurrent() {
    SendLines();
    ReplyDone(*current);
    current.reset();
    StartNext();
}

void Start(Change& change) {
    if (change.stopBeforeStart) {
        AppendDebug("Connection attempt stopped.");
        SendLines();
        change.stopped = true;
        FinishCurrent();
        return;
    }
    change.phase = Phase::kRunning;
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        changeFinished = false;
    }
    change.thread = std::thread(RunChange, &change);
}

void StartNext() {
    if (waiting && waiting->phase == Phase::kAllowed) {
        current = std::move(waiting);
        Start(*current);
    } else if (waiting && !current) {
        // Still asking polkit: it becomes the current change now.
        current = std::move(waiting);
    }
    if (!current && closing && whenClosed) {
        whenClosed();
    }
}

// A Disconnect allowed while a Connect is current: that attempt ends first.
void StopCurrentFor(const Change&) {
    if (!current || current->kind != Kind::kConnect) {
        return;
    }
    if (current->phase == Phase::kRunning) {
        RequestStepStop(current->id);
    } else {
        current->stopBeforeStart = true;
    }
}

int Begin(sd_bus_message* call, Kind kind, const TunnelConfig& config) {
    if (closing) {
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_NO_SERVER, "The service is ending.");
    }
    // A Disconnect may stop a Connect; anything else waits its turn by
    // being refused: the window says so and the user decides again.
    const bool stopsConnect =
        kind == Kind::kDisconnect && current && current->kind == Kind::kConnect && !waiting;
    if (current && !stopsConnect) {
        return ReplyError(call, kErrorBusy, "Another change of the tunnel is under way.");
    }
    auto change = std::make_unique<Change>();
    change->id = ++lastId;
    change->kind = kind;
    change->call = sd_bus_message_ref(call);
    change->caller = sd_bus_message_get_sender(call) ? sd_bus_message_get_sender(call) : "";
    change->config = config;
    const int r = AskPolkit(serviceBus, change->caller, change.get(), &change->polkit);
    if (r < 0) {
        return ReplyError(call, kErrorNotAuthorized,
                          "Not allowed to change the VPN tunnel: polkit could not be asked.");
    }
    (stopsConnect ? waiting : current) = std::move(change);
    return 1;
}

int OnWake(sd_event_source*, int fd, uint32_t, void*) {
    uint64_t count = 0;
    if (read(fd, &count, sizeof(count)) < 0) {
        // Nothing to read: another wake-up took it.
    }
    SendLines();
    bool finished = false;
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        finished = changeFinished;
        changeFinished = false;
    }
    if (finished && current && current->phase == Phase::kRunning) {
        current->thread.join();
        NoteServiceActivity();
        FinishCurrent();
    }
    return 0;
}

}  // namespace

void PolkitAnswered(void* context, bool allowed, const std::string& why) {
    Change* change = static_cast<Change*>(context);
    const bool isCurrent = current.get() == change;
    if (!allowed) {
        std::fprintf(stderr, "Refused a change for %s: %s\n", change->caller.c_str(), why.c_str());
        ReplyError(change->call, kErrorNotAuthorized,
                   "Not allowed to change the VPN tunnel: " + why);
        if (isCurrent) {
            current.reset();
            StartNext();
        } else {
            waiting.reset();
        }
        return;
    }
    change->phase = Phase::kAllowed;
    if (isCurrent) {
        Start(*change);
    } else {
        StopCurrentFor(*change);
        if (!current) {
            StartNext();
        }
    }
}

int StartChanges(sd_bus* bus, sd_event* event) {
    serviceBus = bus;
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        return -errno;
    }
    SetDebugLineListener(QueueLine);
    return sd_event_add_io(event, nullptr, wakeFd, EPOLLIN, OnWake, nullptr);
}

int BeginConnect(sd_bus_message* call, const TunnelConfig& config) {
    return Begin(call, Kind::kConnect, config);
}

int BeginDisconnect(sd_bus_message* call) {
    return Begin(call, Kind::kDisconnect, TunnelConfig());
}

bool ChangesBusy() {
    return current || waiting;
}

void StopChanges(void (*done)()) {
    closing = true;
    whenClosed = done;
    RequestStopForClosing();
    if (waiting) {
        ReplyError(waiting->call, kErrorStopped, "The tunnel service is ending.");
        waiting.reset();
    }
    if (current && current->phase != Phase::kRunning) {
        // Not begun: answered at once.
        ReplyError(current->call, kErrorStopped, "The tunnel service is ending.");
        current.reset();
    }
    if (!current) {
        done();
    }
}
