// The Windows side of the tunnel control, under Wine: the stand-in
// wireguard.exe itself and how commands are run and logged. The files, their
// rights, the service sequences and a hostile environment have their own
// files beside this one (vpn_control_windows_*_test.cpp).
#include "platform_windows_text.h"
#include "tunnel_platform.h"
#include "windows_test_support.h"

#include <shellapi.h>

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
        ASSERT_TRUE(WriteConfig(kServerKey, kClientKey, "10.7.0.2/32", "192.0.2.1"));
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
    EXPECT_EQ(RunProgramVerbose(kSystem32 + "cmd.exe", c.arguments), c.failure == nullptr);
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

}  // namespace
