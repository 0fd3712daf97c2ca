// Calls the service holds for a while (asked of polkit, a change under way)
// cost it memory and polkit work: every caller gets a few at a time, by bus
// name and by account, so that one account with many connections cannot
// crowd out the person at the computer. Beyond that a call is refused at once.
#include "tunnel_bus.h"
#include "tunnel_service_linux.h"

#include <map>
#include <string>

namespace {

constexpr int kPerName = 4;
constexpr int kPerAccount = 8;
// All callers together: what root holds stays small whoever calls.
constexpr int kInAll = 64;

std::map<std::string, int> byName;
std::map<uid_t, int> byAccount;
int inAll = 0;

void Forget(std::map<std::string, int>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second <= 0) {
        counts.erase(it);
    }
}

}  // namespace

bool HoldCall(sd_bus_message* call, HeldCaller& caller, std::string& refused) {
    const char* sender = sd_bus_message_get_sender(call);
    if (!sender) {
        refused = kErrorNotAuthorized;
        return false;
    }
    caller.name = sender;
    // The name's own count first: it costs nothing to ask.
    const auto name = byName.find(caller.name);
    if (inAll >= kInAll || (name != byName.end() && name->second >= kPerName)) {
        refused = kErrorTooManyCalls;
        return false;
    }
    // The bus tells the account: one round trip to dbus-daemon, which
    // answers from its own table, whatever the caller does meanwhile.
    sd_bus_creds* creds = nullptr;
    uid_t uid = 0;
    const int r = sd_bus_query_sender_creds(call, SD_BUS_CREDS_EUID, &creds);
    const bool known = r >= 0 && sd_bus_creds_get_euid(creds, &uid) >= 0;
    sd_bus_creds_unref(creds);
    if (!known) {
        refused = kErrorNotAuthorized;
        return false;
    }
    caller.uid = uid;
    const auto account = byAccount.find(uid);
    if (account != byAccount.end() && account->second >= kPerAccount) {
        refused = kErrorTooManyCalls;
        return false;
    }
    caller.held = true;
    ++byName[caller.name];
    ++byAccount[uid];
    ++inAll;
    return true;
}

void ReleaseCall(const HeldCaller& caller) {
    if (!caller.held) {
        return;
    }
    Forget(byName, caller.name);
    auto it = byAccount.find(caller.uid);
    if (it != byAccount.end() && --it->second <= 0) {
        byAccount.erase(it);
    }
    --inAll;
}

bool AnyCallHeld() {
    return inAll > 0;
}

std::string RefusalMessage(const std::string& refused) {
    return refused == kErrorTooManyCalls ? "Too many calls of this caller are under way."
                                         : "The caller's account could not be told.";
}
