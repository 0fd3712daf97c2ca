// Why the last action failed, in words the panel shows. The layer that
// fails says why; the connection flow keeps the first reason of an action
// and the panel shows its text until the next action or a change of the
// tunnel's state.
#pragma once

enum class FailureCause {
    kNone,
    kServiceUnreachable,   // no network, no route, name not found, connection cut
    kServiceTimedOut,      // the request got no complete answer in time
    kServiceNotTrusted,    // TLS: the certificate or the handshake failed
    kLoginRefused,         // the reply says "success" false
    kUnusableReply,        // no success marker, a value missing or unusable, too long
    kConfigNotWritten,     // the configuration file could not be written
    kWireGuardMissing,     // Windows: WireGuard for Windows is not installed
    kWgQuickMissing,       // Linux: wireguard-tools' wg-quick is not installed
    kResolvconfMissing,    // Linux: wg-quick has no resolvconf for the DNS line
    kTunnelNotStarted,     // the tunnel service did not end up running
    kTunnelNotStopped,     // the tunnel service is still there
    kConnectionFailed,     // a connection failed for a reason not listed above
    kDisconnectionFailed,  // the same for a disconnection
    // Linux: the tunnel is changed by a system service on the bus.
    kTunnelServiceUnreachable,  // that service did not answer
    kNotAllowed,                // polkit refused the change to this user
    kTunnelBusy,                // another change of the tunnel was under way
};

// The panel's line for a cause; empty for kNone.
const char* FailureText(FailureCause cause);

// How a layer's action ended, returned to its caller: when it failed,
// `cause` says why, if the layer knows (a step stopped on purpose has none).
// A layer that fails again while cleaning up keeps the first cause.
struct Outcome {
    bool ok = true;
    FailureCause cause = FailureCause::kNone;

    explicit operator bool() const { return ok; }
    static Outcome Success() { return {}; }
    static Outcome Failure(FailureCause why = FailureCause::kNone) { return {false, why}; }
};
