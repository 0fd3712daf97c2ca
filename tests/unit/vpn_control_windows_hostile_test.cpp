// A hostile environment under Wine: a replacement that fails half-way keeps
// the previous file, programs planted where cmd would look never run, and a
// missing tunnel manager runs nothing at all.
#include "windows_test_support.h"

#include <winternl.h>

namespace {

#include "../case_names.h"

// ---- Whole or nothing ------------------------------------------------------

// One call of the replacement fails, as on a full disk or a file in use.
enum class Fail { kNone, kCreate, kWrite, kFlush, kMove };
// Chooses the hook that fails. With kNone the hooks pass their calls on, so they can stay in place
// while the fixture and the test do their own file work.
Fail g_fail = Fail::kNone;
// The functions that PatchImport replaced, which the hooks call and TearDownTestSuite puts back.
// One stays null if its import was not found.
decltype(&NtCreateFile) g_realCreate;
decltype(&WriteFile) g_realWrite;
decltype(&FlushFileBuffers) g_realFlush;
decltype(&NtSetInformationFile) g_realMove;

// The replacement creates its temporary file and renames it inside the
// directory it holds open.
NTSTATUS NTAPI FailingCreate(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                             PIO_STATUS_BLOCK io, PLARGE_INTEGER size, ULONG fileAttributes,
                             ULONG share, ULONG disposition, ULONG options, PVOID ea,
                             ULONG eaLength) {
    // FILE_CREATE asks for a file that must not exist yet, as a new temporary does. Calls that
    // open something existing use another disposition and go through.
    if (g_fail == Fail::kCreate && disposition == FILE_CREATE) {
        return static_cast<NTSTATUS>(0xC000007FL);  // STATUS_DISK_FULL
    }
    return g_realCreate(file, access, attributes, io, size, fileAttributes, share, disposition,
                        options, ea, eaLength);
}
BOOL WINAPI FailingWrite(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                         LPOVERLAPPED overlapped) {
    if (g_fail == Fail::kWrite) {
        // Half of it lands first, as when the disk fills up.
        g_realWrite(file, data, size / 2, written, overlapped);
        // Set after the real write, which may change the last error itself.
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return g_realWrite(file, data, size, written, overlapped);
}
BOOL WINAPI FailingFlush(HANDLE file) {
    // The data has been written in full by now, so this covers a disk that takes the bytes but
    // cannot confirm them.
    if (g_fail == Fail::kFlush) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return g_realFlush(file);
}
NTSTATUS NTAPI FailingMove(HANDLE file, PIO_STATUS_BLOCK io, PVOID info, ULONG length,
                           FILE_INFORMATION_CLASS what) {
    // Only the rename fails. The same call also serves other purposes, such as marking a file for
    // deletion, and those must work for the temporary file to be cleaned up.
    if (g_fail == Fail::kMove && what == FileRenameInformation) {
        return static_cast<NTSTATUS>(0xC0000043L);  // STATUS_SHARING_VIOLATION
    }
    return g_realMove(file, io, info, length, what);
}

struct FailureCase {
    const char* name;
    Fail fail;
    const char* reason;  // how the reason starts
};
class FailedReplaceTest : public WineTunnelTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    // The imports are patched once for the whole suite, and each call returns the function it
    // displaced.
    static void SetUpTestSuite() {
        g_realCreate = reinterpret_cast<decltype(g_realCreate)>(
            PatchImport("ntdll.dll", "NtCreateFile", reinterpret_cast<void*>(FailingCreate)));
        g_realWrite = reinterpret_cast<decltype(g_realWrite)>(
            PatchImport("kernel32.dll", "WriteFile", reinterpret_cast<void*>(FailingWrite)));
        g_realFlush = reinterpret_cast<decltype(g_realFlush)>(
            PatchImport("kernel32.dll", "FlushFileBuffers", reinterpret_cast<void*>(FailingFlush)));
        g_realMove = reinterpret_cast<decltype(g_realMove)>(
            PatchImport("ntdll.dll", "NtSetInformationFile", reinterpret_cast<void*>(FailingMove)));
    }
    static void TearDownTestSuite() {
        PatchImport("ntdll.dll", "NtCreateFile", reinterpret_cast<void*>(g_realCreate));
        PatchImport("kernel32.dll", "WriteFile", reinterpret_cast<void*>(g_realWrite));
        PatchImport("kernel32.dll", "FlushFileBuffers", reinterpret_cast<void*>(g_realFlush));
        PatchImport("ntdll.dll", "NtSetInformationFile", reinterpret_cast<void*>(g_realMove));
    }
    // Disarmed before the base cleanup, so that a test left early cannot make the cleanup or the
    // next test fail.
    void TearDown() override {
        g_fail = Fail::kNone;
        WineTunnelTest::TearDown();
    }
};

// The tunnel service keeps the last good configuration, and nothing half
// written or temporary is left beside it.
TEST_P(FailedReplaceTest, KeepsThePreviousConfiguration) {
    // Without this check a hook that was never installed would leave its failure untested, and
    // Connect would run for real.
    ASSERT_TRUE(g_realCreate && g_realWrite && g_realFlush && g_realMove);
    // Goes through the same hooks, still disarmed, and leaves the file that the failed replacement
    // must not touch.
    ASSERT_TRUE(WriteConfig({"pub1=", "priv1=", "10.7.0.2/32", "192.0.2.1"}));
    const auto before = ReadFile(kConfigPath);
    // Drops the line logged by the first write, so the comparison below starts at Connect's own
    // output.
    debugLog.clear();
    g_fail = GetParam().fail;
    EXPECT_FALSE(Connect());
    // Disarmed at once, so that the checks below read the disk through working calls.
    g_fail = Fail::kNone;
    const std::string start =
        "Preparing to connect VPN...\nFailed to write config: " + kConfigPath + ": " +
        GetParam().reason;
    // Only the start is compared, because the name of the temporary file goes on after ".new-"
    // with a part the table does not fix.
    EXPECT_EQ(debugLog.substr(0, start.size()), start) << debugLog;
    EXPECT_EQ(ReadFile(kConfigPath), before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kConfigDir)) {
        names.push_back(entry.path().filename().string());
    }
    // The whole listing is compared: a leftover temporary would add a second name, and a lost
    // configuration would leave none.
    EXPECT_EQ(names, std::vector<std::string>{"Thistlecove.conf"});
    EXPECT_FALSE(fs::exists(StandinLogPath())) << JoinLines(StandinLog());
}

// The hooks return NTSTATUS codes for the create and the move, but the messages carry Win32
// errors: STATUS_DISK_FULL becomes 112 and STATUS_SHARING_VIOLATION becomes 32.
INSTANTIATE_TEST_SUITE_P(
    Failing, FailedReplaceTest,
    ::testing::Values(
        FailureCase{"CreateTemporary", Fail::kCreate,
                    "cannot create a temporary file beside C:\\vpn\\Thistlecove.conf (error 112)"},
        FailureCase{"Write", Fail::kWrite, "cannot write C:\\vpn\\Thistlecove.conf.new-"},
        FailureCase{"Flush", Fail::kFlush, "cannot write C:\\vpn\\Thistlecove.conf.new-"},
        FailureCase{"Move", Fail::kMove, "cannot replace C:\\vpn\\Thistlecove.conf (error 32)"}),
    CaseName<FailureCase>);

// ---- Programs by full path only -------------------------------------------

// Copies of a program that records its runs, under the names cmd would find
// in the working directory or on a hostile PATH, and COMSPEC pointing at one.
class PlantedProgramsTest : public WineTunnelTest {
protected:
    void SetUp() override {
        WineTunnelTest::SetUp();
        char exe[MAX_PATH];
        GetModuleFileNameA(nullptr, exe, MAX_PATH);
        // The marker program is looked for relative to the test's own executable, not the working
        // directory, where its copies go.
        const fs::path marker = fs::path(exe).parent_path() / "standins" / "planted_marker.exe";
        ASSERT_TRUE(fs::is_regular_file(marker)) << marker;
        here_ = fs::current_path();
        for (const char* name : {"wireguard.exe", "sc.exe", "find.exe", "net.exe", "cmd.exe"}) {
            fs::copy_file(marker, here_ / name, fs::copy_options::overwrite_existing);
            // Noted as each copy is made, so TearDown removes what was planted even if SetUp stops
            // half-way.
            planted_.push_back(here_ / name);
        }
        // cmd also tries .bat and .cmd for a bare name. %0 and %* put the name used and its
        // arguments into the log, which shows what was picked up.
        for (const char* name : {"sc.bat", "sc.cmd", "find.bat", "net.bat", "wireguard.bat"}) {
            std::ofstream(here_ / name) << "@echo %0 %*>>" << kPlantedLog << "\r\n";
            planted_.push_back(here_ / name);
        }
        SetEnvironmentVariableA("COMSPEC", (here_ / "cmd.exe").string().c_str());
        // The planted directory comes before system32, so a lookup by bare name finds the copy
        // first.
        SetEnvironmentVariableA("PATH", (here_.string() + ";C:\\windows\\system32").c_str());
        // An old log would look like a planted program that had run.
        RemovePath(kPlantedLog);
    }
    // Tests that run later in this process get these fixed values, whatever the variables held
    // before SetUp.
    void TearDown() override {
        SetEnvironmentVariableA("COMSPEC", "C:\\windows\\system32\\cmd.exe");
        SetEnvironmentVariableA("PATH", "C:\\windows\\system32;C:\\windows");
        for (const fs::path& path : planted_) {
            RemovePath(path.string());
        }
        RemovePath(kPlantedLog);
        WineTunnelTest::TearDown();
    }
    fs::path here_;
    std::vector<fs::path> planted_;
};

TEST_F(PlantedProgramsTest, ConnectAndDisconnectRunOnlyTheRealOnes) {
    ASSERT_TRUE(Connect()) << debugLog;
    // Waits until the service has left START_PENDING, since the next Connect takes the restart
    // path only for a tunnel that is already running.
    EXPECT_EQ(SettledState(kService, {SERVICE_START_PENDING}), static_cast<DWORD>(SERVICE_RUNNING));
    // The service manager says it runs: a restart by uninstall and install.
    ASSERT_TRUE(Connect("198.51.100.7")) << debugLog;
    EXPECT_NE(debugLog.find("Tunnel already running: restarting it with the new configuration."),
              std::string::npos)
        << debugLog;
    // Stops the service but leaves it installed, so the next Connect finds a stopped service and
    // starts it instead of installing it again.
    RunProgram(kSystem32 + "net.exe", {"stop", kService});
    ASSERT_EQ(SettledState(kService, {SERVICE_RUNNING, SERVICE_STOP_PENDING}),
              static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(Connect("198.51.100.7")) << debugLog;  // net start
    ASSERT_TRUE(BackendDisconnect()) << debugLog;
    EXPECT_EQ(ServiceState(kService), 0u);
    EXPECT_FALSE(fs::exists(kPlantedLog)) << ReadFile(kPlantedLog).value_or("");
    EXPECT_EQ(StandinLog(), (std::vector<std::string>{
                                kInstall, kServiceLine, RunningLine("192.0.2.1"), kUninstall,
                                kInstall, kServiceLine, RunningLine("198.51.100.7"), kServiceLine,
                                RunningLine("198.51.100.7"), kUninstall}));
}

// What stands at WireGuard for Windows' path instead of the program.
enum class Installed { kNothing, kDirectory };
struct MissingCase {
    const char* name;
    Installed installed;
    Action action;
    std::vector<std::string> log;
};
// Built on the planted programs, so that falling back to a bare wireguard.exe would find a copy
// and show up in the planted log.
class MissingTunnelManagerTest : public PlantedProgramsTest,
                                 public ::testing::WithParamInterface<MissingCase> {
protected:
    void SetUp() override {
        PlantedProgramsTest::SetUp();
        ASSERT_TRUE(MoveFileA(kWireGuardExe.c_str(), (kWireGuardExe + ".away").c_str()));
        if (GetParam().installed == Installed::kDirectory) {
            // A directory of that name satisfies a check that merely asks whether the path exists.
            ASSERT_TRUE(fs::create_directory(kWireGuardExe));
        }
    }
    void TearDown() override {
        RemovePath(kWireGuardExe);
        MoveFileA((kWireGuardExe + ".away").c_str(), kWireGuardExe.c_str());
        PlantedProgramsTest::TearDown();
    }
};

TEST_P(MissingTunnelManagerTest, SaysSoAndRunsNothing) {
    const MissingCase& c = GetParam();
    EXPECT_FALSE(c.action == Action::kConnect ? Connect() : BackendDisconnect().ok);
    EXPECT_EQ(debugLog, JoinLines(c.log));
    // No directory means that Connect looked for the program before it wrote any configuration, so
    // no private key is left on disk.
    EXPECT_FALSE(fs::exists(kConfigDir));
    EXPECT_FALSE(fs::exists(StandinLogPath())) << JoinLines(StandinLog());
    EXPECT_FALSE(fs::exists(kPlantedLog)) << ReadFile(kPlantedLog).value_or("");
    EXPECT_EQ(ServiceState(kService), 0u);
}

// Connect gives up right after its opening line, while a disconnect has already announced the
// uninstall when it finds the program missing.
INSTANTIATE_TEST_SUITE_P(
    Installed, MissingTunnelManagerTest,
    ::testing::Values(MissingCase{"ConnectNothing",
                                  Installed::kNothing,
                                  Action::kConnect,
                                  {"Preparing to connect VPN...", kNotInstalled}},
                      MissingCase{"ConnectDirectory",
                                  Installed::kDirectory,
                                  Action::kConnect,
                                  {"Preparing to connect VPN...", kNotInstalled}},
                      MissingCase{"DisconnectNothing",
                                  Installed::kNothing,
                                  Action::kDisconnect,
                                  {"Disconnecting VPN...", "Uninstalling tunnel service...",
                                   kNotInstalled}}),
    CaseName<MissingCase>);

}  // namespace
