// Whether a caller may do something is polkit's to say, asked for the
// caller's bus name: unlike a process ID, it cannot come to stand for
// another process while the question is asked. A question holds nothing
// but itself; it has a deadline and a cancellation id of its own, so that
// polkit (and an agent's prompt) is told when the answer is no longer
// wanted: at the deadline, when the caller leaves the bus, or when the
// service drops it.
#include "test_settings.h"
#include "tunnel_service_linux.h"

#include <string>

namespace {

// A person at the computer may be asked by an authentication agent first.
constexpr uint64_t kPolkitMicroseconds = 60ULL * 1000 * 1000;
constexpr uint32_t kAllowUserInteraction = 1;

uint64_t lastQuestion = 0;

}  // namespace

struct PolkitQuestion {
    sd_bus* bus = nullptr;
    std::string caller;
    std::string cancellationId;
    PolkitAnswered answered = nullptr;
    void* context = nullptr;
    sd_bus_slot* call = nullptr;
    sd_bus_slot* callerGone = nullptr;

    ~PolkitQuestion() {
        sd_bus_slot_unref(callerGone);
        sd_bus_slot_unref(call);
    }
};

namespace {

// polkit ends the question and tells the agent; no answer is awaited.
void SendCancel(PolkitQuestion& question) {
    sd_bus_call_method_async(question.bus, nullptr, "org.freedesktop.PolicyKit1",
                             "/org/freedesktop/PolicyKit1/Authority",
                             "org.freedesktop.PolicyKit1.Authority", "CancelCheckAuthorization",
                             nullptr, nullptr, "s", question.cancellationId.c_str());
}

void Deliver(PolkitQuestion* question, PolkitVerdict verdict, const std::string& why) {
    const PolkitAnswered answered = question->answered;
    void* context = question->context;
    delete question;
    answered(context, verdict, why);
}

int OnAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    PolkitQuestion* question = static_cast<PolkitQuestion*>(userdata);
    int allowed = 0, challenge = 0;
    PolkitVerdict verdict = PolkitVerdict::kRefused;
    std::string why = "polkit did not allow it.";
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        if (sd_bus_error_has_names(error, SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT)) {
            // sd-bus's own answer at the deadline (NoReply): polkit still asks.
            SendCancel(*question);
            verdict = PolkitVerdict::kTimedOut;
            why = "polkit gave no answer in time.";
        } else {
            why = std::string("polkit could not be asked: ") +
                  (error->message ? error->message : error->name);
        }
    } else if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
               sd_bus_message_read(reply, "bb", &allowed, &challenge) < 0) {
        why = "polkit's answer could not be read.";
    } else if (allowed) {
        verdict = PolkitVerdict::kAllowed;
    }
    Deliver(question, verdict, why);
    return 0;
}

int OnNameOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    PolkitQuestion* question = static_cast<PolkitQuestion*>(userdata);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0 || !name ||
        question->caller != name || (after && *after)) {
        return 0;
    }
    SendCancel(*question);
    Deliver(question, PolkitVerdict::kCallerGone, "the caller left the bus.");
    return 0;
}

}  // namespace

PolkitQuestion* AskPolkit(sd_bus* bus, const std::string& caller, const char* action,
                          bool interactive, PolkitAnswered answered, void* context) {
    auto* question = new PolkitQuestion;
    question->bus = bus;
    question->caller = caller;
    question->cancellationId = "thistlecove-tunnel-" + std::to_string(++lastQuestion);
    question->answered = answered;
    question->context = context;
    // Watched before polkit is asked, on the same connection: the bus
    // handles the match first, so a caller that leaves meanwhile is seen.
    const std::string match =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        caller + "'";
    int r = sd_bus_add_match_async(bus, &question->callerGone, match.c_str(), OnNameOwnerChanged,
                                   nullptr, question);
    sd_bus_message* call = nullptr;
    if (r >= 0) {
        r = sd_bus_message_new_method_call(
            bus, &call, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
            "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    }
    if (r >= 0) {
        r = sd_bus_message_append(
            call, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", caller.c_str(), action, 0,
            interactive ? kAllowUserInteraction : 0, question->cancellationId.c_str());
    }
    if (r >= 0) {
        r = sd_bus_call_async(bus, &question->call, call, OnAnswer, question,
                              TestPolkitMicroseconds(kPolkitMicroseconds));
    }
    sd_bus_message_unref(call);
    if (r < 0) {
        delete question;
        return nullptr;
    }
    return question;
}

void DropPolkitQuestion(PolkitQuestion* question) {
    if (question) {
        SendCancel(*question);
        delete question;
    }
}
