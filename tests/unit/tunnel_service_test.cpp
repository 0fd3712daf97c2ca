// The service command sequences of connecting and disconnecting, against the
// systemctl stand-in.
#include "tunnel_test_support.h"

namespace tunnel_test {

enum class Action { kConnect, kDisconnect };

struct SequenceCase {
    const char* name;
    bool enabled, active;  // the unit before
    const char* fail;      // THISTLECOVE_SYSTEMCTL_FAIL, or empty
    Action action;
    const char* serverIp;  // for a connection: "" makes a file the tunnel refuses
    bool result;
    std::vector<std::string> calls;
    // The debug log; for a connection, what follows its first two lines
    // ("Preparing to connect VPN..." and "Writing config to: ...").
    std::vector<std::string> log;
    bool enabledAfter, activeAfter;
    bool interfaceGone = false;  // before: the unit is active without its interface
};
class ServiceSequenceTest : public TunnelServiceTest,
                            public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(ServiceSequenceTest, RunsTheExpectedCommands) {
    const SequenceCase& c = GetParam();
    systemctl_->SetUnit(kUnit, c.enabled, c.active, !c.interfaceGone);
    if (*c.fail) {
        systemctl_->Fail(c.fail);
    }

    std::vector<std::string> log;
    if (c.action == Action::kConnect) {
        EXPECT_EQ(Connect(c.serverIp), c.result);
        log = {"Preparing to connect VPN...", "Writing config to: " + CONFIG_PATH};
    } else {
        EXPECT_EQ(DisconnectVPN(), c.result);
    }
    log.insert(log.end(), c.log.begin(), c.log.end());

    EXPECT_EQ(systemctl_->Calls(), c.calls);
    EXPECT_EQ(WithoutWaitTimes(debugLog), JoinLines(log));
    EXPECT_EQ(systemctl_->IsEnabled(kUnit), c.enabledAfter);
    EXPECT_EQ(systemctl_->IsActive(kUnit), c.activeAfter);
    // Connected means running from the file just written.
    if (c.action == Action::kConnect && c.result) {
        EXPECT_EQ(systemctl_->Loaded(kUnit), ReadFile(CONFIG_PATH));
    }
}

const std::string kRun = "Running: " + kStandins + "/systemctl ";
// One process asks systemd both whether the unit is enabled and whether it is active.
const std::string kShow = "show --property=ActiveState,UnitFileState " + kUnit;
const std::string kAlreadyInstalled = "Tunnel service already installed, checking state...";
const std::string kWaitStart = "Waiting for the tunnel service to start...";
const std::string kWaitStop = "Waiting for the tunnel service to stop...";
// Every wait says how long it took; WithoutWaitTimes turns the figure into N.
const std::string kWaitEnded = "Wait ended after N s.";
const std::string kNotStarted = "Tunnel service did not start.";
// What a failed start leaves behind is taken back: no unit enabled.
const std::vector<std::string> kCleanupCalls = {kShow, "disable --now " + kUnit, kShow};
const std::vector<std::string> kCleanupLog = {kNotStarted, kRun + "disable --now " + kUnit,
                                              kWaitStop, kWaitEnded,
                                              "Removed the tunnel service that did not start."};

std::vector<std::string> Then(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}
const std::string kStarted = "VPN tunnel started successfully.";
const std::string kRestarting = "Tunnel already running: restarting it with the new configuration.";
const std::string kStarting = "Tunnel installed but not running, starting: " + kUnit;

INSTANTIATE_TEST_SUITE_P(
    States, ServiceSequenceTest,
    ::testing::Values(
        SequenceCase{"FirstConnectInstalls",
                     false,
                     false,
                     "",
                     Action::kConnect,
                     "192.0.2.1",
                     true,
                     {kShow, "enable --now " + kUnit, kShow},
                     {"Installing tunnel service...", kRun + "enable --now " + kUnit,
                      "Tunnel service installed.", kWaitStart, kWaitEnded, kStarted},
                     true,
                     true},
        SequenceCase{"FailedInstall",
                     false,
                     false,
                     "enable",
                     Action::kConnect,
                     "192.0.2.1",
                     false,
                     // Nothing was enabled: nothing to take back.
                     {kShow, "enable --now " + kUnit, kShow},
                     {"Installing tunnel service...", kRun + "enable --now " + kUnit,
                      "Command failed with exit code 1", kNotStarted},
                     false,
                     false},
        // wg-quick refuses the file: the job fails and systemd keeps the unit
        // enabled, to fail again at every boot, so it is disabled.
        SequenceCase{"RefusedConfiguration", false, false, "", Action::kConnect, "", false,
                     Then({kShow, "enable --now " + kUnit}, kCleanupCalls),
                     Then({"Installing tunnel service...", kRun + "enable --now " + kUnit,
                           "Command failed with exit code 1"},
                          kCleanupLog),
                     false, false},
        // A running tunnel is restarted so that it uses the new file.
        SequenceCase{"AlreadyRunning",
                     true,
                     true,
                     "",
                     Action::kConnect,
                     "192.0.2.1",
                     true,
                     {kShow, "restart " + kUnit, kShow},
                     {kAlreadyInstalled, kRestarting, kRun + "restart " + kUnit, kWaitStart,
                      kWaitEnded, kStarted},
                     true,
                     true},
        SequenceCase{"AlreadyRunningRestartRefused", true, true, "", Action::kConnect, "", false,
                     Then({kShow, "restart " + kUnit}, kCleanupCalls),
                     Then({kAlreadyInstalled, kRestarting, kRun + "restart " + kUnit,
                           "Command failed with exit code 1"},
                          kCleanupLog),
                     false, false},
        SequenceCase{"InstalledButStopped",
                     true,
                     false,
                     "",
                     Action::kConnect,
                     "192.0.2.1",
                     true,
                     {kShow, kShow, "start " + kUnit, kShow},
                     {kAlreadyInstalled, kStarting, kRun + "start " + kUnit, kWaitStart, kWaitEnded,
                      kStarted},
                     true,
                     true},
        // wg-quick@ stays active after its interface went: not running, and
        // started again by a restart, since start would do nothing.
        SequenceCase{"ActiveWithoutInterface",
                     true,
                     true,
                     "",
                     Action::kConnect,
                     "192.0.2.1",
                     true,
                     {kShow, kShow, "restart " + kUnit, kShow},
                     {kAlreadyInstalled, kStarting, kRun + "restart " + kUnit, kWaitStart,
                      kWaitEnded, kStarted},
                     true,
                     true,
                     true},
        SequenceCase{"FailedStart", true, false, "start:5", Action::kConnect, "192.0.2.1", false,
                     Then({kShow, kShow, "start " + kUnit}, kCleanupCalls),
                     Then({kAlreadyInstalled, kStarting, kRun + "start " + kUnit,
                           "Command failed with exit code 5"},
                          kCleanupLog),
                     false, false},
        SequenceCase{"DisconnectRunning",
                     true,
                     true,
                     "",
                     Action::kDisconnect,
                     "",
                     true,
                     {"disable --now " + kUnit, kShow},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kRun + "disable --now " + kUnit, kWaitStop, kWaitEnded},
                     false,
                     false},
        // systemd disables a unit that was never enabled without complaint.
        SequenceCase{"DisconnectNothingInstalled",
                     false,
                     false,
                     "",
                     Action::kDisconnect,
                     "",
                     true,
                     {"disable --now " + kUnit, kShow},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kRun + "disable --now " + kUnit, kWaitStop, kWaitEnded},
                     false,
                     false},
        // The command failed, but nothing runs: disconnected all the same.
        SequenceCase{"DisconnectFailsWithNothingRunning",
                     true,
                     false,
                     "disable",
                     Action::kDisconnect,
                     "",
                     true,
                     {"disable --now " + kUnit, kShow},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kRun + "disable --now " + kUnit, "Command failed with exit code 1",
                      "Tunnel service is not running."},
                     true,
                     false},
        SequenceCase{"DisconnectFailsWhileRunning",
                     true,
                     true,
                     "disable:4",
                     Action::kDisconnect,
                     "",
                     false,
                     {"disable --now " + kUnit, kShow},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kRun + "disable --now " + kUnit, "Command failed with exit code 4"},
                     true,
                     true}),
    CaseName<SequenceCase>);

// Install, move to another server, remove, install again: each step finds
// what the last left, and the running tunnel always uses the newest file.
TEST_F(TunnelServiceTest, ConnectDisconnectCycle) {
    ASSERT_TRUE(Connect("192.0.2.1"));
    ASSERT_TRUE(Connect("198.51.100.7"));
    EXPECT_NE(systemctl_->Loaded(kUnit).find("Endpoint = 198.51.100.7:51820\n"), std::string::npos)
        << systemctl_->Loaded(kUnit);
    ASSERT_TRUE(DisconnectVPN());
    ASSERT_TRUE(Connect("203.0.113.5"));
    EXPECT_EQ(systemctl_->Calls(),
              (std::vector<std::string>{kShow, "enable --now " + kUnit, kShow, kShow,
                                        "restart " + kUnit, kShow, "disable --now " + kUnit, kShow,
                                        kShow, "enable --now " + kUnit, kShow}));
    EXPECT_TRUE(systemctl_->IsActive(kUnit));
    EXPECT_NE(systemctl_->Loaded(kUnit).find("Endpoint = 203.0.113.5:51820\n"), std::string::npos);
}

// Start-up asks once whether the tunnel runs, and says so only when it does.
struct StartupCase {
    const char* name;
    bool enabled, active;
    bool running;
    std::string log;
    bool interface = true;  // an active unit's interface exists
};
class StartupQueryTest : public TunnelServiceTest,
                         public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupQueryTest, AsksOnce) {
    const StartupCase& c = GetParam();
    systemctl_->SetUnit(kUnit, c.enabled, c.active, c.interface);
    EXPECT_EQ(IsTunnelServiceRunning(), c.running);
    EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{kShow});
    EXPECT_EQ(debugLog, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    States, StartupQueryTest,
    ::testing::Values(StartupCase{"Running", true, true, true, "Tunnel service is running.\n"},
                      StartupCase{"RunningNotEnabled", false, true, true,
                                  "Tunnel service is running.\n"},
                      StartupCase{"EnabledStopped", true, false, false, ""},
                      // A leftover of a tunnel taken down outside systemd.
                      StartupCase{"ActiveWithoutInterface", true, true, false, "", false},
                      StartupCase{"Nothing", false, false, false, ""}),
    CaseName<StartupCase>);

}  // namespace tunnel_test
