// The tunnel service's answers to a change's caller: its log lines on
// success, else the bus error that names why, with the same lines.
#include "tunnel_bus.h"
#include "tunnel_service_linux.h"

namespace {

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += text.empty() ? "" : "\n";
        text += line;
    }
    return text;
}

}  // namespace

int ReplyError(sd_bus_message* call, const std::string& reason, const std::string& message) {
    return sd_bus_reply_method_errorf(call, TunnelErrorName(reason).c_str(), "%s", message.c_str());
}

void ReplyToChange(sd_bus* bus, sd_bus_message* call, bool connecting, bool succeeded, bool stopped,
                   FailureCause cause, const std::vector<std::string>& lines) {
    if (succeeded) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_message_new_method_return(call, &reply) >= 0 &&
            sd_bus_message_open_container(reply, 'a', "s") >= 0) {
            for (const std::string& line : lines) {
                sd_bus_message_append(reply, "s", line.c_str());
            }
            sd_bus_message_close_container(reply);
            sd_bus_send(bus, reply, nullptr);
        }
        sd_bus_message_unref(reply);
        return;
    }
    std::string reason;
    if (stopped) {
        // Only what the clean-up could not undo is a failure of its own.
        reason = cause == FailureCause::kTunnelNotStopped ? FailureErrorName(cause) : kErrorStopped;
    } else if (cause != FailureCause::kNone) {
        reason = FailureErrorName(cause);
    } else {
        reason = FailureErrorName(connecting ? FailureCause::kConnectionFailed
                                             : FailureCause::kDisconnectionFailed);
    }
    ReplyError(call, reason, Joined(lines));
}
