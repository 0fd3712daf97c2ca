// The window's connection to the system bus, for the tunnel service's calls
// (Linux). The worker thread alone uses it.
#pragma once

#include "step_stop.h"

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Opened at first use, with the service's log lines subscribed; null, with
// `why`, when the bus cannot be reached.
sd_bus* TunnelBus(std::string& why);
// The connection broke: the next call opens a new one.
void DropTunnelBus();

// A change's log lines as its Log signals bring them: logged in order
// while no signal is missing; after a gap, held until the answer fills it.
struct ChangeLines {
    uint64_t change = 0;
    uint32_t next = 0;
    bool gap = false;
    std::map<uint32_t, std::string> held;
};

// One call on its way: its reply, an error reply, or one sd-bus makes up
// at its deadline or when the connection breaks.
struct PendingCall {
    sd_bus_slot* slot = nullptr;
    sd_bus_message* reply = nullptr;
    // A change's: its lines so far.
    ChangeLines* lines = nullptr;
    PendingCall() = default;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall();
};

// Sends `method` for `tunnel`, with the four tunnel values when given.
int SendTunnelCall(sd_bus* bus, PendingCall& pending, uint64_t deadlineMicroseconds,
                   const char* method, const std::string& tunnel,
                   const char* const values[4] = nullptr);
// Sends a change: polkit may ask the person first, and its log lines are
// taken for `pending` until it has its answer.
int SendTunnelChange(sd_bus* bus, PendingCall& pending, uint64_t deadlineMicroseconds,
                     const char* method, const std::string& tunnel,
                     const char* const values[4] = nullptr);
// Runs the bus until `pending` has its reply, handling the log lines that
// come meanwhile; `onStop` runs once when `stop` is requested meanwhile.
// False when the connection broke.
bool AwaitTunnelCall(sd_bus* bus, PendingCall& pending, const StopToken& stop,
                     const std::function<void()>& onStop = nullptr);

// An error of the service's own (a refusal or a failed change), and its
// name without the prefix.
bool IsServiceError(const sd_bus_error* error);
std::string ServiceErrorReason(const sd_bus_error* error);

// Log lines are taken from the service's own unique name, as its latest
// answer gave it: nobody else on the bus can write into the window's log.
void NoteServiceOwner(sd_bus_message* reply);
// The change's answer has its `lines`, all of them: those no signal logged
// (missing or held) are logged now, in order.
void FinishChangeLines(PendingCall& pending, const std::vector<std::string>& lines);
