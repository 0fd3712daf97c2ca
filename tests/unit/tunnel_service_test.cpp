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
        EXPECT_EQ(Disconnect().ok, c.result);
    }
    log.insert(log.end(), c.log.begin(), c.log.end());

    // Changes return once queued: how often the wait asks depends on how soon
    // the job is done, so the questions in a row count as one.
    EXPECT_EQ(CollapseRepeats(systemctl_->Calls()), CollapseRepeats(c.calls));
    EXPECT_EQ(WithoutWaitTimes(debugLog), JoinLines(log));
    EXPECT_EQ(systemctl_->IsEnabled(kUnit), c.enabledAfter);
    EXPECT_EQ(systemctl_->IsActive(kUnit), c.activeAfter);
    // Connected means running from the file just written.
    if (c.action == Action::kConnect && c.result) {
        EXPECT_EQ(systemctl_->Loaded(kUnit), ReadFile(CONFIG_PATH));
    }
}

const std::string kRun = "Running: " + kStandins + "/systemctl ";
// One process asks systemd whether the unit is enabled, whether it is active
// and whether a job for it is queued.
const std::string kShow = "show --property=ActiveState,UnitFileState,Job " + kUnit;
const std::string kAlreadyInstalled = "Tunnel service already installed, checking state...";
const std::string kWaitStart = "Waiting for the tunnel service to start...";
const std::string kWaitStop = "Waiting for the tunnel service to stop...";
// Every wait says how long it took; WithoutWaitTimes turns the figure into N.
const std::string kWaitEnded = "Wait ended after N s.";
const std::string kNotStarted = "Tunnel service did not start.";
// What a failed start leaves behind is taken back: no unit enabled.
const std::vector<std::string> kCleanupCalls = {kShow, "--no-block disable --now " + kUnit, kShow};
const std::vector<std::string> kCleanupLog = {
    kNotStarted, kRun + "--no-block disable --now " + kUnit, kWaitStop, kWaitEnded,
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
                     {kShow, "--no-block enable --now " + kUnit, kShow},
                     {"Installing tunnel service...", kRun + "--no-block enable --now " + kUnit,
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
                     {kShow, "--no-block enable --now " + kUnit, kShow},
                     {"Installing tunnel service...", kRun + "--no-block enable --now " + kUnit,
                      "Command failed with exit code 1", kNotStarted},
                     false,
                     false},
        // wg-quick refuses the file: the job fails and systemd keeps the unit
        // enabled, to fail again at every boot, so it is disabled.
        SequenceCase{
            "RefusedConfiguration", false, false, "", Action::kConnect, "", false,
            Then({kShow, "--no-block enable --now " + kUnit}, kCleanupCalls),
            // Queued, so the command succeeds; the job fails, and the
            // wait sees it.
            Then({"Installing tunnel service...", kRun + "--no-block enable --now " + kUnit,
                  "Tunnel service installed.", kWaitStart, kWaitEnded},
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
                     {kShow, "--no-block restart " + kUnit, kShow},
                     {kAlreadyInstalled, kRestarting, kRun + "--no-block restart " + kUnit,
                      kWaitStart, kWaitEnded, kStarted},
                     true,
                     true},
        SequenceCase{"AlreadyRunningRestartRefused", true, true, "", Action::kConnect, "", false,
                     Then({kShow, "--no-block restart " + kUnit}, kCleanupCalls),
                     Then({kAlreadyInstalled, kRestarting, kRun + "--no-block restart " + kUnit,
                           kWaitStart, kWaitEnded},
                          kCleanupLog),
                     false, false},
        SequenceCase{"InstalledButStopped",
                     true,
                     false,
                     "",
                     Action::kConnect,
                     "192.0.2.1",
                     true,
                     {kShow, kShow, "--no-block start " + kUnit, kShow},
                     {kAlreadyInstalled, kStarting, kRun + "--no-block start " + kUnit, kWaitStart,
                      kWaitEnded, kStarted},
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
                     {kShow, kShow, "--no-block restart " + kUnit, kShow},
                     {kAlreadyInstalled, kStarting, kRun + "--no-block restart " + kUnit,
                      kWaitStart, kWaitEnded, kStarted},
                     true,
                     true,
                     true},
        SequenceCase{"FailedStart", true, false, "start:5", Action::kConnect, "192.0.2.1", false,
                     Then({kShow, kShow, "--no-block start " + kUnit}, kCleanupCalls),
                     Then({kAlreadyInstalled, kStarting, kRun + "--no-block start " + kUnit,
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
                     {"--no-block disable --now " + kUnit, kShow},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kRun + "--no-block disable --now " + kUnit, kWaitStop, kWaitEnded},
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
                     {"--no-block disable --now " + kUnit, kShow},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kRun + "--no-block disable --now " + kUnit, kWaitStop, kWaitEnded},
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
                     {"--no-block disable --now " + kUnit, kShow},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kRun + "--no-block disable --now " + kUnit, "Command failed with exit code 1",
                      "Tunnel service is not running."},
                     true,
                     false},
        SequenceCase{
            "DisconnectFailsWhileRunning",
            true,
            true,
            "disable:4",
            Action::kDisconnect,
            "",
            false,
            {"--no-block disable --now " + kUnit, kShow},
            {"Disconnecting VPN...", "Uninstalling tunnel service...",
             kRun + "--no-block disable --now " + kUnit, "Command failed with exit code 4"},
            true,
            true},
        // The removal failed and systemd cannot be asked: nothing says the
        // tunnel is gone, so the disconnection failed.
        SequenceCase{
            "DisconnectFailsAndStateCannotBeAsked",
            true,
            true,
            "disable show",
            Action::kDisconnect,
            "",
            false,
            {"--no-block disable --now " + kUnit, kShow},
            {"Disconnecting VPN...", "Uninstalling tunnel service...",
             kRun + "--no-block disable --now " + kUnit, "Command failed with exit code 1"},
            true,
            true}),
    CaseName<SequenceCase>);

// A start that never ends, because systemctl never returns or because the
// unit's start job never finishes (Debian's wg-quick@ retries a name that
// does not resolve for ever): the attempt fails within its deadlines and
// leaves no unit enabled, no job and nothing running. The waits take a
// clock of their own; the stand-in's job runs meanwhile in real time.
struct NeverEndingCase {
    const char* name;
    const char* hang;          // THISTLECOVE_SYSTEMCTL_HANG
    const char* startSeconds;  // THISTLECOVE_SYSTEMCTL_START_SECONDS
    std::vector<std::string> log;
};
class NeverEndingStartTest : public TunnelServiceTest,
                             public ::testing::WithParamInterface<NeverEndingCase> {
protected:
    void SetUp() override {
        TunnelServiceTest::SetUp();
        SetTunnelWaitClock(Now, Pause);
        // Long enough for the hanging systemctl to have made its change on
        // a loaded machine, as the real one would have.
        SetTunnelProgramDeadlines(std::chrono::seconds(5), std::chrono::seconds(2));
    }
    void TearDown() override {
        SetTunnelWaitClock(nullptr, nullptr);
        SetTunnelProgramDeadlines(std::chrono::seconds(5), std::chrono::seconds(20));
        TunnelServiceTest::TearDown();
    }
    static std::chrono::steady_clock::time_point Now() { return now_; }
    static void Pause(std::chrono::milliseconds duration) { now_ += duration; }
    static inline std::chrono::steady_clock::time_point now_{};
};

TEST_P(NeverEndingStartTest, FailsWithinItsDeadlinesAndLeavesNothing) {
    const NeverEndingCase& c = GetParam();
    systemctl_->Hang(c.hang);
    systemctl_->StartTakes(c.startSeconds);
    EXPECT_FALSE(Connect());
    const std::vector<std::string> log =
        Then({"Preparing to connect VPN...", "Writing config to: " + CONFIG_PATH,
              "Installing tunnel service...", kRun + "--no-block enable --now " + kUnit},
             c.log);
    EXPECT_EQ(WithoutWaitTimes(debugLog), JoinLines(Then(log, kCleanupLog)));
    EXPECT_FALSE(systemctl_->IsEnabled(kUnit));
    EXPECT_FALSE(systemctl_->IsActive(kUnit));
    EXPECT_FALSE(systemctl_->HasJob(kUnit));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, NeverEndingStartTest,
    ::testing::Values(NeverEndingCase{"SystemctlNeverReturns",
                                      "enable",
                                      "0",
                                      {"Command did not finish within 2.0 s and was ended."}},
                      NeverEndingCase{"StartJobNeverEnds",
                                      "",
                                      "infinity",
                                      {"Tunnel service installed.", kWaitStart, kWaitEnded}}),
    CaseName<NeverEndingCase>);

// Install, move to another server, remove, install again: each step finds
// what the last left, and the running tunnel always uses the newest file.
TEST_F(TunnelServiceTest, ConnectDisconnectCycle) {
    ASSERT_TRUE(Connect("192.0.2.1"));
    ASSERT_TRUE(Connect("198.51.100.7"));
    EXPECT_NE(systemctl_->Loaded(kUnit).find("Endpoint = 198.51.100.7:51820\n"), std::string::npos)
        << systemctl_->Loaded(kUnit);
    ASSERT_TRUE(Disconnect());
    ASSERT_TRUE(Connect("203.0.113.5"));
    EXPECT_EQ(CollapseRepeats(systemctl_->Calls()),
              (std::vector<std::string>{kShow, "--no-block enable --now " + kUnit, kShow,
                                        "--no-block restart " + kUnit, kShow,
                                        "--no-block disable --now " + kUnit, kShow,
                                        "--no-block enable --now " + kUnit, kShow}));
    EXPECT_TRUE(systemctl_->IsActive(kUnit));
    EXPECT_NE(systemctl_->Loaded(kUnit).find("Endpoint = 203.0.113.5:51820\n"), std::string::npos);
}

// Whether the tunnel runs takes one question to systemd, and logs nothing.
struct StartupCase {
    const char* name;
    bool enabled, active;
    bool running;
    bool interface = true;  // an active unit's interface exists
};
class StartupQueryTest : public TunnelServiceTest,
                         public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupQueryTest, AsksOnce) {
    const StartupCase& c = GetParam();
    systemctl_->SetUnit(kUnit, c.enabled, c.active, c.interface);
    TunnelState state = TunnelState::kUnknown;
    EXPECT_TRUE(SystemdTunnelBackend().state(CurrentStopToken(), state));
    EXPECT_EQ(state == TunnelState::kRunning, c.running);
    EXPECT_EQ(systemctl_->Calls(), std::vector<std::string>{kShow});
    EXPECT_EQ(debugLog, "");
}

INSTANTIATE_TEST_SUITE_P(States, StartupQueryTest,
                         ::testing::Values(StartupCase{"Running", true, true, true},
                                           StartupCase{"RunningNotEnabled", false, true, true},
                                           StartupCase{"EnabledStopped", true, false, false},
                                           // A leftover of a tunnel taken down outside systemd.
                                           StartupCase{"ActiveWithoutInterface", true, true, false,
                                                       false},
                                           StartupCase{"Nothing", false, false, false}),
                         CaseName<StartupCase>);

}  // namespace tunnel_test
