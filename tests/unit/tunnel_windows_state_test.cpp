// The tunnel's state straight from the service manager, under Wine against a
// real service (the stand-in's) in every state, with no program started to
// ask; the environment the programs the client does start are given; and no
// fallback to a path any user could plant a program at.
#include "tunnel_backend.h"
#include "windows_test_support.h"

#include <map>
#include <set>

#include <shlobj.h>

namespace {

#include "../case_names.h"

// Every process the client code starts goes through this program's import
// of CreateProcessW: counted here.
int processesStarted = 0;
// A handle a case holds to a deleted service, let go when the case ends.
SC_HANDLE heldService = nullptr;
decltype(&CreateProcessW) realCreateProcessW = nullptr;

BOOL WINAPI CountingCreateProcessW(LPCWSTR application, LPWSTR commandLine,
                                   LPSECURITY_ATTRIBUTES processAttributes,
                                   LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit,
                                   DWORD flags, LPVOID environment, LPCWSTR directory,
                                   LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information) {
    ++processesStarted;
    return realCreateProcessW(application, commandLine, processAttributes, threadAttributes,
                              inherit, flags, environment, directory, startup, information);
}

class ServiceStateTest : public WineTunnelTest {
protected:
    void SetUp() override {
        WineTunnelTest::SetUp();
        realCreateProcessW = reinterpret_cast<decltype(&CreateProcessW)>(PatchImport(
            "kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&CountingCreateProcessW)));
        ASSERT_NE(realCreateProcessW, nullptr);
        processesStarted = 0;
    }
    void TearDown() override {
        PatchImport("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(realCreateProcessW));
        if (heldService) {
            CloseServiceHandle(heldService);
            heldService = nullptr;
        }
        SetEnvironmentVariableA("THISTLECOVE_WIREGUARD_START_MS", nullptr);
        SetEnvironmentVariableA("THISTLECOVE_WIREGUARD_STOP_MS", nullptr);
        WineTunnelTest::TearDown();
    }

public:
    using WineTunnelTest::InstallService;
    // Installed by the stand-in, which returns while the service starts.
    static void InstallTakingItsTime(const char* startMs, const char* stopMs) {
        SetEnvironmentVariableA("THISTLECOVE_WIREGUARD_START_MS", startMs);
        SetEnvironmentVariableA("THISTLECOVE_WIREGUARD_STOP_MS", stopMs);
        ASSERT_TRUE(WriteConfig({kServerKey, kClientKey, "10.7.0.2/32", "192.0.2.1"}));
        ASSERT_EQ(RunProgram(kWireGuardExe, {"/installtunnelservice", kConfigPath}), 0);
    }
    static void Stop() {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceA(manager, kService.c_str(), SERVICE_STOP);
        SERVICE_STATUS status;
        ASSERT_TRUE(service && ControlService(service, SERVICE_CONTROL_STOP, &status));
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
};

struct StateCase {
    const char* name;
    void (*arrange)();
    TunnelState expected;
    // The service manager's own word for it, when the service exists.
    DWORD managerState;
};
class QueryTunnelStateTest : public ServiceStateTest,
                             public ::testing::WithParamInterface<StateCase> {};

TEST_P(QueryTunnelStateTest, AsksTheServiceManagerAndStartsNothing) {
    const StateCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    processesStarted = 0;
    EXPECT_EQ(static_cast<int>(BackendState()), static_cast<int>(c.expected));
    EXPECT_EQ(ServiceState(kService), c.managerState) << "the state moved on while asked";
    EXPECT_EQ(processesStarted, 0);
    // The hook does see what the client starts.
    RunProgram(kSystem32 + "cmd.exe", {"/c", "exit 0"});
    EXPECT_EQ(processesStarted, 1);
}

// A service the stand-in removed while it was still stopping stays, marked
// for deletion, until it has stopped; so does one deleted while someone
// holds a handle to it.
INSTANTIATE_TEST_SUITE_P(
    States, QueryTunnelStateTest,
    ::testing::Values(
        StateCase{"Absent", [] {}, TunnelState::kAbsent, 0},
        StateCase{"Running", [] { ServiceStateTest::InstallService(true); }, TunnelState::kRunning,
                  SERVICE_RUNNING},
        StateCase{"Stopped", [] { ServiceStateTest::InstallService(false); }, TunnelState::kStopped,
                  SERVICE_STOPPED},
        StateCase{"StartPending", [] { ServiceStateTest::InstallTakingItsTime("5000", "0"); },
                  TunnelState::kStarting, SERVICE_START_PENDING},
        StateCase{"StopPending",
                  [] {
                      ServiceStateTest::InstallTakingItsTime("0", "4000");
                      ASSERT_EQ(SettledState(kService, {SERVICE_START_PENDING}),
                                static_cast<DWORD>(SERVICE_RUNNING));
                      ServiceStateTest::Stop();
                  },
                  TunnelState::kStopping, SERVICE_STOP_PENDING},
        StateCase{
            "RemovedWhileStopping",
            [] {
                ServiceStateTest::InstallTakingItsTime("0", "4000");
                ASSERT_EQ(SettledState(kService, {SERVICE_START_PENDING}),
                          static_cast<DWORD>(SERVICE_RUNNING));
                ASSERT_EQ(RunProgram(kWireGuardExe, {"/uninstalltunnelservice", "Thistlecove"}), 0);
            },
            TunnelState::kMarkedForDeletion, SERVICE_STOP_PENDING},
        StateCase{"RemovedWhileHeld",
                  [] {
                      ServiceStateTest::InstallService(false);
                      SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
                      heldService = OpenServiceA(manager, kService.c_str(), DELETE);
                      CloseServiceHandle(manager);
                      ASSERT_TRUE(heldService && DeleteService(heldService));
                  },
                  TunnelState::kMarkedForDeletion, SERVICE_STOPPED}),
    CaseName<StateCase>);

// The client's own handles are closed after every question: once the
// holder lets go, the deleted service is gone at once.
TEST_F(ServiceStateTest, LeavesNoHandleOpen) {
    ASSERT_NO_FATAL_FAILURE(InstallService(false));
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE held = OpenServiceA(manager, kService.c_str(), DELETE);
    ASSERT_TRUE(held && DeleteService(held));
    ASSERT_EQ(BackendState(), TunnelState::kMarkedForDeletion);
    ASSERT_EQ(BackendState(), TunnelState::kMarkedForDeletion);
    CloseServiceHandle(held);
    CloseServiceHandle(manager);
    EXPECT_EQ(BackendState(), TunnelState::kAbsent);
}

// ---- What a started program sees -----------------------------------------

// The user's own variables (HKCU\Environment) reach the client; none of them
// reaches the programs it starts, and the system's own have their true values.
TEST_F(ServiceStateTest, ProgramsGetOnlyTheSystemsVariables) {
    const std::vector<std::pair<const char*, const char*>> hostile = {
        {"__COMPAT_LAYER", "RunAsInvoker"},
        {"SystemRoot", "C:\\evil"},
        {"windir", "C:\\evil"},
        {"ProgramFiles", "C:\\evil"},
        {"PATH", "C:\\evil"},
        {"TEMP", "C:\\evil"},
        {"CURL_CA_BUNDLE", "C:\\evil\\ca.pem"},
        {"COMSPEC", "C:\\evil\\cmd.exe"}};
    for (const auto& [name, value] : hostile) {
        SetEnvironmentVariableA(name, value);
    }
    const bool connected = Connect();
    SetEnvironmentVariableA("__COMPAT_LAYER", nullptr);
    SetEnvironmentVariableA("CURL_CA_BUNDLE", nullptr);
    SetEnvironmentVariableA("SystemRoot", "C:\\windows");
    SetEnvironmentVariableA("windir", "C:\\windows");
    SetEnvironmentVariableA("ProgramFiles", "C:\\Program Files");
    SetEnvironmentVariableA("PATH", "C:\\windows\\system32;C:\\windows");
    SetEnvironmentVariableA("TEMP", "C:\\windows\\temp");
    SetEnvironmentVariableA("COMSPEC", "C:\\windows\\system32\\cmd.exe");
    ASSERT_TRUE(connected) << debugLog;

    const std::set<std::string> allowed = {"COMSPEC",      "PATH",        "ProgramData",
                                           "ProgramFiles", "SystemDrive", "SystemRoot",
                                           "TEMP",         "TMP",         "windir"};
    std::map<std::string, std::string> seen;
    for (const std::string& line : CrlfLines(ReadFile(StandinLogPath() + ".env").value_or(""))) {
        const size_t equals = line.find('=', 1);
        const std::string name = line.substr(0, equals);
        seen[name] = equals == std::string::npos ? "" : line.substr(equals + 1);
        // Test builds pass the stand-ins' settings; Wine adds its own
        // (WINE...) and the current directories of drives ("=C:").
        if (name.rfind("THISTLECOVE_", 0) == 0 || name.rfind("WINE", 0) == 0 || name[0] == '=') {
            continue;
        }
        EXPECT_TRUE(allowed.count(name)) << "the stand-in saw " << line;
        EXPECT_EQ(line.find("evil"), std::string::npos) << line;
    }
    ASSERT_FALSE(seen.empty()) << "the stand-in recorded no environment";
    EXPECT_EQ(seen["SystemRoot"], "C:\\windows");
    EXPECT_EQ(seen["windir"], "C:\\windows");
    EXPECT_EQ(seen["PATH"], "C:\\windows\\system32");
    EXPECT_EQ(seen["COMSPEC"], "C:\\windows\\system32\\cmd.exe");
    EXPECT_EQ(seen["ProgramFiles"], "C:\\Program Files");
    EXPECT_EQ(seen["TEMP"], "C:\\windows\\Temp");
    EXPECT_EQ(seen.count("__COMPAT_LAYER"), 0u);
    EXPECT_EQ(seen.count("CURL_CA_BUNDLE"), 0u);
}

// ---- No Program Files, no WireGuard ----------------------------------------

HRESULT WINAPI NoKnownFolder(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR* path) {
    *path = nullptr;
    return E_FAIL;
}

// Without Program Files, "\WireGuard\wireguard.exe" would be looked up at
// the root of the current drive, where any user may create C:\WireGuard.
TEST_F(ServiceStateTest, UnknownProgramFilesIsNoWireGuard) {
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    const fs::path marker = fs::path(exe).parent_path() / "standins" / "planted_marker.exe";
    fs::create_directories("C:\\WireGuard");
    fs::copy_file(marker, "C:\\WireGuard\\wireguard.exe", fs::copy_options::overwrite_existing);
    RemovePath(kPlantedLog);
    void* real =
        PatchImport("shell32.dll", "SHGetKnownFolderPath", reinterpret_cast<void*>(&NoKnownFolder));
    ASSERT_NE(real, nullptr);
    const bool connected = Connect();
    const bool disconnected = BackendDisconnect().ok;
    PatchImport("shell32.dll", "SHGetKnownFolderPath", real);
    RemovePath("C:\\WireGuard");
    EXPECT_FALSE(connected);
    EXPECT_FALSE(disconnected);
    const std::string missing =
        "WireGuard for Windows is not installed: the Program Files folder is unknown.";
    EXPECT_EQ(debugLog, JoinLines({"Preparing to connect VPN...", missing, "Disconnecting VPN...",
                                   "Uninstalling tunnel service...", missing}));
    EXPECT_FALSE(fs::exists(kPlantedLog)) << ReadFile(kPlantedLog).value_or("");
    EXPECT_EQ(processesStarted, 0);
}

}  // namespace
