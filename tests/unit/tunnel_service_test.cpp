// What connecting and disconnecting ask of systemd, on the bus, against the
// systemd stand-in.
#include "tunnel_test_support.h"

namespace tunnel_test {

enum class Action { kConnect, kDisconnect };

struct SequenceCase {
    const char* name;
    bool enabled, active;  // the unit before
    const char* fail;      // methods that fail (the stand-in's knob), or empty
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
    systemd_->SetUnit(kUnit, c.enabled, c.active, !c.interfaceGone);
    if (*c.fail) {
        systemd_->Fail(c.fail);
    }

    std::vector<std::string> log;
    if (c.action == Action::kConnect) {
        EXPECT_EQ(Connect(c.serverIp), c.result);
        log = {"Preparing to connect VPN...", "Writing config to: " + CONFIG_PATH};
    } else {
        EXPECT_EQ(Disconnect().ok, c.result);
    }
    log.insert(log.end(), c.log.begin(), c.log.end());

    EXPECT_EQ(systemd_->Calls(), c.calls);
    EXPECT_EQ(WithoutWaitTimes(debugLog), JoinLines(log));
    EXPECT_EQ(systemd_->IsEnabled(kUnit), c.enabledAfter);
    EXPECT_EQ(systemd_->IsActive(kUnit), c.activeAfter);
    // Connected means running from the file just written.
    if (c.action == Action::kConnect && c.result) {
        EXPECT_EQ(systemd_->Loaded(kUnit), ReadFile(CONFIG_PATH));
    }
}

const std::string kService = kUnit + ".service";
const std::string kAsk = "Asking systemd: ";
// Each call as systemd's manager gets it, and as the log says it.
const std::vector<std::string> kEnableCalls = {"EnableUnitFiles " + kService + " false false",
                                               "Reload", "StartUnit " + kService + " replace"};
const std::vector<std::string> kEnableLog = {kAsk + "EnableUnitFiles " + kService, kAsk + "Reload",
                                             kAsk + "StartUnit " + kService + " replace"};
const std::vector<std::string> kDisableCalls = {"DisableUnitFiles " + kService + " false", "Reload",
                                                "StopUnit " + kService + " replace"};
const std::vector<std::string> kDisableLog = {kAsk + "DisableUnitFiles " + kService,
                                              kAsk + "Reload",
                                              kAsk + "StopUnit " + kService + " replace"};
const std::string kStartCall = "StartUnit " + kService + " replace";
const std::string kRestartCall = "RestartUnit " + kService + " replace";
const std::string kResetCall = "ResetFailedUnit " + kService;
const std::string kAlreadyInstalled = "Tunnel service already installed, checking state...";
const std::string kWaitStart = "Waiting for the tunnel service to start...";
const std::string kWaitStop = "Waiting for the tunnel service to stop...";
// Every wait says how long it took; WithoutWaitTimes turns the figure into N.
const std::string kWaitEnded = "Wait ended after N s.";
const std::string kNotStarted = "Tunnel service did not start.";
const std::string kJobFailed = "systemd's job for " + kService + " ended: failed.";
std::string Refused(const std::string& method) {
    return "systemd refused: org.freedesktop.DBus.Error.Failed: " + method +
           " failed (injected failure)";
}

std::vector<std::string> Then(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}
// What a failed start leaves behind is taken back: no unit enabled, and a
// unit left "failed" reset.
const std::vector<std::string> kCleanupCalls = Then(kDisableCalls, {kResetCall});
const std::vector<std::string> kCleanupLog = Then(
    Then({kNotStarted}, kDisableLog),
    {kWaitStop, kWaitEnded, kAsk + kResetCall, "Removed the tunnel service that did not start."});
// A failed start that never got a job leaves nothing failed.
const std::vector<std::string> kCleanupUnfailedCalls = kDisableCalls;
const std::vector<std::string> kCleanupUnfailedLog =
    Then(Then({kNotStarted}, kDisableLog),
         {kWaitStop, kWaitEnded, "Removed the tunnel service that did not start."});
const std::string kStarted = "VPN tunnel started successfully.";
const std::string kRestarting = "Tunnel already running: restarting it with the new configuration.";
const std::string kStarting = "Tunnel installed but not running, starting: " + kUnit;

INSTANTIATE_TEST_SUITE_P(
    States, ServiceSequenceTest,
    ::testing::Values(
        SequenceCase{"FirstConnectInstalls", false, false, "", Action::kConnect, "192.0.2.1", true,
                     kEnableCalls,
                     Then(Then({"Installing tunnel service..."}, kEnableLog),
                          {"Tunnel service installed.", kWaitStart, kWaitEnded, kStarted}),
                     true, true},
        // Nothing was enabled: nothing to take back.
        SequenceCase{"FailedInstall",
                     false,
                     false,
                     "EnableUnitFiles",
                     Action::kConnect,
                     "192.0.2.1",
                     false,
                     {"EnableUnitFiles " + kService + " false false"},
                     {"Installing tunnel service...", kAsk + "EnableUnitFiles " + kService,
                      Refused("EnableUnitFiles"), kNotStarted},
                     false,
                     false},
        // wg-quick refuses the file: the job fails and systemd keeps the unit
        // enabled, to fail again at every boot, so it is disabled, and the
        // unit it left "failed" reset.
        SequenceCase{"RefusedConfiguration", false, false, "", Action::kConnect, "", false,
                     Then(kEnableCalls, kCleanupCalls),
                     Then(Then(Then({"Installing tunnel service..."}, kEnableLog),
                               {"Tunnel service installed.", kWaitStart, kJobFailed, kWaitEnded}),
                          kCleanupLog),
                     false, false},
        // A running tunnel is restarted so that it uses the new file.
        SequenceCase{
            "AlreadyRunning",
            true,
            true,
            "",
            Action::kConnect,
            "192.0.2.1",
            true,
            {kRestartCall},
            {kAlreadyInstalled, kRestarting, kAsk + kRestartCall, kWaitStart, kWaitEnded, kStarted},
            true,
            true},
        SequenceCase{"AlreadyRunningRestartRefused", true, true, "", Action::kConnect, "", false,
                     Then({kRestartCall}, kCleanupCalls),
                     Then({kAlreadyInstalled, kRestarting, kAsk + kRestartCall, kWaitStart,
                           kJobFailed, kWaitEnded},
                          kCleanupLog),
                     false, false},
        SequenceCase{
            "InstalledButStopped",
            true,
            false,
            "",
            Action::kConnect,
            "192.0.2.1",
            true,
            {kStartCall},
            {kAlreadyInstalled, kStarting, kAsk + kStartCall, kWaitStart, kWaitEnded, kStarted},
            true,
            true},
        // wg-quick@ stays active after its interface went: not running, and
        // started again by a restart, since start would do nothing.
        SequenceCase{
            "ActiveWithoutInterface",
            true,
            true,
            "",
            Action::kConnect,
            "192.0.2.1",
            true,
            {kRestartCall},
            {kAlreadyInstalled, kStarting, kAsk + kRestartCall, kWaitStart, kWaitEnded, kStarted},
            true,
            true,
            true},
        SequenceCase{"FailedStart", true, false, "StartUnit", Action::kConnect, "192.0.2.1", false,
                     Then({kStartCall}, kCleanupUnfailedCalls),
                     Then({kAlreadyInstalled, kStarting, kAsk + kStartCall, Refused("StartUnit")},
                          kCleanupUnfailedLog),
                     false, false},
        SequenceCase{
            "DisconnectRunning", true, true, "", Action::kDisconnect, "", true, kDisableCalls,
            Then(Then({"Disconnecting VPN...", "Uninstalling tunnel service..."}, kDisableLog),
                 {kWaitStop, kWaitEnded}),
            false, false},
        // systemd disables a unit that was never enabled without complaint.
        SequenceCase{
            "DisconnectNothingInstalled", false, false, "", Action::kDisconnect, "", true,
            kDisableCalls,
            Then(Then({"Disconnecting VPN...", "Uninstalling tunnel service..."}, kDisableLog),
                 {kWaitStop, kWaitEnded}),
            false, false},
        // The removal failed, but nothing runs: disconnected all the same.
        SequenceCase{"DisconnectFailsWithNothingRunning",
                     true,
                     false,
                     "DisableUnitFiles",
                     Action::kDisconnect,
                     "",
                     true,
                     {"DisableUnitFiles " + kService + " false"},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kAsk + "DisableUnitFiles " + kService, Refused("DisableUnitFiles"),
                      "Tunnel service is not running."},
                     true,
                     false},
        SequenceCase{
            "DisconnectFailsWhileRunning", true, true, "StopUnit", Action::kDisconnect, "", false,
            kDisableCalls,
            Then(Then({"Disconnecting VPN...", "Uninstalling tunnel service..."}, kDisableLog),
                 {Refused("StopUnit")}),
            false, true},
        // The removal failed and systemd cannot be asked: nothing says the
        // tunnel is gone, so the disconnection failed.
        SequenceCase{"DisconnectFailsAndStateCannotBeAsked",
                     true,
                     true,
                     "DisableUnitFiles LoadUnit",
                     Action::kDisconnect,
                     "",
                     false,
                     {"DisableUnitFiles " + kService + " false"},
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      kAsk + "DisableUnitFiles " + kService, Refused("DisableUnitFiles")},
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
    const char* hang;          // methods that never answer (the stand-in's knob)
    const char* startSeconds;  // how long wg-quick up takes
    std::vector<std::string> log;
    std::vector<std::string> cleanupLog;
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
    systemd_->Hang(c.hang);
    systemd_->StartTakes(c.startSeconds);
    EXPECT_FALSE(Connect());
    const std::vector<std::string> log =
        Then({"Preparing to connect VPN...", "Writing config to: " + CONFIG_PATH,
              "Installing tunnel service..."},
             c.log);
    EXPECT_EQ(WithoutWaitTimes(debugLog), JoinLines(Then(log, c.cleanupLog)));
    EXPECT_FALSE(systemd_->IsEnabled(kUnit));
    EXPECT_FALSE(systemd_->IsActive(kUnit));
    EXPECT_FALSE(systemd_->HasJob(kUnit));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, NeverEndingStartTest,
    ::testing::Values(
        // systemd made the change but never answered: the attempt goes on no
        // further, and what the change did is taken back.
        NeverEndingCase{
            "SystemdNeverAnswers",
            "EnableUnitFiles",
            "0",
            {kAsk + "EnableUnitFiles " + kService, "systemd did not answer within 2.0 s."},
            kCleanupUnfailedLog},
        // The stop replaces the start job, which systemd ends as canceled.
        NeverEndingCase{
            "StartJobNeverEnds", "", "infinity",
            Then(kEnableLog, {"Tunnel service installed.", kWaitStart, kWaitEnded}),
            Then(Then({kNotStarted}, kDisableLog),
                 {kWaitStop, "systemd's job for " + kService + " ended: canceled.", kWaitEnded,
                  kAsk + kResetCall, "Removed the tunnel service that did not start."})}),
    CaseName<NeverEndingCase>);

// Install, move to another server, remove, install again: each step finds
// what the last left, and the running tunnel always uses the newest file.
TEST_F(TunnelServiceTest, ConnectDisconnectCycle) {
    ASSERT_TRUE(Connect("192.0.2.1"));
    ASSERT_TRUE(Connect("198.51.100.7"));
    EXPECT_NE(systemd_->Loaded(kUnit).find("Endpoint = 198.51.100.7:51820\n"), std::string::npos)
        << systemd_->Loaded(kUnit);
    ASSERT_TRUE(Disconnect());
    ASSERT_TRUE(Connect("203.0.113.5"));
    EXPECT_EQ(systemd_->Calls(),
              Then(Then(Then(kEnableCalls, {kRestartCall}), kDisableCalls), kEnableCalls));
    EXPECT_TRUE(systemd_->IsActive(kUnit));
    EXPECT_NE(systemd_->Loaded(kUnit).find("Endpoint = 203.0.113.5:51820\n"), std::string::npos);
}

// Whether the tunnel runs is read from systemd's properties: no change is
// asked, and nothing is logged.
struct StartupCase {
    const char* name;
    bool enabled, active;
    bool running;
    bool interface = true;  // an active unit's interface exists
};
class StartupQueryTest : public TunnelServiceTest,
                         public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupQueryTest, ReadsTheUnitAndChangesNothing) {
    const StartupCase& c = GetParam();
    systemd_->SetUnit(kUnit, c.enabled, c.active, c.interface);
    TunnelState state = TunnelState::kUnknown;
    EXPECT_TRUE(SystemdTunnelBackend().state(CurrentStopToken(), state));
    EXPECT_EQ(state == TunnelState::kRunning, c.running);
    EXPECT_TRUE(systemd_->Calls().empty());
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
