// Linux: systemd's wg-quick@ unit runs the tunnel from CONFIG_PATH. The
// tunnel service asks systemd itself, on the system bus, as systemctl
// would: nothing is started but what systemd starts for the unit, and a
// job's end is told by JobRemoved instead of asked again and again.
#include "tunnel_backend.h"

#include "debug_log.h"
#include "systemd_unit_linux.h"
#include "test_settings.h"
#include "tunnel_linux_programs.h"
#include "tunnel_platform.h"
#include "vpn_control.h"
#include "wireguard_statistics_linux.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdarg>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// How often a call under way looks whether the step was stopped.
constexpr uint64_t kStopLookMicroseconds = 100ULL * 1000;

// The calling thread's connection to systemd: each change of the service
// runs on a thread of its own, and an sd-bus connection is one thread's.
struct SystemdLink {
    sd_bus* bus = nullptr;
    // Something of the unit changed since the last look.
    bool changed = false;
    // How the unit's last job ended, when not "done"; logged by the wait.
    std::string jobResult;
    ~SystemdLink() { sd_bus_flush_close_unref(bus); }
};
thread_local SystemdLink unitLink;

int OnUnitSignal(sd_bus_message* message, void*, sd_bus_error*) {
    std::string jobResult;
    if (!IsTunnelUnitSignal(message, &jobResult)) {
        return 0;
    }
    if (!jobResult.empty() && jobResult != "done") {
        unitLink.jobResult = jobResult;
    }
    unitLink.changed = true;
    return 0;
}

sd_bus* Systemd() {
    if (unitLink.bus) {
        // What came meanwhile first: a bus that broke (systemd or the bus
        // restarted) is opened again.
        int r;
        while ((r = sd_bus_process(unitLink.bus, nullptr)) > 0) {
        }
        if (r == 0 && sd_bus_is_open(unitLink.bus) > 0) {
            return unitLink.bus;
        }
    }
    unitLink.bus = sd_bus_flush_close_unref(unitLink.bus);
    if (sd_bus_open_system(&unitLink.bus) < 0 ||
        WatchTunnelUnit(unitLink.bus, OnUnitSignal, nullptr) < 0) {
        unitLink.bus = sd_bus_flush_close_unref(unitLink.bus);
    }
    return unitLink.bus;
}

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    *static_cast<sd_bus_message**>(userdata) = sd_bus_message_ref(reply);
    return 0;
}

std::string Seconds(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

// Calls a method of systemd's manager with the deadline of an operation,
// logging it as it goes ("Asking systemd: ..."); ends early on a stop. True
// when systemd did it.
bool CallManager(const StopToken& stop, const std::string& shown, const char* method,
                 const char* types, ...) {
    AppendDebug("Asking systemd: " + shown);
    sd_bus* bus = Systemd();
    if (!bus) {
        AppendDebug("systemd cannot be reached on the system bus.");
        return false;
    }
    const std::chrono::milliseconds deadline = TunnelOperationDeadline();
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, kSystemdName, kSystemdPath, kSystemdManager,
                                           method);
    if (r >= 0 && types) {
        va_list values;
        va_start(values, types);
        r = sd_bus_message_appendv(call, types, values);
        va_end(values);
    }
    if (r >= 0) {
        r = sd_bus_call_async(bus, &slot, call, OnReply, &reply,
                              static_cast<uint64_t>(deadline.count()) * 1000);
    }
    sd_bus_message_unref(call);
    bool stopped = false;
    while (r >= 0 && !reply) {
        if (stop.Requested()) {
            stopped = true;
            break;
        }
        r = sd_bus_process(bus, nullptr);
        if (r == 0) {
            r = sd_bus_wait(bus, kStopLookMicroseconds);
        }
    }
    sd_bus_slot_unref(slot);
    bool done = false;
    if (stopped) {
        AppendDebug("Call ended: the attempt was stopped.");
    } else if (r < 0 || !reply) {
        AppendDebug("systemd cannot be reached on the system bus.");
        unitLink.bus = sd_bus_flush_close_unref(unitLink.bus);
    } else if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        if (sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY)) {
            AppendDebug("systemd did not answer within " + Seconds(deadline) + " s.");
        } else {
            AppendDebug(std::string("systemd refused: ") + error->name + ": " +
                        (error->message ? error->message : ""));
        }
    } else {
        done = true;
    }
    sd_bus_message_unref(reply);
    return done;
}

bool ReadUnit(UnitProperties& unit) {
    sd_bus* bus = Systemd();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const bool read = bus && ReadUnitProperties(bus, unit, &error) >= 0;
    sd_bus_error_free(&error);
    return read;
}

std::string ServiceName() {
    return "wg-quick@" + TUNNEL_NAME;
}

// A question that could not be asked says nothing of the tunnel: unknown,
// never absent.
TunnelState QueryState(const StopToken&) {
    UnitProperties unit;
    if (!ReadUnit(unit)) {
        return TunnelState::kUnknown;
    }
    return TunnelStateOfUnit(unit, TunnelInterfaceExists());
}

// Enabling links the unit into the boot's target; systemd reads the new
// links once it is reloaded, as systemctl enable does.
bool EnableAndReload(const StopToken& stop, bool enable) {
    const std::string unit = TunnelUnitName();
    const bool changed = enable ? CallManager(stop, "EnableUnitFiles " + unit, "EnableUnitFiles",
                                              "asbb", 1, unit.c_str(), 0, 0)
                                : CallManager(stop, "DisableUnitFiles " + unit, "DisableUnitFiles",
                                              "asb", 1, unit.c_str(), 0);
    return changed && CallManager(stop, "Reload", "Reload", nullptr);
}

bool StartJob(const StopToken& stop, const char* method) {
    const std::string unit = TunnelUnitName();
    unitLink.changed = false;
    unitLink.jobResult.clear();
    // "replace": a stop replaces a start still under way, which ends
    // "canceled", as systemctl's own jobs do.
    return CallManager(stop, std::string(method) + " " + unit + " replace", method, "ss",
                       unit.c_str(), "replace");
}

// Every change returns once systemd has queued its job: a oneshot unit has
// no start time-out, and Debian's wg-quick@ retries a name that does not
// resolve for ever. The bounded waits decide, and a start that never ends
// is removed.
bool Install(const StopToken& stop) {
    return EnableAndReload(stop, true) && StartJob(stop, "StartUnit");
}

// A unit left active without its interface must run wg-quick again, which
// a start would not do.
bool Start(const StopToken& stop) {
    UnitProperties unit;
    const bool leftover = ReadUnit(unit) && unit.activeState == "active";
    return StartJob(stop, leftover ? "RestartUnit" : "StartUnit");
}

bool Restart(const StopToken& stop) {
    return StartJob(stop, "RestartUnit");
}

bool Remove(const StopToken& stop) {
    return EnableAndReload(stop, false) && StartJob(stop, "StopUnit");
}

// Stopping a failed unit, or one whose start it ended, leaves it "failed".
void ForgetFailed(const StopToken& stop) {
    UnitProperties unit;
    if (ReadUnit(unit) && unit.activeState == "failed" && unit.job == 0) {
        const std::string name = TunnelUnitName();
        CallManager(stop, "ResetFailedUnit " + name, "ResetFailedUnit", "s", name.c_str());
    }
}

// Waits until systemd tells of a change of the unit, `timeout` passes or
// the step is stopped; logs how the unit's last job ended when not done.
void AwaitChange(const StopToken& stop, std::chrono::milliseconds timeout) {
    sd_bus* bus = Systemd();
    const Clock::time_point until = Clock::now() + timeout;
    // What came meanwhile first, so that a job's end is logged even when
    // there is no time left to wait.
    while (bus && sd_bus_process(bus, nullptr) > 0) {
    }
    while (bus && !unitLink.changed && !stop.Requested() && Clock::now() < until) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            break;
        }
        if (r == 0 && sd_bus_wait(bus, kStopLookMicroseconds) < 0) {
            break;
        }
    }
    unitLink.changed = false;
    if (!unitLink.jobResult.empty()) {
        AppendDebug("systemd's job for " + TunnelUnitName() + " ended: " + unitLink.jobResult +
                    ".");
        unitLink.jobResult.clear();
    }
}

const TunnelService kService = {ServiceName, WgQuickMissing, QueryState,   Install,    Start,
                                Restart,     Remove,         ForgetFailed, AwaitChange};

Outcome State(const StopToken& stop, TunnelState& state) {
    return StateOfService(kService, stop, state);
}

// Read in-process from wireguard-go's socket or the kernel: no wg is run.
Outcome Statistics(const StopToken&, PeerStatistics& statistics, std::string&) {
    return ReadWireGuardStatistics(TestWireGuardSocketDirectory("/run/wireguard"), TUNNEL_NAME,
                                   statistics);
}

}  // namespace

// A question is a call to systemd, answered from its memory in about a
// millisecond.
const TunnelBackend& SystemdTunnelBackend() {
    static const TunnelBackend backend = {true, State, Statistics, ConnectService<kService>,
                                          DisconnectService<kService>};
    return backend;
}
