/*
 * Asks systemd over D-Bus about the tunnel's wg-quick@ unit and turns the answer into a tunnel
 * state. ReadUnitProperties loads the unit and hands the GetAll reply to ReadUnitPropertiesReply;
 * TunnelStateOfUnit then weighs those properties against whether the interface exists. For
 * changes, WatchTunnelUnit registers a handler, and IsTunnelUnitSignal tells which of the
 * delivered signals concern this unit. In the D-Bus sequences each step runs only while r is
 * non-negative, so the first negative errno is the one returned.
 */
#include "systemd_unit_linux.h"

#include "test_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/stat.h>

namespace {

// systemd answers from memory; a manager that does not answer in this time
// says nothing of the tunnel.
constexpr uint64_t kReadMicroseconds = 5ULL * 1000 * 1000;

// Reads one property's variant into `unit` when it is one of ours; skips it otherwise.
int ReadProperty(sd_bus_message* reply, const char* name, UnitProperties& unit) {
    const bool active = std::strcmp(name, "ActiveState") == 0;
    const bool file = std::strcmp(name, "UnitFileState") == 0;
    if (active || file) {
        const char* value = nullptr;
        const int r = sd_bus_message_read(reply, "v", "s", &value);
        // The string points into the message, so it is copied while the message is still held.
        if (r >= 0) {
            (active ? unit.activeState : unit.unitFileState) = value ? value : "";
        }
        return r;
    }
    if (std::strcmp(name, "Job") == 0) {
        const char* path = nullptr;
        return sd_bus_message_read(reply, "v", "(uo)", &unit.job, &path);
    }
    // The value must be consumed even when unwanted: sd-bus refuses to leave a dictionary entry
    // that still has unread content.
    return sd_bus_message_skip(reply, "v");
}

}  // namespace

std::string TunnelUnitName() {
    return "wg-quick@" + TUNNEL_NAME + ".service";
}

std::string TunnelUnitPath() {
    char* path = nullptr;
    // Characters other than letters and digits become an underscore and their hex code, so
    // "wg-quick@" turns into "wg_2dquick_40". The result is allocated for the caller, hence the
    // free below.
    if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", TunnelUnitName().c_str(), &path) < 0) {
        return "";
    }
    std::string result = path;
    free(path);
    return result;
}

int ReadUnitProperties(sd_bus* bus, UnitProperties& unit, sd_bus_error* error) {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, kSystemdName, kSystemdPath, kSystemdManager,
                                           "LoadUnit");
    if (r >= 0) {
        r = sd_bus_message_append(call, "s", TunnelUnitName().c_str());
    }
    if (r >= 0) {
        r = sd_bus_call(bus, call, kReadMicroseconds, error, &reply);
    }
    const char* path = nullptr;
    if (r >= 0) {
        r = sd_bus_message_read(reply, "o", &path);
    }
    // Copied before the reply that owns the path is released.
    std::string unitPath = r >= 0 && path ? path : "";
    sd_bus_message_unref(call);
    // Unref returns null, so the unref at the end does nothing if the second call is never made.
    reply = sd_bus_message_unref(reply);
    call = nullptr;
    if (r >= 0) {
        r = sd_bus_message_new_method_call(bus, &call, kSystemdName, unitPath.c_str(),
                                           "org.freedesktop.DBus.Properties", "GetAll");
    }
    if (r >= 0) {
        r = sd_bus_message_append(call, "s", kSystemdUnit);
    }
    if (r >= 0) {
        r = sd_bus_call(bus, call, kReadMicroseconds, error, &reply);
    }
    if (r >= 0) {
        r = ReadUnitPropertiesReply(reply, unit);
    }
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 0;
}

int ReadUnitPropertiesReply(sd_bus_message* reply, UnitProperties& unit) {
    // Starts from defaults, so a property missing from this reply cannot keep a value from an
    // earlier read.
    unit = UnitProperties();
    int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
    while (r >= 0) {
        // Returns 0 at the end of the array, which ends the loop with r at 0 and not as an error.
        r = sd_bus_message_enter_container(reply, 'e', "sv");
        if (r <= 0) {
            break;
        }
        const char* name = nullptr;
        r = sd_bus_message_read(reply, "s", &name);
        if (r >= 0) {
            r = ReadProperty(reply, name, unit);
        }
        if (r >= 0) {
            r = sd_bus_message_exit_container(reply);
        }
    }
    // A reply without ActiveState is an error, so a successful read never leaves that field empty.
    if (r >= 0 && unit.activeState.empty()) {
        r = -EBADMSG;
    }
    return r < 0 ? r : 0;
}

int WatchTunnelUnit(sd_bus* bus, sd_bus_message_handler_t handler, void* userdata) {
    // The Unit interface's changes only: those of its Service interface
    // (processes, accounting) say nothing of the tunnel.
    const std::string rule = std::string("type='signal',sender='") + kSystemdName + "',path='" +
                             TunnelUnitPath() +
                             "',interface='org.freedesktop.DBus.Properties',"
                             "member='PropertiesChanged',arg0='" +
                             kSystemdUnit + "'";
    int r = sd_bus_add_match(bus, nullptr, rule.c_str(), handler, userdata);
    // UnitFilesChanged matters because enabling or disabling the unit file moves an inactive unit
    // between kStopped and kAbsent.
    for (const char* member : {"JobRemoved", "UnitFilesChanged", "Reloading"}) {
        if (r >= 0) {
            r = sd_bus_match_signal(bus, nullptr, kSystemdName, kSystemdPath, kSystemdManager,
                                    member, handler, userdata);
        }
    }
    // Subscribing comes last, so the matches are already in place when systemd starts sending.
    if (r >= 0) {
        // systemd sends a unit's signals only while somebody subscribed; any
        // account may.
        r = sd_bus_call_method(bus, kSystemdName, kSystemdPath, kSystemdManager, "Subscribe",
                               nullptr, nullptr, "");
    }
    return r;
}

bool IsTunnelUnitSignal(sd_bus_message* signal, std::string* jobResult) {
    if (!sd_bus_message_is_signal(signal, kSystemdManager, "JobRemoved")) {
        return true;
    }
    uint32_t id = 0;
    const char *job = nullptr, *unit = nullptr, *result = nullptr;
    // JobRemoved carries the job's id, its path, the unit's name and the result. A signal that
    // cannot be read counts as another unit's, and jobResult is then left untouched.
    const bool ours = sd_bus_message_read(signal, "uoss", &id, &job, &unit, &result) >= 0 && unit &&
                      TunnelUnitName() == unit;
    if (ours && jobResult) {
        *jobResult = result ? result : "";
    }
    // Moves the read position back to the start, so that the message can be read again from its
    // first field.
    sd_bus_message_rewind(signal, 1);
    return ours;
}

TunnelState TunnelStateOfUnit(const UnitProperties& unit, bool interfaceExists) {
    // Checked before the job, since a unit being stopped usually has a job too: "deactivating"
    // with job 42 is kStopping, while "active" with job 42 is kStarting.
    if (unit.activeState == "deactivating") {
        return TunnelState::kStopping;
    }
    if (unit.job != 0) {
        // A start, restart or stop still to come: nothing to conclude yet.
        return TunnelState::kStarting;
    }
    if (unit.activeState == "active" || unit.activeState == "reloading") {
        // Active without its interface: a leftover of a tunnel taken down
        // outside systemd.
        return interfaceExists ? TunnelState::kRunning : TunnelState::kStopped;
    }
    if (unit.activeState == "activating") {
        return TunnelState::kStarting;
    }
    if (unit.activeState.empty()) {
        return TunnelState::kUnknown;
    }
    // What remains is a unit that is not running, such as "inactive" or "failed": with its file
    // enabled the tunnel is only stopped, otherwise it counts as absent.
    return unit.unitFileState == "enabled" ? TunnelState::kStopped : TunnelState::kAbsent;
}

bool TunnelInterfaceExists() {
    if (const char* standin = TestInterfacesDirectory()) {
        struct stat info;
        // lstat does not follow links, so a dangling symlink counts as an interface too.
        return lstat((std::string(standin) + "/" + TUNNEL_NAME).c_str(), &info) == 0;
    }
    return if_nametoindex(TUNNEL_NAME.c_str()) != 0;
}
