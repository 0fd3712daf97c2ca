// The tunnel service sequences under Wine, against the stand-in that behaves
// like WireGuard for Windows: the client waits for the service to run or to
// go, restarts it with a new file, installs a broken one again, and finds a
// running tunnel at start-up.
#include "windows_test_support.h"

namespace {

#include "../case_names.h"
#include "../wait_times.h"

// ---- Service sequences -----------------------------------------------------

struct SequenceCase {
    const char* name;
    Service before;
    Action action;
    const char* serverIp;  // for a connection: "" makes a file the service refuses
    bool result;
    std::vector<std::string> log;      // the debug log
    std::vector<std::string> standin;  // what the stand-in was run with and said, in order
    DWORD stateAfter;                  // 0: no service
};
class ServiceSequenceTest : public WineTunnelTest,
                            public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(ServiceSequenceTest, RunsTheExpectedCommands) {
    const SequenceCase& c = GetParam();
    if (c.before != Service::kAbsent) {
        ASSERT_NO_FATAL_FAILURE(InstallService(c.before == Service::kRunning));
    }
    if (c.before == Service::kBroken) {
        ASSERT_TRUE(PointServiceAt(kService, "C:\\nowhere\\missing.exe"));
    }
    EXPECT_EQ(c.action == Action::kConnect ? Connect(c.serverIp) : BackendDisconnect().ok,
              c.result);
    EXPECT_EQ(WithoutWaitTimes(debugLog), JoinLines(c.log));
    // The client waited: nothing is pending any more when it returns.
    EXPECT_EQ(ServiceState(kService), c.stateAfter);
    EXPECT_EQ(StandinLog(), c.standin);
}

const std::string kPreparing = "Preparing to connect VPN...";
const std::string kWriting = "Writing config to: C:\\vpn\\Thistlecove.conf";
const std::string kAlreadyInstalled = "Tunnel service already installed, checking state...";
const std::string kWaitStart = "Waiting for the tunnel service to start...";
const std::string kWaitStop = "Waiting for the tunnel service to stop...";
// Every wait says how long it took; WithoutWaitTimes turns the figure into N.
const std::string kWaitEnded = "Wait ended after N s.";
const std::string kStarted = "VPN tunnel started successfully.";
const std::string kRunInstall = "Running: " + kWireGuard + " " + kInstall;
const std::string kRunUninstall = "Running: " + kWireGuard + " " + kUninstall;
const std::string kRunStart = "Running: " + kSystem32 + "net.exe start " + kService;
const std::string kStarting =
    "Tunnel installed but not running, starting: WireGuardTunnel$Thistlecove";

INSTANTIATE_TEST_SUITE_P(
    States, ServiceSequenceTest,
    ::testing::Values(
        SequenceCase{"FirstConnectInstallsAndWaits",
                     Service::kAbsent,
                     Action::kConnect,
                     "192.0.2.1",
                     true,
                     {kPreparing, kWriting, "Installing tunnel service...", kRunInstall,
                      "Tunnel service installed.", kWaitStart, kWaitEnded, kStarted},
                     {kInstall, kServiceLine, RunningLine("192.0.2.1")},
                     SERVICE_RUNNING},
        // The service takes the file apart itself, after the install returned,
        // and stays installed with automatic start: the client uninstalls it.
        SequenceCase{"RefusedConfiguration",
                     Service::kAbsent,
                     Action::kConnect,
                     "",
                     false,
                     {kPreparing, kWriting, "Installing tunnel service...", kRunInstall,
                      "Tunnel service installed.", kWaitStart, kWaitEnded,
                      "Tunnel service did not start.", kRunUninstall, kWaitStop, kWaitEnded,
                      "Removed the tunnel service that did not start."},
                     {kInstall, kServiceLine, "refused: invalid Endpoint ':51820'", kUninstall},
                     0},
        // Running from the old file: removed, waited for, installed again.
        SequenceCase{
            "AlreadyRunningIsRestarted",
            Service::kRunning,
            Action::kConnect,
            "198.51.100.7",
            true,
            {kPreparing, kWriting, kAlreadyInstalled,
             "Tunnel already running: restarting it with the new configuration.", kRunUninstall,
             kWaitStop, kWaitEnded, kRunInstall, kWaitStart, kWaitEnded, kStarted},
            {kUninstall, kInstall, kServiceLine, RunningLine("198.51.100.7")},
            SERVICE_RUNNING},
        // net start runs the installed service program, not the installer.
        SequenceCase{"InstalledButStopped",
                     Service::kStopped,
                     Action::kConnect,
                     "192.0.2.1",
                     true,
                     {kPreparing, kWriting, kAlreadyInstalled, kStarting, kRunStart, kWaitStart,
                      kWaitEnded, kStarted},
                     {kServiceLine, RunningLine("192.0.2.1")},
                     SERVICE_RUNNING},
        // A service that cannot start is made anew by the install command.
        SequenceCase{"BrokenServiceIsInstalledAgain",
                     Service::kBroken,
                     Action::kConnect,
                     "192.0.2.1",
                     true,
                     {kPreparing, kWriting, kAlreadyInstalled, kStarting, kRunStart,
                      "Command failed with exit code 1", "Installing the tunnel service again...",
                      kRunInstall, kWaitStart, kWaitEnded, kStarted},
                     {kInstall, kServiceLine, RunningLine("192.0.2.1")},
                     SERVICE_RUNNING},
        SequenceCase{"DisconnectRunning",
                     Service::kRunning,
                     Action::kDisconnect,
                     "",
                     true,
                     {"Disconnecting VPN...", "Uninstalling tunnel service...", kRunUninstall,
                      kWaitStop, kWaitEnded},
                     {kUninstall},
                     0},
        SequenceCase{"DisconnectStopped",
                     Service::kStopped,
                     Action::kDisconnect,
                     "",
                     true,
                     {"Disconnecting VPN...", "Uninstalling tunnel service...", kRunUninstall,
                      kWaitStop, kWaitEnded},
                     {kUninstall},
                     0},
        // The stand-in's own exit code comes through cmd unchanged; with no
        // service left, the client is disconnected all the same.
        SequenceCase{"DisconnectNothingInstalled",
                     Service::kAbsent,
                     Action::kDisconnect,
                     "",
                     true,
                     {"Disconnecting VPN...", "Uninstalling tunnel service...", kRunUninstall,
                      "Command failed with exit code 1", "Tunnel service was already gone."},
                     {kUninstall},
                     0}),
    CaseName<SequenceCase>);

// Install, move to another server, remove and at once install again: each
// step finds what the last left, and the newest file is the one running.
TEST_F(WineTunnelTest, ConnectDisconnectCycle) {
    ASSERT_TRUE(Connect("192.0.2.1"));
    ASSERT_TRUE(Connect("198.51.100.7"));
    ASSERT_TRUE(BackendDisconnect());
    ASSERT_EQ(ServiceState(kService), 0u);
    ASSERT_TRUE(Connect("203.0.113.5"));
    EXPECT_EQ(ServiceState(kService), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(StandinLog(), (std::vector<std::string>{
                                kInstall, kServiceLine, RunningLine("192.0.2.1"), kUninstall,
                                kInstall, kServiceLine, RunningLine("198.51.100.7"), kUninstall,
                                kInstall, kServiceLine, RunningLine("203.0.113.5")}));
}

// Removed but still stopping: listed, marked for deletion, not startable.
// The client installs it again, and the install waits for the old one.
TEST_F(WineTunnelTest, MarkedForDeletionIsInstalledAgain) {
    SetEnvironmentVariableA("THISTLECOVE_WIREGUARD_STOP_MS", "3000");
    ASSERT_NO_FATAL_FAILURE(InstallService(true));
    SetEnvironmentVariableA("THISTLECOVE_WIREGUARD_STOP_MS", nullptr);
    ASSERT_EQ(RunProgram(kWireGuardExe, {"/uninstalltunnelservice", "Thistlecove"}), 0);
    ASSERT_EQ(BackendState(), TunnelState::kMarkedForDeletion)
        << "the removed service went at once";
    RemovePath(StandinLogPath());
    EXPECT_TRUE(Connect("198.51.100.7")) << debugLog;
    EXPECT_EQ(ServiceState(kService), static_cast<DWORD>(SERVICE_RUNNING));
    const std::vector<std::string> log = StandinLog();
    EXPECT_EQ(log.empty() ? "" : log.back(), RunningLine("198.51.100.7"));
    EXPECT_NE(debugLog.find("Installing the tunnel service again...\n" + kRunInstall + "\n"),
              std::string::npos)
        << debugLog;
}

// Start-up asks once whether the tunnel runs.
TEST_F(WineTunnelTest, StartupFindsARunningTunnel) {
    EXPECT_FALSE(StartupFindsRunning());
    ASSERT_NO_FATAL_FAILURE(InstallService(false));
    EXPECT_FALSE(StartupFindsRunning());
    EXPECT_EQ(debugLog, "");
    ASSERT_EQ(RunProgram(kSystem32 + "net.exe", {"start", kService}), 0);
    ASSERT_EQ(SettledState(kService, {SERVICE_START_PENDING}), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(StartupFindsRunning());
    EXPECT_EQ(debugLog, "Tunnel service is running.\n");
}

}  // namespace
