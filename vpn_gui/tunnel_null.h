// The null backend: an in-process tunnel service with scripted states, in
// place of a platform's, that tests and any build can select. Connecting and
// disconnecting run the same flow as the service managers' backends
// (vpn_control.h), in milliseconds.
#pragma once

#include "tunnel.h"

#include <string>
#include <vector>

namespace null_tunnel {

enum class StatisticsResult { kOk, kToolMissing, kFailed };

// What the next queries answer: each query takes the next state, the last
// one repeats. An operation that succeeds replaces the list with the one
// scripted for it.
struct Script {
    std::vector<TunnelState> states = {TunnelState::kAbsent};
    std::vector<TunnelState> afterStart = {TunnelState::kStarting, TunnelState::kRunning};
    std::vector<TunnelState> afterRemove = {TunnelState::kStopping, TunnelState::kAbsent};
    // Operations that fail (and change nothing): "install start restart remove".
    std::string failing;
    // Operations that never end by themselves, as a program that hangs: the
    // states move on as for a success, and the operation returns false once
    // the step is stopped.
    std::string hanging;
    // What the missing tunnel manager's line says, and the cause it gives.
    std::string missingManager;
    FailureCause missingCause = FailureCause::kWireGuardMissing;
    // What the statistics answer.
    StatisticsResult statisticsResult = StatisticsResult::kOk;
    PeerStatistics statistics;
};

// A script from its parts, in the order of the struct.
inline Script From(std::vector<TunnelState> states, std::string failing = "",
                   std::vector<TunnelState> afterStart = {TunnelState::kStarting,
                                                          TunnelState::kRunning},
                   std::vector<TunnelState> afterRemove = {TunnelState::kStopping,
                                                           TunnelState::kAbsent}) {
    Script script;
    script.states = std::move(states);
    script.failing = std::move(failing);
    script.afterStart = std::move(afterStart);
    script.afterRemove = std::move(afterRemove);
    return script;
}

// Starts over with `script`, no calls recorded, and a clock of its own for
// the waits: every pause moves it on instead of sleeping.
void Reset(const Script& script);
// Changes behind the client's back: the states the next queries answer, and
// the statistics. Where the told backend (NullToldTunnelBackend) listens, a
// change of states tells it, on the caller's thread.
void SetStates(const std::vector<TunnelState>& states);
// An unknown state comes with the failure a tunnel service that cannot be
// reached reports, as the Linux window's questions do.
void SetUnreachable(bool unreachable);
void SetStatistics(StatisticsResult result, const PeerStatistics& statistics);
// Operations in the order they ran ("install", "start", "restart", "remove").
std::vector<std::string> Calls();
// Blocks until the operation `name` has been called (from another thread).
void WaitForCall(const std::string& name);
// How many times the state was asked.
int Queries();
// How many times the statistics were read.
int StatisticsReads();
// Time the waits spent, on the null backend's clock.
std::chrono::milliseconds Waited();
// The service the backend's connect and disconnect drive.
const TunnelService& Service();

}  // namespace null_tunnel
