// Linux: the window's tunnel backend. The window runs as the user: it reads
// the tunnel's state from systemd, is told of its changes
// (tunnel_bus_watch_linux.h), and asks the tunnel service on the system bus,
// which runs as root, for the statistics and the changes. Only the worker
// thread calls these; every call has a deadline. The service's log lines
// arrive as signals while a change runs and are logged as they come, in
// order; its answer has them all, and fills in any a lost signal left out.
#include "debug_log.h"
#include "tunnel_backend.h"
#include "tunnel_bus.h"
#include "tunnel_bus_calls_linux.h"
#include "tunnel_bus_watch_linux.h"
#include "systemd_unit_linux.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The service asks a question with a 5-s deadline of its own, and may
// first have to be started.
constexpr uint64_t kQuestionMicroseconds = 10ULL * 1000 * 1000;
// polkit may ask the person first (a minute at most), then the change runs
// its programs, each with a deadline, and waits up to 15 s.
constexpr uint64_t kChangeMicroseconds = 180ULL * 1000 * 1000;

// The last question's failure, logged once until one succeeds again.
std::string questionError;

void LogUnreachable(const std::string& why) {
    AppendDebug("The tunnel service cannot be reached: " + why + ".");
}

// Logs why the service cannot be reached; the change fails for it.
Outcome Unreachable(const std::string& why) {
    LogUnreachable(why);
    return Outcome::Failure(FailureCause::kTunnelServiceUnreachable);
}

// Asks one question; the reply, or null with `why` set.
sd_bus_message* Ask(const StopToken& stop, const char* method, std::string& why) {
    sd_bus* b = TunnelBus(why);
    if (!b) {
        return nullptr;
    }
    PendingCall pending;
    if (SendTunnelCall(b, pending, kQuestionMicroseconds, method, TUNNEL_NAME) < 0 ||
        !AwaitTunnelCall(b, pending, stop)) {
        why = "the connection to the system bus broke";
        DropTunnelBus();
        return nullptr;
    }
    const sd_bus_error* error = sd_bus_message_get_error(pending.reply);
    if (error && !IsServiceError(error)) {
        why = std::string(error->message ? error->message : error->name);
        return nullptr;
    }
    NoteServiceOwner(pending.reply);
    return sd_bus_message_ref(pending.reply);
}

void NoteQuestion(const std::string& why) {
    if (!why.empty() && why != questionError) {
        LogUnreachable(why);
    }
    questionError = why;
}

// The lines of a change's answer that no signal brought (a signal can be
// lost when the bus is full), then where the answer leaves the action.
Outcome Finish(PendingCall& pending, FailureCause fallback) {
    sd_bus_message* reply = pending.reply;
    std::vector<std::string> lines;
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (!error) {
        char** text = nullptr;
        if (sd_bus_message_read_strv(reply, &text) >= 0 && text) {
            for (char** line = text; *line; ++line) {
                lines.emplace_back(*line);
                free(*line);
            }
            free(text);
        }
    } else if (IsServiceError(error) && error->message) {
        std::string message = error->message;
        size_t start = 0;
        while (start <= message.size() && !message.empty()) {
            const size_t end = std::min(message.find('\n', start), message.size());
            lines.push_back(message.substr(start, end - start));
            start = end + 1;
        }
    }
    FinishChangeLines(pending, lines);
    if (!error) {
        return Outcome::Success();
    }
    if (!IsServiceError(error)) {
        return Unreachable(error->message ? error->message : error->name);
    }
    const std::string reason = ServiceErrorReason(error);
    return Outcome::Failure(reason == kErrorStopped ? FailureCause::kNone
                                                    : FailureFromErrorName(reason, fallback));
}

Outcome Broken() {
    DropTunnelBus();
    return Unreachable("the connection to the system bus broke");
}

// Runs a change: Connect (with `values`) or Disconnect. A stop asked
// meanwhile ("Force Disconnect", the window closing) asks the service to
// disconnect, which ends the attempt under way first.
Outcome Change(const StopToken& stopToken, const char* method, const char* values[4],
               FailureCause fallback) {
    std::string why;
    // A question first: it starts the service if need be and tells its
    // unique name, the only sender whose log lines are taken.
    sd_bus_message* state = Ask(stopToken, "GetState", why);
    if (!state) {
        return Unreachable(why);
    }
    sd_bus_message_unref(state);
    sd_bus* b = TunnelBus(why);
    PendingCall change, stop;
    bool stopSent = false;
    const auto askToStop = [&] {
        stopSent = SendTunnelChange(b, stop, kChangeMicroseconds, "Disconnect", TUNNEL_NAME) >= 0;
    };
    if (SendTunnelChange(b, change, kChangeMicroseconds, method, TUNNEL_NAME, values) < 0 ||
        !AwaitTunnelCall(b, change, stopToken, askToStop)) {
        return Broken();
    }
    Outcome done = Finish(change, fallback);
    if (stopSent) {
        // The stop's own answer: the attempt's clean-up left no tunnel, or
        // says why not. The change's own cause, when it has one, stands.
        if (!AwaitTunnelCall(b, stop, stopToken)) {
            const Outcome broken = Broken();
            return Outcome::Failure(done.cause != FailureCause::kNone ? done.cause : broken.cause);
        }
        const Outcome stopped = Finish(stop, FailureCause::kTunnelNotStopped);
        if (done.cause == FailureCause::kNone) {
            done.cause = stopped.cause;
        }
    }
    return done;
}

// The state is systemd's, which any account may read: the service is not
// asked, and need not run for it. A question that cannot be answered
// stays unknown; a bus that cannot be reached says so.
Outcome State(const StopToken&, TunnelState& state) {
    state = TunnelState::kUnknown;
    std::string why;
    sd_bus* b = TunnelBus(why);
    if (!b) {
        NoteQuestion(why);
        return Outcome::Failure(FailureCause::kTunnelServiceUnreachable);
    }
    NoteQuestion("");
    UnitProperties unit;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = ReadUnitProperties(b, unit, &error);
    if (r >= 0) {
        state = TunnelStateOfUnit(unit, TunnelInterfaceExists());
    } else if (!sd_bus_error_is_set(&error)) {
        DropTunnelBus();
    }
    sd_bus_error_free(&error);
    return state == TunnelState::kUnknown ? Outcome::Failure() : Outcome::Success();
}

Outcome Statistics(const StopToken& stop, PeerStatistics& statistics, std::string& missingTool) {
    std::string why;
    sd_bus_message* reply = Ask(stop, "GetStatistics", why);
    if (!reply) {
        return Outcome::Failure();
    }
    Outcome outcome = Outcome::Failure();
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        if (ServiceErrorReason(error) == kErrorStatisticsToolMissing) {
            missingTool = error->message ? error->message : "wg";
        }
    } else if (sd_bus_message_read(reply, "xtt", &statistics.latestHandshake, &statistics.received,
                                   &statistics.sent) >= 0) {
        outcome = Outcome::Success();
    }
    sd_bus_message_unref(reply);
    return outcome;
}

Outcome Connect(const StopToken& stop, const TunnelConfig& config) {
    // The service takes the values as they go into the file.
    const char* values[4] = {config.serverPublicKey.c_str(), config.privateKey.c_str(),
                             config.clientAddress.c_str(), config.endpointHost.c_str()};
    return Change(stop, "Connect", values, FailureCause::kConnectionFailed);
}

Outcome Disconnect(const StopToken& stop) {
    return Change(stop, "Disconnect", nullptr, FailureCause::kDisconnectionFailed);
}

}  // namespace

const TunnelBackend& BusTunnelBackend() {
    static const TunnelBackend backend = {true,    State,      Statistics,
                                          Connect, Disconnect, TellTunnelChanges};
    return backend;
}
