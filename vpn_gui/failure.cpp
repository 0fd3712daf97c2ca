/*
 * Turns a failure cause into the one fixed line the panel shows for it; the results are string
 * literals, so they stay valid for the whole run and nobody frees them.
 */
#include "failure.h"

const char* FailureText(FailureCause cause) {
    switch (cause) {
        case FailureCause::kNone:
            // Empty rather than null, so a caller can print or copy the result without a test.
            return "";
        case FailureCause::kServiceUnreachable:
            return "The service cannot be reached.";
        case FailureCause::kServiceTimedOut:
            return "The service did not answer in time.";
        case FailureCause::kServiceNotTrusted:
            return "No secure connection to the service.";
        case FailureCause::kLoginRefused:
            return "The service refused this login ID.";
        case FailureCause::kUnusableReply:
            return "The service's reply was unusable.";
        case FailureCause::kConfigNotWritten:
            return "The tunnel configuration was not written.";
        case FailureCause::kWireGuardMissing:
            return "WireGuard for Windows is not installed.";
        case FailureCause::kWgQuickMissing:
            return "WireGuard's wg-quick is not installed.";
        case FailureCause::kResolvconfMissing:
            return "wg-quick needs resolvconf: not installed.";
        case FailureCause::kTunnelNotStarted:
            return "The tunnel service did not start.";
        case FailureCause::kTunnelNotStopped:
            return "The tunnel service did not stop.";
        case FailureCause::kConnectionFailed:
            return "Connection failed: see the debug log.";
        case FailureCause::kDisconnectionFailed:
            return "Disconnection failed: see the debug log.";
        // The service on the bus that changes the tunnel; the line for kServiceUnreachable differs
        // from this one by a single word.
        case FailureCause::kTunnelServiceUnreachable:
            return "The tunnel service cannot be reached.";
        case FailureCause::kNotAllowed:
            return "Not allowed to change the VPN tunnel.";
        case FailureCause::kTunnelBusy:
            return "Another change of the tunnel is under way.";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. With no
    // default case above, a compiler that warns of unhandled enumerators can point out a new cause
    // left without a line.
    return "";
}
