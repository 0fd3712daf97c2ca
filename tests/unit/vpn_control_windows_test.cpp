// The Windows side of the tunnel control, under Wine: the stand-in
// wireguard.exe itself and how commands are run and logged. The files, their
// rights, the service sequences and a hostile environment have their own
// files beside this one (vpn_control_windows_*_test.cpp).
#include "platform_windows_text.h"
#include "tunnel_platform.h"
#include "windows_test_support.h"

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

#include "../case_names.h"

// They take C:\vpn and the tunnel service over: never on a real machine.
class WineOnly : public ::testing::Environment {
public:
    void SetUp() override {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        ASSERT_TRUE(ntdll && GetProcAddress(ntdll, "wine_get_version"))
            << "these tests replace C:\\vpn and the tunnel service; run them under Wine with "
               "tests/windows/run_wine_unit_tests.sh";
    }
};
const auto* const kWineOnly = ::testing::AddGlobalTestEnvironment(new WineOnly);

// ---- The stand-in itself ----------------------------------------------------

// Only its full path reaches it: nothing named wireguard.exe on the search path.
TEST(StandinTest, IsWhereTheInstallerPutsIt) {
    EXPECT_TRUE(fs::is_regular_file(kWireGuardExe));
    char found[MAX_PATH];
    EXPECT_EQ(SearchPathA(nullptr, "wireguard.exe", nullptr, MAX_PATH, found, nullptr), 0u)
        << found;
}

struct StandinCase {
    const char* name;
    Service before;
    const char* arguments;  // to the stand-in at its full path
    int status;
    const char* service;  // the service it names
    DWORD stateAfter;     // 0: no such service
};
class StandinCommandTest : public WineTunnelTest,
                           public ::testing::WithParamInterface<StandinCase> {};

// The failures the client's sequences rely on: non-zero, a reason on stderr,
// and nothing changed.
TEST_P(StandinCommandTest, ExitStatusAndService) {
    const StandinCase& c = GetParam();
    if (c.before != Service::kAbsent) {
        ASSERT_NO_FATAL_FAILURE(InstallService(c.before == Service::kRunning));
    } else {
        ASSERT_TRUE(WriteConfig({kServerKey, kClientKey, "10.7.0.2/32", "192.0.2.1"}));
    }
    const std::string errors = "C:\\standin-stderr.txt";
    EXPECT_EQ(RunCmd(kWireGuard + " " + c.arguments + " 2>" + errors), c.status);
    const std::string message = ReadFile(errors).value_or("");
    RemovePath(errors);
    EXPECT_EQ(message.empty(), c.status == 0) << message;
    // Its arguments, first thing (a service it starts logs after it).
    const std::vector<std::string> log = StandinLog();
    EXPECT_EQ(log.empty() ? "(no line)" : log.front(), c.arguments);
    // A removed service lingers, stopped and marked for deletion, until the
    // service manager lets it go.
    std::vector<DWORD> passing = {SERVICE_START_PENDING, SERVICE_STOP_PENDING};
    if (c.stateAfter == 0) {
        passing.push_back(SERVICE_STOPPED);
    }
    EXPECT_EQ(SettledState(c.service, passing), c.stateAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, StandinCommandTest,
    ::testing::Values(
        StandinCase{"InstallNamesTheServiceAfterTheFile", Service::kAbsent,
                    "/installtunnelservice C:\\vpn\\Thistlecove.conf", 0,
                    "WireGuardTunnel$Thistlecove", SERVICE_RUNNING},
        StandinCase{"InstallWithoutConfigFails", Service::kAbsent,
                    "/installtunnelservice C:\\vpn\\Missing.conf", 1, "WireGuardTunnel$Missing", 0},
        // "Tunnel already installed and running".
        StandinCase{"InstallOfARunningTunnelFails", Service::kRunning,
                    "/installtunnelservice C:\\vpn\\Thistlecove.conf", 1,
                    "WireGuardTunnel$Thistlecove", SERVICE_RUNNING},
        StandinCase{"InstallReplacesAStoppedTunnel", Service::kStopped,
                    "/installtunnelservice C:\\vpn\\Thistlecove.conf", 0,
                    "WireGuardTunnel$Thistlecove", SERVICE_RUNNING},
        StandinCase{"UninstallRemovesTheService", Service::kRunning,
                    "/uninstalltunnelservice Thistlecove", 0, "WireGuardTunnel$Thistlecove", 0},
        StandinCase{"UninstallRemovesAStoppedService", Service::kStopped,
                    "/uninstalltunnelservice Thistlecove", 0, "WireGuardTunnel$Thistlecove", 0},
        StandinCase{"UninstallOfNothingFails", Service::kAbsent,
                    "/uninstalltunnelservice Thistlecove", 1, "WireGuardTunnel$Thistlecove", 0},
        StandinCase{"UnknownVerbIsAUsageError", Service::kAbsent, "/frobnicate x", 2,
                    "WireGuardTunnel$Thistlecove", 0}),
    CaseName<StandinCase>);

// ---- RunProgramVerbose -----------------------------------------------------

struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;  // to cmd.exe
    const char* logged;                  // what follows "Running: "
    const char* failure;                 // the failure line, or null for success
};
class RunProgramVerboseTest : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override { debugLog.clear(); }
};

TEST_P(RunProgramVerboseTest, LogsTheCommandAndAnyExitCode) {
    const CommandCase& c = GetParam();
    EXPECT_EQ(RunProgramVerbose(CurrentStopToken(), kSystem32 + "cmd.exe", c.arguments),
              c.failure == nullptr);
    std::string expected = "Running: " + kSystem32 + "cmd.exe " + c.logged + "\n";
    if (c.failure) {
        expected += std::string(c.failure) + "\n";
    }
    EXPECT_EQ(debugLog, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunProgramVerboseTest,
    ::testing::Values(CommandCase{"Success", {"/c", "exit 0"}, "/c \"exit 0\"", nullptr},
                      CommandCase{"ExitThree",
                                  {"/c", "exit 3"},
                                  "/c \"exit 3\"",
                                  "Command failed with exit code 3"},
                      // Exit codes are 32 bits wide; the log shows them signed.
                      CommandCase{"ExitMinusOne",
                                  {"/c", "exit -1"},
                                  "/c \"exit -1\"",
                                  "Command failed with exit code -1"},
                      CommandCase{"ExitTwoFiftySix",
                                  {"/c", "exit 256"},
                                  "/c \"exit 256\"",
                                  "Command failed with exit code 256"}),
    CaseName<CommandCase>);

// The line a program gets is read back into the same arguments, whatever
// they hold: CommandLineToArgvW's rules, quotes and backslashes included.
TEST(CommandLineTextTest, RoundTripsThroughCommandLineToArgvW) {
    const std::vector<std::string> arguments = {
        "plain",    "",           "two words", "C:\\Program Files\\WireGuard\\", "say \"hi\"",
        "a\\\\\"b", "trailing\\", "tab\there", "WireGuardTunnel$Thistlecove"};
    const std::string line = CommandLineText("C:\\Program Files\\x.exe", arguments);
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(Widen(line).c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1) << line;
    EXPECT_EQ(Narrow(parsed[0]), "C:\\Program Files\\x.exe");
    for (size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(Narrow(parsed[i + 1]), arguments[i]) << line;
    }
    LocalFree(parsed);
}

TEST(RunProgramTest, CollectsStandardOutput) {
    std::string output;
    EXPECT_EQ(RunProgram(kSystem32 + "cmd.exe", {"/c", "echo out& echo err 1>&2& exit 4"}, &output),
              4);
    EXPECT_EQ(output, "out\r\n");
}

// ---- RunProgram's deadline and stop ----------------------------------------

struct EndedCase {
    const char* name;
    const char* verb;  // the stand-in's verb that never returns once done
    bool stop;         // stopped from another thread, not ended at its deadline
    int status;
    DWORD serviceAfter;  // what the installer started outside its job stays
};
class RunProgramEndedTest : public WineTunnelTest, public ::testing::WithParamInterface<EndedCase> {
protected:
    void TearDown() override {
        SetEnvironmentVariableW(L"THISTLECOVE_WIREGUARD_HANG", nullptr);
        WineTunnelTest::TearDown();
    }
};

// The stand-in's line "hangs: pid P, child pid C"; false until it is logged.
bool HangingPids(DWORD& pid, DWORD& child) {
    for (const std::string& line : StandinLog()) {
        unsigned long p = 0, c = 0;
        if (std::sscanf(line.c_str(), "hangs: pid %lu, child pid %lu", &p, &c) == 2) {
            pid = p;
            child = c;
            return true;
        }
    }
    return false;
}

// Ended, or ending: a process killed with its job may take Wine a moment.
bool Ends(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) {
        return true;
    }
    const bool ended = WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// A program that never returns, and the process it started, end together
// (its job object), and the caller learns why.
TEST_P(RunProgramEndedTest, EndsTheProgramAndWhatItStarted) {
    const EndedCase& c = GetParam();
    ASSERT_TRUE(WriteConfig({kServerKey, kClientKey, "10.7.0.2/32", "192.0.2.1"}));
    ASSERT_TRUE(SetEnvironmentVariableW(L"THISTLECOVE_WIREGUARD_HANG", Widen(c.verb).c_str()));
    DWORD pid = 0, child = 0;
    std::atomic<bool> stop{false};
    std::thread stopper;
    if (c.stop) {
        // Once the child runs, from another thread as "Force Disconnect" does.
        stopper = std::thread([&] {
            DWORD p, ch;
            while (!HangingPids(p, ch)) {
                Sleep(20);
            }
            stop = true;
        });
    }
    // The deadline leaves Wine ample time to start the child first.
    const std::string argument =
        c.verb == std::string("installtunnelservice") ? kConfigPath : "Thistlecove";
    const int status = RunProgram(
        kWireGuardExe, {std::string("/") + c.verb, argument}, nullptr,
        c.stop ? std::chrono::milliseconds(600000) : std::chrono::milliseconds(5000), &stop);
    if (stopper.joinable()) {
        stopper.join();
    }
    EXPECT_EQ(status, c.status);
    ASSERT_TRUE(HangingPids(pid, child)) << "the stand-in never hung: " << JoinLines(StandinLog());
    EXPECT_TRUE(Ends(pid)) << "the program still runs";
    EXPECT_TRUE(Ends(child)) << "the process it started still runs";
    EXPECT_EQ(SettledState(kService, {SERVICE_START_PENDING}), c.serviceAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunProgramEndedTest,
    ::testing::Values(
        // No service to remove: it fails, then hangs.
        EndedCase{"AtItsDeadline", "uninstalltunnelservice", false, kProgramTimedOut, 0},
        EndedCase{"WhenStopped", "uninstalltunnelservice", true, kProgramStopped, 0},
        // The service manager runs the service, outside the installer's job.
        EndedCase{"TheServiceItStartedRunsOn", "installtunnelservice", true, kProgramStopped,
                  SERVICE_RUNNING}),
    CaseName<EndedCase>);

TEST(RunProgramTest, AStopBeforeTheStartRunsNothing) {
    const std::string marker = "C:\\run-program-ran";
    RemovePath(marker);
    const std::atomic<bool> stop{true};
    EXPECT_EQ(RunProgram(kSystem32 + "cmd.exe", {"/c", "echo ran>" + marker}, nullptr,
                         std::chrono::milliseconds(10000), &stop),
              kProgramStopped);
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
