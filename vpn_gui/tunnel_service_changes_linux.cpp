// Changes of the tunnel: one at a time, in the order polkit allowed them.
// A change holds nothing while polkit is asked: a caller whose question
// hangs (an agent that never answers) makes nobody else wait. A change runs
// on a thread of its own, so the loop still answers questions and a
// Disconnect that stops a Connect under way. Its log lines go to its caller
// alone, numbered, as they come, and again with its answer.
#include "failure.h"
#include "debug_log.h"
#include "step_stop.h"
#include "test_settings.h"
#include "tunnel_bus.h"
#include "tunnel_backend.h"
#include "tunnel_service_linux.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Kind { kConnect, kDisconnect };

// An account's questions with polkit at a time, over all its connections.
constexpr size_t kQuestionsPerAccount = 4;

struct Change {
    uint64_t id = 0;
    Kind kind = Kind::kConnect;
    sd_bus_message* call = nullptr;
    HeldCaller caller;
    TunnelConfig config;
    // Set while polkit is asked.
    PolkitQuestion* question = nullptr;
    std::vector<std::string> lines;
    // Set by its thread.
    bool succeeded = false;
    bool stopped = false;
    FailureCause cause = FailureCause::kNone;
    std::thread thread;

    ~Change() {
        DropPolkitQuestion(question);
        ReleaseCall(caller);
        sd_bus_message_unref(call);
    }
};

sd_bus* serviceBus = nullptr;
int wakeFd = -1;
uint64_t lastId = 0;
// Changes polkit is asked about; the one under way, and a Disconnect that
// waits for it to stop.
std::list<std::unique_ptr<Change>> asking;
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
        const uint32_t sequence = static_cast<uint32_t>(current->lines.size());
        current->lines.push_back(line);
        // The caller knows its change by its call's serial.
        uint64_t change = 0;
        sd_bus_message_get_cookie(current->call, &change);
        sd_bus_message* signal = nullptr;
        if (TestLogLineDropped(sequence)) {
            continue;
        }
        if (sd_bus_message_new_signal(serviceBus, &signal, kTunnelBusPath, kTunnelBusInterface,
                                      "Log") >= 0 &&
            sd_bus_message_set_destination(signal, current->caller.name.c_str()) >= 0 &&
            sd_bus_message_append(signal, "tus", change, sequence, line.c_str()) >= 0) {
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
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        changeFinished = false;
    }
    change.thread = std::thread(RunChange, &change);
}

void StartNext() {
    if (waiting && !current) {
        current = std::move(waiting);
        Start(*current);
    }
    if (!current && closing && whenClosed) {
        whenClosed();
    }
}

// polkit allowed it: only now does it take the tunnel, or wait for the
// Connect it stops, or find another change under way.
void Reserve(std::unique_ptr<Change> change) {
    if (closing) {
        ReplyError(change->call, kErrorStopped, "The tunnel service is ending.");
    } else if (!current) {
        current = std::move(change);
        Start(*current);
    } else if (change->kind == Kind::kDisconnect && current->kind == Kind::kConnect && !waiting) {
        waiting = std::move(change);
        RequestStepStop(current->id);
    } else {
        ReplyError(change->call, kErrorBusy, "Another change of the tunnel is under way.");
    }
}

void OnVerdict(void* context, PolkitVerdict verdict, const std::string& why) {
    auto it = asking.begin();
    while (it != asking.end() && it->get() != context) {
        ++it;
    }
    if (it == asking.end()) {
        return;
    }
    std::unique_ptr<Change> change = std::move(*it);
    asking.erase(it);
    change->question = nullptr;
    NoteServiceActivity();
    switch (verdict) {
        case PolkitVerdict::kAllowed:
            Reserve(std::move(change));
            break;
        case PolkitVerdict::kCallerGone:
            // Nobody to answer.
            break;
        case PolkitVerdict::kRefused:
        case PolkitVerdict::kTimedOut:
            std::fprintf(stderr, "Refused a change for %s: %s\n", change->caller.name.c_str(),
                         why.c_str());
            ReplyError(change->call, kErrorNotAuthorized,
                       "Not allowed to change the VPN tunnel: " + why);
            break;
    }
}

std::list<std::unique_ptr<Change>>::iterator AskedBy(const char* sender) {
    auto it = asking.begin();
    while (it != asking.end() && (*it)->caller.name != (sender ? sender : "")) {
        ++it;
    }
    return it;
}

size_t AskedByAccount(uid_t uid) {
    size_t count = 0;
    for (const auto& change : asking) {
        count += change->caller.uid == uid ? 1 : 0;
    }
    return count;
}

int Begin(sd_bus_message* call, Kind kind, const TunnelConfig& config) {
    if (closing) {
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_NO_SERVER, "The service is ending.");
    }
    // One question per caller: a second is refused, but a Disconnect takes
    // back the caller's own Connect still asked ("Force Disconnect").
    auto own = AskedBy(sd_bus_message_get_sender(call));
    const bool takesBack =
        own != asking.end() && kind == Kind::kDisconnect && (*own)->kind == Kind::kConnect;
    if (own != asking.end() && !takesBack) {
        return ReplyError(call, kErrorAuthorizationPending,
                          "An earlier change of this caller still waits for polkit.");
    }
    auto change = std::make_unique<Change>();
    std::string refused;
    if (!HoldCall(call, change->caller, refused)) {
        return ReplyError(call, refused, RefusalMessage(refused));
    }
    change->call = sd_bus_message_ref(call);
    if (takesBack) {
        ReplyError((*own)->call, kErrorStopped, "Connection attempt stopped.");
        asking.erase(own);
    } else if (AskedByAccount(change->caller.uid) >= kQuestionsPerAccount) {
        return ReplyError(call, kErrorAuthorizationPending,
                          "Earlier changes of this account still wait for polkit.");
    }
    change->id = ++lastId;
    change->kind = kind;
    change->config = config;
    change->question = AskPolkit(serviceBus, change->caller.name, kTunnelChangeAction,
                                 sd_bus_message_get_allow_interactive_authorization(call) > 0,
                                 OnVerdict, change.get());
    if (!change->question) {
        return ReplyError(call, kErrorNotAuthorized,
                          "Not allowed to change the VPN tunnel: polkit could not be asked.");
    }
    asking.push_back(std::move(change));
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
    if (finished && current) {
        current->thread.join();
        NoteServiceActivity();
        FinishCurrent();
    }
    return 0;
}

}  // namespace

int StartChanges(sd_bus* bus, sd_event* event) {
    serviceBus = bus;
    StartStatistics(bus);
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
    // Statistics asked of polkit wait too.
    return current || waiting || !asking.empty() || AnyCallHeld();
}

void StopChanges(void (*done)()) {
    closing = true;
    whenClosed = done;
    RequestStopForClosing();
    for (const auto& change : asking) {
        ReplyError(change->call, kErrorStopped, "The tunnel service is ending.");
    }
    asking.clear();
    if (waiting) {
        ReplyError(waiting->call, kErrorStopped, "The tunnel service is ending.");
        waiting.reset();
    }
    if (!current) {
        done();
    }
}
