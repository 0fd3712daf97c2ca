#include "tunnel_bus_calls_linux.h"

#include "debug_log.h"
#include "tunnel_bus.h"

#include <cstring>

namespace {

// How often a wait looks whether the step was stopped.
constexpr uint64_t kStopLookMicroseconds = 100ULL * 1000;

sd_bus* bus = nullptr;
std::string serviceOwner;
size_t linesReceived = 0;

int OnLog(sd_bus_message* signal, void*, sd_bus_error*) {
    const char* sender = sd_bus_message_get_sender(signal);
    const char* line = nullptr;
    if (!sender || serviceOwner != sender || sd_bus_message_read(signal, "s", &line) < 0 || !line) {
        return 0;
    }
    AppendDebug(line);
    ++linesReceived;
    return 0;
}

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
    sd_bus_slot_unref(slot);
    sd_bus_message_unref(reply);
}

int SendTunnelCall(sd_bus* b, PendingCall& pending, uint64_t deadlineMicroseconds,
                   const char* method, const std::string& tunnel, const char* const values[4]) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(b, &call, kTunnelBusName, kTunnelBusPath,
                                           kTunnelBusInterface, method);
    if (r >= 0) {
        r = values ? sd_bus_message_append(call, "sssss", tunnel.c_str(), values[0], values[1],
                                           values[2], values[3])
                   : sd_bus_message_append(call, "s", tunnel.c_str());
    }
    if (r >= 0) {
        r = sd_bus_call_async(b, &pending.slot, call, OnReply, &pending, deadlineMicroseconds);
    }
    sd_bus_message_unref(call);
    return r;
}

bool AwaitTunnelCall(sd_bus* b, PendingCall& pending, const StopToken& stop,
                     const std::function<void()>& onStop) {
    bool stopSeen = false;
    while (!pending.reply) {
        const int r = sd_bus_process(b, nullptr);
        if (r < 0) {
            return false;
        }
        if (r > 0) {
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

size_t TakeLinesReceived() {
    const size_t count = linesReceived;
    linesReceived = 0;
    return count;
}
