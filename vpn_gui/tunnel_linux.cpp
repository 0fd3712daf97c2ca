// Linux: systemd's wg-quick@ unit runs the tunnel from CONFIG_PATH. systemctl
// is run by its absolute path, so a PATH kept by sudo -E or a launcher cannot
// put another program in its place.
#include "tunnel_backend.h"

#include "build_config.h"
#include "platform.h"
#include "test_settings.h"
#include "tunnel_platform.h"
#include "vpn_control.h"

#include <cstdlib>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kSystemctl = THISTLECOVE_SYSTEMCTL;
const std::string kWg = THISTLECOVE_WG;

// What systemd says of the unit.
struct UnitStatus {
    std::string activeState;    // active, activating, deactivating, inactive, failed...
    std::string unitFileState;  // enabled, disabled, ... (empty for an unknown unit)
    std::string job;            // the queued or running job's number; empty when none
};

std::string PropertyValue(const std::string& text, const std::string& name) {
    const std::string key = name + "=";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        if (text.compare(start, key.size(), key) == 0) {
            return text.substr(start + key.size(), end - start - key.size());
        }
        start = end + 1;
    }
    return "";
}

// One process asks all three: whether the unit is active, whether it is
// enabled, and whether a job for it is queued or running. The client's own
// start, restart and removal return once their job is queued
// (--no-block): until it has run, the unit's state is the old one.
std::string ServiceName() {
    return "wg-quick@" + TUNNEL_NAME;
}

bool QueryUnit(const StopToken& stop, UnitStatus& status) {
    std::string output;
    if (RunQuery(stop, kSystemctl,
                 {"show", "--property=ActiveState,UnitFileState,Job", ServiceName()},
                 output) != 0) {
        return false;
    }
    status.activeState = PropertyValue(output, "ActiveState");
    status.unitFileState = PropertyValue(output, "UnitFileState");
    status.job = PropertyValue(output, "Job");
    return !status.activeState.empty();
}

// wg-quick@ is a oneshot unit that stays active after it ran: only the
// tunnel's interface tells that the tunnel is still there.
bool TunnelInterfaceExists() {
    // Test builds: the stand-in systemctl keeps a directory of the
    // interfaces it would have made.
    if (const char* standin = TestInterfacesDirectory()) {
        struct stat info;
        return lstat((std::string(standin) + "/" + TUNNEL_NAME).c_str(), &info) == 0;
    }
    return if_nametoindex(TUNNEL_NAME.c_str()) != 0;
}

// Where wg-quick@'s programs come from: the unit runs /usr/bin/wg-quick with
// systemd's own PATH, in which wg-quick finds resolvconf for the DNS line.
// False when nothing is to be checked (a test build without its own path:
// its stand-in systemctl plays wg-quick itself).
bool ServicePath(std::string& path) {
    return TestSystemPath("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", path);
}

// True when a directory of `path` holds the program `name` (a regular file,
// or a link to one, that may be run).
bool FindProgram(const std::string& name, const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        end = end == std::string::npos ? path.size() : end;
        const std::string directory = path.substr(start, end - start);
        if (!directory.empty() && directory[0] == '/') {
            const std::string candidate = directory + "/" + name;
            struct stat info;
            if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                access(candidate.c_str(), X_OK) == 0) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

// The panel's words, and where the program was looked for.
std::string MissingLine(FailureCause cause, const std::string& path) {
    std::string text = FailureText(cause);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text + " (none in " + path + ").";
}

// Only bringing the tunnel up runs wg-quick; systemctl alone removes it.
std::string ManagerMissing(bool connecting, FailureCause& cause) {
    std::string path;
    if (!connecting || !ServicePath(path)) {
        return "";
    }
    if (!FindProgram("wg-quick", path)) {
        cause = FailureCause::kWgQuickMissing;
        return MissingLine(cause, path);
    }
    if (!FindProgram("resolvconf", path)) {
        cause = FailureCause::kResolvconfMissing;
        return MissingLine(cause, path);
    }
    return "";
}

// A question that could not be asked says nothing of the tunnel: unknown,
// never absent.
TunnelState QueryState(const StopToken& stop) {
    UnitStatus unit;
    if (!QueryUnit(stop, unit)) {
        return TunnelState::kUnknown;
    }
    if (unit.activeState == "deactivating") {
        return TunnelState::kStopping;
    }
    if (!unit.job.empty()) {
        // A start, restart or stop still to come: nothing to conclude yet.
        return TunnelState::kStarting;
    }
    if (unit.activeState == "active" || unit.activeState == "reloading") {
        // Active without its interface: a leftover of a tunnel taken down
        // outside systemd.
        return TunnelInterfaceExists() ? TunnelState::kRunning : TunnelState::kStopped;
    }
    if (unit.activeState == "activating") {
        return TunnelState::kStarting;
    }
    return unit.unitFileState == "enabled" ? TunnelState::kStopped : TunnelState::kAbsent;
}

// Every change returns once systemd has queued its job (--no-block): a
// oneshot unit has no start time-out, and Debian's wg-quick@ retries a name
// that does not resolve for ever, so a blocking start could never return.
// The bounded waits decide, and a start that never ends is removed.
bool Install(const StopToken& stop) {
    return RunProgramVerbose(stop, kSystemctl, {"--no-block", "enable", "--now", ServiceName()});
}

// A unit left active without its interface must run wg-quick again, which
// start would not do.
bool Start(const StopToken& stop) {
    UnitStatus unit;
    const bool leftover = QueryUnit(stop, unit) && unit.activeState == "active";
    return RunProgramVerbose(stop, kSystemctl,
                             {"--no-block", leftover ? "restart" : "start", ServiceName()});
}

bool Restart(const StopToken& stop) {
    return RunProgramVerbose(stop, kSystemctl, {"--no-block", "restart", ServiceName()});
}

bool Remove(const StopToken& stop) {
    return RunProgramVerbose(stop, kSystemctl, {"--no-block", "disable", "--now", ServiceName()});
}

// Stopping a failed unit, or one whose start it ended, leaves it "failed".
void ForgetFailed(const StopToken& stop) {
    UnitStatus unit;
    if (QueryUnit(stop, unit) && unit.activeState == "failed" && unit.job.empty()) {
        RunProgramVerbose(stop, kSystemctl, {"reset-failed", ServiceName()});
    }
}

const TunnelService kService = {ServiceName, ManagerMissing, QueryState, Install,
                                Start,       Restart,        Remove,     ForgetFailed};

Outcome State(const StopToken& stop, TunnelState& state) {
    return StateOfService(kService, stop, state);
}

Outcome Statistics(const StopToken& stop, PeerStatistics& statistics, std::string& missingTool) {
    return StatisticsFromWg(stop, kWg, access(kWg.c_str(), X_OK) == 0, statistics, missingTool);
}

}  // namespace

// systemctl is a process of its own and a round trip to systemd: tens of
// milliseconds on a busy machine.
const TunnelBackend& SystemdTunnelBackend() {
    static const TunnelBackend backend = {false, State, Statistics, ConnectService<kService>,
                                          DisconnectService<kService>};
    return backend;
}
