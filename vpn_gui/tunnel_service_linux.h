// The tunnel service's parts, all on its one bus loop but for the change
// under way, which runs on a thread of its own: the loop (main), the calls
// on the interface, and the changes with their polkit checks.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "failure.h"
#include "tunnel_backend.h"
#include "tunnel_config.h"

#include <sys/types.h>

#include <string>
#include <vector>

// ---- The loop (tunnel_service_main_linux.cpp) ---------------------------------------------------

// Changes and statistics count as activity: the service exits once idle.
void NoteServiceActivity();

// ---- The interface (tunnel_service_calls_linux.cpp) ---------------------------------------------

// Publishes the object and its interface.
int AddTunnelObject(sd_bus* bus);

// ---- What it knows (tunnel_service_state_linux.cpp) ---------------------------------------------

// Follows the tunnel's unit from systemd's signals, read once now.
int WatchTunnelState(sd_bus* bus);
// The tunnel's state as systemd last told it: kUnknown when systemd could
// not be read.
TunnelState KnownTunnelState();
// The peer's figures, read in-process at most about once a second.
Outcome KnownTunnelStatistics(PeerStatistics& statistics, std::string& missingTool);

// ---- polkit (tunnel_service_polkit_linux.cpp) ---------------------------------------------------

enum class PolkitVerdict { kAllowed, kRefused, kTimedOut, kCallerGone };
struct PolkitQuestion;
using PolkitAnswered = void (*)(void* context, PolkitVerdict verdict, const std::string& why);

// Asks whether `caller` (a unique bus name) may do `action`, letting polkit
// ask the person first when `interactive`. The answer comes once to
// `answered` with `context`, and the question is gone by then; null when it
// could not be asked.
PolkitQuestion* AskPolkit(sd_bus* bus, const std::string& caller, const char* action,
                          bool interactive, PolkitAnswered answered, void* context);
// polkit is told to cancel the question; no answer comes.
void DropPolkitQuestion(PolkitQuestion* question);

// ---- Calls held per caller (tunnel_service_limits_linux.cpp) ------------------------------------

// A caller's calls that wait on polkit or on a change are few: counted by
// bus name and by account.
struct HeldCaller {
    std::string name;
    uid_t uid = 0;
    bool held = false;
};
// Takes one more held call for `call`'s sender, or says which error
// refuses it (a reason of tunnel_bus.h).
bool HoldCall(sd_bus_message* call, HeldCaller& caller, std::string& refused);
// Gives a held call back; nothing for one never held.
void ReleaseCall(const HeldCaller& caller);
// What a refusal of HoldCall says.
std::string RefusalMessage(const std::string& refused);
bool AnyCallHeld();

// ---- Statistics (tunnel_service_statistics_linux.cpp) -------------------------------------------

// Set up with the changes (StartChanges).
void StartStatistics(sd_bus* bus);
// A GetStatistics call whose tunnel was checked: answered now or once
// polkit has said. Replies itself.
int AnswerStatistics(sd_bus_message* call);

// ---- Answers (tunnel_service_replies_linux.cpp) -------------------------------------------------

// Fails `call` with the bus error named by `reason` (tunnel_bus.h), saying `message`.
int ReplyError(sd_bus_message* call, const std::string& reason, const std::string& message);
// Answers a change's `call`: its log `lines` when it `succeeded`; otherwise
// the error of its `cause` (a stopped attempt: only what its clean-up could
// not undo), or a failed connection or disconnection.
void ReplyToChange(sd_bus* bus, sd_bus_message* call, bool connecting, bool succeeded, bool stopped,
                   FailureCause cause, const std::vector<std::string>& lines);

// ---- Changes (tunnel_service_changes_linux.cpp) -------------------------------------------------

// Sets up the changes' wake-up on the loop.
int StartChanges(sd_bus* bus, sd_event* event);
// A Connect or Disconnect call whose arguments were checked: asks polkit
// for its caller, then runs it, lets it wait for the Connect it stops, or
// refuses it. Replies itself.
int BeginConnect(sd_bus_message* call, const TunnelConfig& config);
int BeginDisconnect(sd_bus_message* call);
// A change is asked, running or waiting for the one it stops, or a call
// waits on polkit.
bool ChangesBusy();
// The service is asked to end: the change under way is stopped, cleans up
// and is answered; nothing new starts. `done` runs once nothing is left.
void StopChanges(void (*done)());
