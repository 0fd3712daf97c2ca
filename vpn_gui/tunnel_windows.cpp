// Windows: WireGuard for Windows runs the tunnel as the service
// WireGuardTunnel$NAME, from CONFIG_PATH. Its state comes from the service
// manager itself; installing and removing it is wireguard.exe's job, starting
// an installed one net.exe's.
#include "tunnel_backend.h"

#include "platform.h"
#include "platform_windows_folders.h"
#include "platform_windows_text.h"
#include "debug_log.h"
#include "tunnel_platform.h"
#include "vpn_control.h"

#include <windows.h>

namespace {

// A program of WireGuard for Windows, where its installer puts them; empty
// when Program Files is unknown, since a path relative to the current drive's
// root would reach a folder any user can create.
std::string WireGuardProgram(const char* name) {
    const std::string programFiles = ProgramFilesDirectory();
    return programFiles.empty() ? "" : programFiles + "\\WireGuard\\" + name;
}

std::string WireGuardPath() {
    return WireGuardProgram("wireguard.exe");
}

std::string WgPath() {
    return WireGuardProgram("wg.exe");
}

// A file there, not a directory or device standing in its name.
bool IsProgramFile(const std::string& path) {
    const DWORD attributes =
        path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(Widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

std::string NetPath() {
    return SystemDirectory() + "\\net.exe";
}

// A service that was deleted while it ran or while someone held a handle to
// it stays until then; only a change of its configuration says so. The
// change asked for changes nothing.
bool IsMarkedForDeletion(SC_HANDLE manager, const std::wstring& name) {
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_CHANGE_CONFIG);
    if (!service) {
        return GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    const BOOL changed =
        ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const DWORD error = changed ? ERROR_SUCCESS : GetLastError();
    CloseServiceHandle(service);
    return error == ERROR_SERVICE_MARKED_FOR_DELETE;
}

TunnelState StateOf(DWORD currentState) {
    switch (currentState) {
        case SERVICE_RUNNING:
            return TunnelState::kRunning;
        case SERVICE_START_PENDING:
        case SERVICE_CONTINUE_PENDING:
            return TunnelState::kStarting;
        case SERVICE_STOP_PENDING:
        case SERVICE_PAUSE_PENDING:
            return TunnelState::kStopping;
        default:
            return TunnelState::kStopped;
    }
}

std::string ServiceName() {
    return "WireGuardTunnel$" + TUNNEL_NAME;
}

// wireguard.exe both installs and removes the tunnel service.
std::string ManagerMissing(bool, FailureCause& cause) {
    const std::string path = WireGuardPath();
    if (IsProgramFile(path)) {
        return "";
    }
    cause = FailureCause::kWireGuardMissing;
    return "WireGuard for Windows is not installed: " +
           (path.empty() ? std::string("the Program Files folder is unknown.")
                         : path + " not found.");
}

// Every handle is closed at once: an open one keeps a deleted service in
// the manager, and WireGuard's own install would wait for it.
TunnelState QueryState(const StopToken&) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
        return TunnelState::kUnknown;
    }
    const std::wstring name = Widen(ServiceName());
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    TunnelState state = TunnelState::kUnknown;
    if (!service) {
        const DWORD error = GetLastError();
        state = error == ERROR_SERVICE_DOES_NOT_EXIST      ? TunnelState::kAbsent
                : error == ERROR_SERVICE_MARKED_FOR_DELETE ? TunnelState::kMarkedForDeletion
                                                           : TunnelState::kUnknown;
    } else {
        SERVICE_STATUS_PROCESS status = {};
        DWORD needed = 0;
        const BOOL queried =
            QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                 sizeof(status), &needed);
        CloseServiceHandle(service);
        if (queried) {
            state = StateOf(status.dwCurrentState);
            if ((state == TunnelState::kStopped || state == TunnelState::kStopping) &&
                IsMarkedForDeletion(manager, name)) {
                state = TunnelState::kMarkedForDeletion;
            }
        }
    }
    CloseServiceHandle(manager);
    return state;
}

bool Install(const StopToken& stop) {
    return RunProgramVerbose(stop, WireGuardPath(), {"/installtunnelservice", CONFIG_PATH});
}

bool Remove(const StopToken& stop) {
    return RunProgramVerbose(stop, WireGuardPath(), {"/uninstalltunnelservice", TUNNEL_NAME});
}

// A service marked for deletion (or left broken) cannot be started; the
// install command waits for it to go and creates it anew.
bool Start(const StopToken& stop) {
    if (RunProgramVerbose(stop, NetPath(), {"start", ServiceName()})) {
        return true;
    }
    AppendDebug("Installing the tunnel service again...");
    return Install(stop);
}

bool Restart(const StopToken& stop);

// A removed service leaves nothing marked behind.
void ForgetFailed(const StopToken&) {}

const TunnelService kService = {ServiceName, ManagerMissing, QueryState, Install,
                                Start,       Restart,        Remove,     ForgetFailed};

// WireGuard for Windows has no restart: the old service must be gone before
// the install command can create the new one for the rewritten file.
bool Restart(const StopToken& stop) {
    return Remove(stop) && WaitForTunnelGone(kService, stop) && Install(stop);
}

Outcome State(const StopToken& stop, TunnelState& state) {
    return StateOfService(kService, stop, state);
}

// wg.exe comes with WireGuard for Windows, beside wireguard.exe.
Outcome Statistics(const StopToken& stop, PeerStatistics& statistics, std::string& missingTool) {
    const std::string path = WgPath();
    return StatisticsFromWg(stop, path, IsProgramFile(path), statistics, missingTool);
}

}  // namespace

// The service manager answers in-process.
const TunnelBackend& WindowsTunnelBackend() {
    static const TunnelBackend backend = {
        true,    State, Statistics, ConnectService<kService>, DisconnectService<kService>,
        nullptr, true};
    return backend;
}
