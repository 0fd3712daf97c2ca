// Whether the caller of a change may make it is polkit's to say, asked for
// the caller's bus name: unlike a process ID, it cannot come to stand for
// another process while the question is asked.
#include "tunnel_bus.h"
#include "tunnel_service_linux.h"

#include <string>

namespace {

// A person at the computer may be asked by an authentication agent first.
constexpr uint64_t kPolkitMicroseconds = 60ULL * 1000 * 1000;
constexpr uint32_t kAllowUserInteraction = 1;

int OnAnswer(sd_bus_message* reply, void* context, sd_bus_error*) {
    int allowed = 0, challenge = 0;
    std::string why = "polkit did not allow it.";
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        why = std::string("polkit could not be asked: ") +
              (error && error->message ? error->message : "no answer");
    } else if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
               sd_bus_message_read(reply, "bb", &allowed, &challenge) < 0) {
        why = "polkit's answer could not be read.";
        allowed = 0;
    }
    PolkitAnswered(context, allowed != 0, why);
    return 0;
}

}  // namespace

int AskPolkit(sd_bus* bus, const std::string& caller, void* context, sd_bus_slot** slot) {
    sd_bus_message* question = nullptr;
    int r = sd_bus_message_new_method_call(
        bus, &question, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r >= 0) {
        r = sd_bus_message_append(question, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                                  caller.c_str(), kTunnelChangeAction, 0, kAllowUserInteraction,
                                  "");
    }
    if (r >= 0) {
        r = sd_bus_call_async(bus, slot, question, OnAnswer, context, kPolkitMicroseconds);
    }
    sd_bus_message_unref(question);
    return r;
}
