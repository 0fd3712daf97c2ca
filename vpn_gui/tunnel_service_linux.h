// The tunnel service's parts, all on its one bus loop but for the change
// under way, which runs on a thread of its own: the loop (main), the calls
// on the interface, and the changes with their polkit checks.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "failure.h"
#include "tunnel_backend.h"
#include "tunnel_config.h"

#include <string>
#include <vector>

// ---- The loop (tunnel_service_main_linux.cpp) ---------------------------------------------------

// Every call counts as activity: the service exits once idle.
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

// Asks whether `caller` (a unique bus name) may change the tunnel; the
// answer comes to PolkitAnswered with `context`, unless `slot` is released
// first.
int AskPolkit(sd_bus* bus, const std::string& caller, void* context, sd_bus_slot** slot);

// ---- Answers (tunnel_service_replies_linux.cpp) -------------------------------------------------

// Fails `call` with the bus error named by `reason` (tunnel_bus.h), saying `message`.
int ReplyError(sd_bus_message* call, const std::string& reason, const std::string& message);
// Answers a change's `call`: its log `lines` when it `succeeded`; otherwise
// the error of its `cause` (a stopped attempt: only what its clean-up could
// not undo), or a failed connection or disconnection.
void ReplyToChange(sd_bus* bus, sd_bus_message* call, bool connecting, bool succeeded, bool stopped,
                   FailureCause cause, const std::vector<std::string>& lines);

// ---- Changes (tunnel_service_changes_linux.cpp) -------------------------------------------------

// polkit's answer for the change `context`, with why when it is no.
void PolkitAnswered(void* context, bool allowed, const std::string& why);

// Sets up the changes' wake-up on the loop.
int StartChanges(sd_bus* bus, sd_event* event);
// A Connect or Disconnect call whose arguments were checked: asks polkit
// for its caller, then runs it, or queues or refuses it. Replies itself.
int BeginConnect(sd_bus_message* call, const TunnelConfig& config);
int BeginDisconnect(sd_bus_message* call);
// A change is asked, authorised, queued or running.
bool ChangesBusy();
// The service is asked to end: the change under way is stopped, cleans up
// and is answered; nothing new starts. `done` runs once nothing is left.
void StopChanges(void (*done)());
