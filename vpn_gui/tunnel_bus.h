// The tunnel service's interface on the system bus, shared by the service
// (root, started on demand) and the Linux window (the user), which asks it
// for the two things that need root: the tunnel's file and its unit.
//
//   GetState(s tunnel) -> s state
//       "absent", "stopped", "starting", "running", "stopping", "unknown"
//   GetStatistics(s tunnel) -> (x latestHandshake, t received, t sent)
//       errors StatisticsToolMissing (message: the tool's path), StatisticsFailed
//   Connect(s tunnel, s serverPublicKey, s privateKey, s clientIp, s serverIp) -> as log
//   Disconnect(s tunnel) -> as log
//   signal Log(t change, u sequence, s line)
//
// `tunnel` must be the one tunnel's name. Who may do what:
// - GetState: anyone, answered at once from what the service knows.
// - GetStatistics: polkit's kTunnelStatisticsAction, never interactive; a
//   caller's answer stands for its bus name a short while (NotAuthorized).
// - Connect, Disconnect: polkit's kTunnelChangeAction with the caller's bus
//   name as subject, interactive only when the call allows it. Nothing is
//   held for a change while polkit is asked: only once allowed does a
//   Connect while another change runs get Busy, and a Disconnect during a
//   Connect stop that attempt, whose clean-up runs first. A caller has one
//   question with polkit at a time (AuthorizationPending); polkit is told
//   to cancel it at its deadline or when the caller leaves the bus.
// - Every caller (bus name and account) has a few calls held at a time;
//   more are refused at once (TooManyCalls).
// A failed change is an error named kTunnelErrorPrefix + the reason, whose
// message is the change's log lines joined by '\n'; a change that succeeded
// returns them. While it runs, each line also comes to its caller alone as
// Log: `change` is the serial of the call that asked for the change (the
// caller's own number for it), `sequence` counts its lines from 0, so a
// lost signal shows as a gap that the answer fills. No line ever holds the
// private key.
#pragma once

#include "failure.h"
#include "tunnel_backend.h"

#include <string>

constexpr const char* kTunnelBusName = "org.thistlecove.Tunnel1";
constexpr const char* kTunnelBusPath = "/org/thistlecove/Tunnel1";
constexpr const char* kTunnelBusInterface = "org.thistlecove.Tunnel1";
constexpr const char* kTunnelChangeAction = "org.thistlecove.tunnel.change";
constexpr const char* kTunnelStatisticsAction = "org.thistlecove.tunnel.statistics";
constexpr const char* kTunnelErrorPrefix = "org.thistlecove.Tunnel1.Error.";

// Reasons that are the service's own, beside the failure causes.
constexpr const char* kErrorNotAuthorized = "NotAuthorized";
constexpr const char* kErrorBusy = "Busy";
constexpr const char* kErrorAuthorizationPending = "AuthorizationPending";
constexpr const char* kErrorTooManyCalls = "TooManyCalls";
constexpr const char* kErrorUnknownTunnel = "UnknownTunnel";
constexpr const char* kErrorInvalidValue = "InvalidValue";
constexpr const char* kErrorStopped = "Stopped";
constexpr const char* kErrorStatisticsToolMissing = "StatisticsToolMissing";
constexpr const char* kErrorStatisticsFailed = "StatisticsFailed";

// The state's word on the bus, and back; an unknown word is kUnknown.
const char* TunnelStateWord(TunnelState state);
TunnelState TunnelStateFromWord(const std::string& word);

// The bus's name of an error for `reason`, and the reason of a name; empty
// for an error that is not the service's own (the bus's, or a peer's).
std::string TunnelErrorName(const std::string& reason);
std::string TunnelErrorReason(const char* name);

// A failure cause's error name (without the prefix), and back; a name the
// window does not know is `fallback`.
const char* FailureErrorName(FailureCause cause);
FailureCause FailureFromErrorName(const std::string& name, FailureCause fallback);
