/*
 * Carries the calls to the tunnel service over one shared bus connection and merges a change's log
 * lines from two sources, its signals and its answer. A change joins `changes` once sent; OnLog,
 * run by sd_bus_process inside AwaitTunnelCall, logs or holds its lines, and FinishChangeLines
 * logs what remains. Signals count only after NoteServiceOwner has recorded a sender, so an
 * answered question has to come before a change. The connection, the owner and the list have no
 * lock, which ties all of this to one thread.
 */
#include "tunnel_bus_calls_linux.h"

#include "debug_log.h"
#include "tunnel_bus.h"

#include <cstring>

namespace {

// How often a wait looks whether the step was stopped.
constexpr uint64_t kStopLookMicroseconds = 100ULL * 1000;

sd_bus* bus = nullptr;
std::string serviceOwner;
// The changes on their way, whose lines signals may bring.
std::vector<ChangeLines*> changes;

// With signals 0, 1 and 3, the first two are logged at once and `next` stays 2, while 3 sets `gap`
// and is held. A late 2 is held as well, because `gap` never clears: order is then settled by the
// answer.
int OnLog(sd_bus_message* signal, void*, sd_bus_error*) {
    const char* sender = sd_bus_message_get_sender(signal);
    uint64_t change = 0;
    uint32_t sequence = 0;
    const char* line = nullptr;
    if (!sender || serviceOwner != sender ||
        sd_bus_message_read(signal, "tus", &change, &sequence, &line) < 0 || !line) {
        return 0;
    }
    for (ChangeLines* lines : changes) {
        if (lines->change != change || sequence < lines->next) {
            continue;
        }
        if (!lines->gap && sequence == lines->next) {
            AppendDebug(line);
            ++lines->next;
        } else {
            lines->gap = true;
            lines->held.emplace(sequence, line);
        }
    }
    return 0;
}

void Untake(ChangeLines* lines) {
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (*it == lines) {
            changes.erase(it);
            return;
        }
    }
}

// The reply is only borrowed during the callback, so a reference is taken, which ~PendingCall
// releases. `userdata` is the PendingCall itself, which must stay at its address while the call is
// on its way.
int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    static_cast<PendingCall*>(userdata)->reply = sd_bus_message_ref(reply);
    return 0;
}

}  // namespace

sd_bus* TunnelBus(std::string& why) {
    if (bus && sd_bus_is_open(bus) > 0) {
        return bus;
    }
    bus = sd_bus_flush_close_unref(bus);
    int r = sd_bus_open_system(&bus);
    if (r >= 0) {
        r = sd_bus_match_signal(bus, nullptr, nullptr, kTunnelBusPath, kTunnelBusInterface, "Log",
                                OnLog, nullptr);
    }
    if (r < 0) {
        why = std::string("the system bus cannot be reached (") + std::strerror(-r) + ")";
        bus = sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

void DropTunnelBus() {
    bus = sd_bus_flush_close_unref(bus);
}

PendingCall::~PendingCall() {
    if (lines) {
        // No answer came: what signals brought is all there is.
        for (const auto& held : lines->held) {
            AppendDebug(held.second);
        }
        Untake(lines);
        delete lines;
    }
    // Releasing the slot cancels a call that is still unanswered, so OnReply cannot run later on a
    // destroyed object.
    sd_bus_slot_unref(slot);
    sd_bus_message_unref(reply);
}

namespace {

int Send(sd_bus* b, PendingCall& pending, uint64_t deadlineMicroseconds, const char* method,
         const std::string& tunnel, const char* const values[4], bool change) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(b, &call, kTunnelBusName, kTunnelBusPath,
                                           kTunnelBusInterface, method);
    if (r >= 0) {
        r = values ? sd_bus_message_append(call, "sssss", tunnel.c_str(), values[0], values[1],
                                           values[2], values[3])
                   : sd_bus_message_append(call, "s", tunnel.c_str());
    }
    if (r >= 0 && change) {
        // Only a change may have polkit ask the person, never a question.
        r = sd_bus_message_set_allow_interactive_authorization(call, 1);
    }
    if (r >= 0) {
        r = sd_bus_call_async(b, &pending.slot, call, OnReply, &pending, deadlineMicroseconds);
    }
    uint64_t cookie = 0;
    // The serial exists only once the call is sent. Registering afterwards loses no line, since
    // signals are dispatched only by a later sd_bus_process.
    if (r >= 0 && change && sd_bus_message_get_cookie(call, &cookie) >= 0) {
        // The service names the change's lines by this call's serial.
        pending.lines = new ChangeLines;
        pending.lines->change = cookie;
        changes.push_back(pending.lines);
    }
    sd_bus_message_unref(call);
    return r;
}

}  // namespace

int SendTunnelCall(sd_bus* b, PendingCall& pending, uint64_t deadlineMicroseconds,
                   const char* method, const std::string& tunnel, const char* const values[4]) {
    return Send(b, pending, deadlineMicroseconds, method, tunnel, values, false);
}

int SendTunnelChange(sd_bus* b, PendingCall& pending, uint64_t deadlineMicroseconds,
                     const char* method, const std::string& tunnel, const char* const values[4]) {
    return Send(b, pending, deadlineMicroseconds, method, tunnel, values, true);
}

bool AwaitTunnelCall(sd_bus* b, PendingCall& pending, const StopToken& stop,
                     const std::function<void()>& onStop) {
    bool stopSeen = false;
    // A stop does not end this wait; only a reply or a broken connection does. A reply that came
    // during an earlier wait returns at once.
    while (!pending.reply) {
        const int r = sd_bus_process(b, nullptr);
        if (r < 0) {
            return false;
        }
        if (r > 0) {
            // Everything already queued is handled before the wait may sleep.
            continue;
        }
        if (!stopSeen && onStop && stop.Requested()) {
            stopSeen = true;
            onStop();
        }
        if (sd_bus_wait(b, kStopLookMicroseconds) < 0) {
            return false;
        }
    }
    return true;
}

bool IsServiceError(const sd_bus_error* error) {
    return !ServiceErrorReason(error).empty();
}

std::string ServiceErrorReason(const sd_bus_error* error) {
    return error ? TunnelErrorReason(error->name) : "";
}

void NoteServiceOwner(sd_bus_message* reply) {
    if (const char* sender = sd_bus_message_get_sender(reply)) {
        serviceOwner = sender;
    }
}

void FinishChangeLines(PendingCall& pending, const std::vector<std::string>& lines) {
    ChangeLines* taken = pending.lines;
    const uint32_t from = taken ? taken->next : 0;
    for (size_t i = from; i < lines.size(); ++i) {
        AppendDebug(lines[i]);
    }
    if (taken) {
        // Lines the answer lacks, should any be, still count.
        for (auto it = taken->held.lower_bound(static_cast<uint32_t>(lines.size()));
             it != taken->held.end(); ++it) {
            AppendDebug(it->second);
        }
        Untake(taken);
        delete taken;
        // Cleared so that ~PendingCall neither logs the held lines again nor deletes them twice.
        pending.lines = nullptr;
    }
}
