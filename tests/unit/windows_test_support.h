// What the Windows tunnel control tests share: the paths and names the client
// uses under Wine, file and service helpers, and the fixture that starts and
// ends every test with no C:\vpn and no tunnel service. The tests run under
// Wine against its own service manager and net, with the stand-in
// wireguard.exe where WireGuard for Windows' installer puts it
// (run_wine_unit_tests.sh).
#pragma once

#include "file_text.h"
#include "platform.h"
#include "connection.h"
#include "session.h"
#include "tunnel_backend.h"
#include "vpn_control.h"

#include "../windows/owners_as_windows.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The Windows backend's operations, as the worker runs them.
inline TunnelState BackendState() {
    TunnelState state = TunnelState::kUnknown;
    WindowsTunnelBackend().state(CurrentStopToken(), state);
    return state;
}
inline Outcome BackendDisconnect() {
    return WindowsTunnelBackend().disconnect(CurrentStopToken());
}
// What the window finds at start-up, before its first frame: true when it
// shows the tunnel connected.
inline bool StartupFindsRunning() {
    SetTunnelBackend(WindowsTunnelBackend());
    connected = false;
    CheckTunnelAtStart();
    return connected;
}
using test_support::CrlfLines;
using test_support::JoinLines;
using test_support::ReadFile;

inline const std::string kConfigDir = "C:\\vpn";
inline const std::string kConfigPath = "C:\\vpn\\Thistlecove.conf";
inline const std::string kService = "WireGuardTunnel$Thistlecove";
// Keys in WireGuard's format: the stand-in's service refuses anything else.
inline const std::string kServerKey = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=";
inline const std::string kClientKey = "mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=";
// Wine's system directory and Program Files; the command lines name both.
inline const std::string kSystem32 = "C:\\windows\\system32\\";
inline const std::string kWireGuardExe = "C:\\Program Files\\WireGuard\\wireguard.exe";
inline const std::string kWireGuard = "\"" + kWireGuardExe + "\"";
inline const std::string kNotInstalled =
    "WireGuard for Windows is not installed: " + kWireGuardExe + " not found.";
// Where the planted programs (bin/standins/planted_marker.exe) record a run.
inline const std::string kPlantedLog = "C:\\planted-ran.log";

// What the stand-in logs: its arguments per run, and the service program's
// command line with its default start and stop times.
inline const std::string kInstall = "/installtunnelservice C:\\vpn\\Thistlecove.conf";
inline const std::string kUninstall = "/uninstalltunnelservice Thistlecove";
inline const std::string kServiceLine =
    "/tunnelservice C:\\vpn\\Thistlecove.conf C:\\wireguard-standin.log 1500 700";
// What the service says once it runs from the client's file.
inline std::string RunningLine(const std::string& serverIp) {
    return "running: Endpoint = " + serverIp + ":51820, PublicKey = " + kServerKey;
}

// kBroken: installed and stopped, its program gone.
enum class Service { kAbsent, kRunning, kStopped, kBroken };
enum class Action { kConnect, kDisconnect };

// ---- Files -----------------------------------------------------------------

// Removes whatever is at `path`, read-only or not.
inline void RemovePath(const std::string& path) {
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(path, ignored))) {
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(path, ignored);
    }
}

// The stand-in's own log (tests/standins/wireguard_exe), one line per run.
inline std::string StandinLogPath() {
    const char* path = std::getenv("THISTLECOVE_WIREGUARD_LOG");
    return path && *path ? path : "C:\\wireguard-standin.log";
}

inline std::vector<std::string> StandinLog() {
    return CrlfLines(ReadFile(StandinLogPath()).value_or(""));
}

// A command line of the test's own, through the command interpreter (the
// client itself runs none): "..." keeps cmd from taking the quotes apart.
inline int RunCmd(const std::string& line) {
    return std::system(("\"" + line + "\"").c_str());
}

// ---- Services --------------------------------------------------------------

// The state of a service (SERVICE_RUNNING...), 0 if there is no such service.
inline DWORD ServiceState(const std::string& name) {
    DWORD state = 0;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (SC_HANDLE service =
            manager ? OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS) : nullptr) {
        SERVICE_STATUS status;
        if (QueryServiceStatus(service, &status)) {
            state = status.dwCurrentState;
        }
        CloseServiceHandle(service);
    }
    if (manager) {
        CloseServiceHandle(manager);
    }
    return state;
}

// Waits (boundedly, as Wine may be slow to start processes) while the
// service is in one of `passing`; returns the state it settled in.
inline DWORD SettledState(const std::string& name, std::vector<DWORD> passing) {
    DWORD state = ServiceState(name);
    for (int i = 0; i < 1200 && std::count(passing.begin(), passing.end(), state); ++i) {
        Sleep(50);
        state = ServiceState(name);
    }
    return state;
}

// Stops and deletes the service straight through the service manager, so
// the stand-in's log does not see it.
inline void RemoveService(const std::string& name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        return;
    }
    if (SC_HANDLE service =
            OpenServiceA(manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)) {
        SERVICE_STATUS status;
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        SettledState(name, {SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_START_PENDING});
        DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    SettledState(name, {SERVICE_STOPPED});
}

inline bool PointServiceAt(const std::string& name, const std::string& program) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager ? OpenServiceA(manager, name.c_str(), SERVICE_CHANGE_CONFIG) : nullptr;
    const bool ok = service && ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                                    SERVICE_NO_CHANGE, program.c_str(), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service) {
        CloseServiceHandle(service);
    }
    if (manager) {
        CloseServiceHandle(manager);
    }
    return ok;
}

// ---- Fixture ---------------------------------------------------------------

class WineTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CONFIG_PATH, kConfigPath) << "built with another THISTLECOVE_CONFIG_DIR";
        ASSERT_TRUE(ReportOwnersAsWindows()) << "the program does not import GetSecurityInfo";
        Clean();
        ASSERT_EQ(ServiceState(kService), 0u) << "could not remove " << kService;
        ASSERT_FALSE(fs::exists(fs::symlink_status(kConfigDir)))
            << "could not remove " << kConfigDir;
        debugLog.clear();
    }
    void TearDown() override { Clean(); }

    static void Clean() {
        RemoveService(kService);
        RemovePath(kConfigDir);
        RemovePath(StandinLogPath());
    }

    // The tunnel service as the stand-in installs it, and a fresh stand-in log.
    static void InstallService(bool running) {
        ASSERT_TRUE(WriteConfig({kServerKey, kClientKey, "10.7.0.2/32", "192.0.2.1"}));
        ASSERT_EQ(RunProgram(kWireGuardExe, {"/installtunnelservice", kConfigPath}), 0);
        ASSERT_EQ(SettledState(kService, {SERVICE_START_PENDING}),
                  static_cast<DWORD>(SERVICE_RUNNING));
        if (!running) {
            ASSERT_EQ(RunProgram(kSystem32 + "net.exe", {"stop", kService}), 0);
            ASSERT_EQ(SettledState(kService, {SERVICE_RUNNING, SERVICE_STOP_PENDING}),
                      static_cast<DWORD>(SERVICE_STOPPED));
        }
        RemovePath(StandinLogPath());
        debugLog.clear();
    }

    static bool Connect(const std::string& serverIp = "192.0.2.1") {
        return WindowsTunnelBackend()
            .connect(CurrentStopToken(), {kServerKey, kClientKey, "10.7.0.2/32", serverIp})
            .ok;
    }
};
