/*
 * Translates tunnel states and failure causes into words and error names, and back. Both
 * directions search the same table, so they cannot drift apart, and input without a row gets a
 * fallback value instead of an error.
 */
#include "tunnel_bus.h"

#include <cstring>

namespace {

struct StateWord {
    TunnelState state;
    const char* word;
};

// A new state needs a row here, or it goes out as "unknown" and is read back as kUnknown.
const StateWord kStateWords[] = {
    {TunnelState::kAbsent, "absent"},     {TunnelState::kStopped, "stopped"},
    {TunnelState::kStarting, "starting"}, {TunnelState::kRunning, "running"},
    {TunnelState::kStopping, "stopping"}, {TunnelState::kMarkedForDeletion, "marked-for-deletion"},
    {TunnelState::kUnknown, "unknown"},
};

struct ErrorName {
    FailureCause cause;
    const char* name;
};

// Only what a change of the tunnel can fail with; the rest is the window's.
const ErrorName kErrorNames[] = {
    {FailureCause::kUnusableReply, kErrorInvalidValue},
    {FailureCause::kConfigNotWritten, "ConfigNotWritten"},
    {FailureCause::kWgQuickMissing, "WgQuickMissing"},
    {FailureCause::kResolvconfMissing, "ResolvconfMissing"},
    {FailureCause::kTunnelNotStarted, "TunnelNotStarted"},
    {FailureCause::kTunnelNotStopped, "TunnelNotStopped"},
    {FailureCause::kConnectionFailed, "ConnectionFailed"},
    {FailureCause::kDisconnectionFailed, "DisconnectionFailed"},
    {FailureCause::kNotAllowed, kErrorNotAuthorized},
    {FailureCause::kTunnelBusy, kErrorBusy},
};

}  // namespace

const char* TunnelStateWord(TunnelState state) {
    for (const StateWord& entry : kStateWords) {
        if (entry.state == state) {
            return entry.word;
        }
    }
    return "unknown";
}

TunnelState TunnelStateFromWord(const std::string& word) {
    for (const StateWord& entry : kStateWords) {
        if (word == entry.word) {
            return entry.state;
        }
    }
    return TunnelState::kUnknown;
}

std::string TunnelErrorName(const std::string& reason) {
    return kTunnelErrorPrefix + reason;
}

// Gives the part after the prefix, as a pointer into name; a null name or one without the prefix
// gives an empty string.
std::string TunnelErrorReason(const char* name) {
    const size_t prefix = std::strlen(kTunnelErrorPrefix);
    return name && std::strncmp(name, kTunnelErrorPrefix, prefix) == 0 ? name + prefix : "";
}

const char* FailureErrorName(FailureCause cause) {
    for (const ErrorName& entry : kErrorNames) {
        if (entry.cause == cause) {
            return entry.name;
        }
    }
    // A cause without a row, such as kServiceTimedOut, loses its identity here.
    return "Failed";
}

// Names are compared whole, so strip the prefix with TunnelErrorReason first: "ConfigNotWritten"
// gives kConfigNotWritten, an unlisted name the caller's fallback.
FailureCause FailureFromErrorName(const std::string& name, FailureCause fallback) {
    for (const ErrorName& entry : kErrorNames) {
        if (name == entry.name) {
            return entry.cause;
        }
    }
    return fallback;
}
