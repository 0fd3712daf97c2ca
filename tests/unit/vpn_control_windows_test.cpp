// The Windows side of the tunnel control: the configuration file, its access
// lists, and the service command sequences, run under Wine against its own
// cmd, sc, net and find with the stand-in wireguard.exe on the search path
// (tests/windows/run_wine_unit_tests.sh sets that up). Every test starts and
// ends with no C:\vpn and no tunnel service.
#include "platform.h"
#include "session.h"
#include "vpn_control.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

#include "../case_names.h"
#include "../wait_times.h"

const std::string kConfigDir = "C:\\vpn";
const std::string kConfigPath = "C:\\vpn\\Thistlecove.conf";
const std::string kService = "WireGuardTunnel$Thistlecove";
// Keys in WireGuard's format: the stand-in's service refuses anything else.
const std::string kServerKey = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=";
const std::string kClientKey = "mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=";
// The service program's command line with its default start and stop times,
// and what it says once it runs from the client's file.
const std::string kServiceLine =
    "/tunnelservice C:\\vpn\\Thistlecove.conf C:\\wireguard-standin.log 1500 700";
std::string RunningLine(const std::string& serverIp) {
    return "running: Endpoint = " + serverIp + ":51820, PublicKey = " + kServerKey;
}
const char kSystemSid[] = "S-1-5-18";
const char kAdministratorsSid[] = "S-1-5-32-544";
const char kEveryoneSid[] = "S-1-1-0";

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

// ---- Files -----------------------------------------------------------------

std::optional<std::string> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> CrlfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));  // an unterminated last line
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Removes whatever is at `path`, read-only or not.
void RemovePath(const std::string& path) {
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(path, ignored))) {
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(path, ignored);
    }
}

// The stand-in's own log (tests/standins/wireguard_exe), one line per run.
std::string StandinLogPath() {
    const char* path = std::getenv("THISTLECOVE_WIREGUARD_LOG");
    return path && *path ? path : "C:\\wireguard-standin.log";
}

std::vector<std::string> StandinLog() {
    return CrlfLines(ReadBytes(StandinLogPath()).value_or(""));
}

// ---- Access lists ----------------------------------------------------------

class SddlDescriptor {
public:
    explicit SddlDescriptor(const char* sddl) {
        ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor_,
                                                             nullptr);
    }
    ~SddlDescriptor() { LocalFree(descriptor_); }
    SddlDescriptor(const SddlDescriptor&) = delete;
    SddlDescriptor& operator=(const SddlDescriptor&) = delete;
    SECURITY_ATTRIBUTES Attributes() { return {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE}; }
    bool ok() const { return descriptor_ != nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

struct Ace {
    int type;
    int flags;
    DWORD mask;
    std::string sid;
};

std::ostream& operator<<(std::ostream& out, const Ace& ace) {
    return out << "{type " << ace.type << ", flags 0x" << std::hex << ace.flags << ", mask 0x"
               << ace.mask << std::dec << ", " << ace.sid << "}";
}

std::string SidString(PSID sid) {
    char* text = nullptr;
    if (!sid || !ConvertSidToStringSidA(sid, &text)) {
        return "?";
    }
    std::string result = text;
    LocalFree(text);
    return result;
}

struct Dacl {
    bool read = false;
    std::string owner;
    std::vector<Ace> aces;
};

// The owner and access list of a file or directory as the system reports them.
Dacl ReadDacl(const std::string& path) {
    Dacl result;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return result;
    }
    result.read = dacl != nullptr;
    result.owner = SidString(owner);
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        Ace ace{header->AceType, header->AceFlags, 0, "?"};
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_ACE_TYPE) {
            // Allowed and denied entries share this layout.
            auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(raw);
            ace.mask = entry->Mask;
            ace.sid = SidString(&entry->SidStart);
        }
        result.aces.push_back(ace);
    }
    LocalFree(descriptor);
    return result;
}

bool HasEntryFor(const std::string& path, const std::string& sid) {
    const Dacl dacl = ReadDacl(path);
    return std::any_of(dacl.aces.begin(), dacl.aces.end(),
                       [&](const Ace& ace) { return ace.sid == sid; });
}

// What ends up on the object. Wine keeps no access lists: it folds them into
// Unix permission bits and reports SYSTEM, the owner and Everyone from those,
// showing the Administrators entry as the owner's (the user is one). So:
// full control for SYSTEM and Administrators or the owner, nobody else.
void ExpectOnlySystemAndAdministratorsReach(const std::string& path, int inheritance) {
    const Dacl dacl = ReadDacl(path);
    ASSERT_TRUE(dacl.read) << path;
    bool system = false, administrators = false;
    for (const Ace& ace : dacl.aces) {
        EXPECT_TRUE(
            ace.type == ACCESS_ALLOWED_ACE_TYPE && ace.flags == inheritance &&
            ace.mask == FILE_ALL_ACCESS &&
            (ace.sid == kSystemSid || ace.sid == kAdministratorsSid || ace.sid == dacl.owner))
            << path << ": " << ace << ", owner " << dacl.owner;
        system = system || ace.sid == kSystemSid;
        administrators = administrators || ace.sid == kAdministratorsSid || ace.sid == dacl.owner;
    }
    EXPECT_TRUE(system && administrators) << path << ": " << ::testing::PrintToString(dacl.aces);
}

// ---- What the code asks the system for --------------------------------------

// Swaps this program's import of `function` from `dll` (the client code is
// linked in, so its calls go through the same table) for `hook`; returns
// the original, or null if the program does not import it.
void* PatchImport(const char* dll, const char* function, void* hook) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* module =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         module->Name; ++module) {
        if (_stricmp(reinterpret_cast<const char*>(base + module->Name), dll) != 0) {
            continue;
        }
        auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        for (; name->u1.AddressOfData; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal) ||
                std::strcmp(
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData)
                        ->Name,
                    function) != 0) {
                continue;
            }
            DWORD protection = 0;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE,
                           &protection);
            void* original = reinterpret_cast<void*>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            return original;
        }
    }
    return nullptr;
}

// The access list last asked for per path, as SDDL, while recording.
std::map<std::string, std::string> g_requested;
bool g_recording = false;

void Record(const std::string& path, PSECURITY_DESCRIPTOR descriptor) {
    if (!g_recording) {
        return;
    }
    const DWORD error = GetLastError();
    char* sddl = nullptr;
    if (descriptor && ConvertSecurityDescriptorToStringSecurityDescriptorA(
                          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
        g_requested[path] = sddl;
        LocalFree(sddl);
    } else {
        g_requested[path] = descriptor ? "(unreadable)" : "(inherited)";
    }
    SetLastError(error);
}

PSECURITY_DESCRIPTOR DescriptorOf(const SECURITY_ATTRIBUTES* attributes) {
    return attributes ? attributes->lpSecurityDescriptor : nullptr;
}

decltype(&CreateDirectoryA) g_createDirectory;
decltype(&CreateFileA) g_createFile;
decltype(&SetFileSecurityA) g_setFileSecurity;
decltype(&SetKernelObjectSecurity) g_setKernelObjectSecurity;

BOOL WINAPI RecordCreateDirectory(LPCSTR path, LPSECURITY_ATTRIBUTES attributes) {
    const BOOL ok = g_createDirectory(path, attributes);
    if (ok) {
        Record(path, DescriptorOf(attributes));
    }
    return ok;
}

HANDLE WINAPI RecordCreateFile(LPCSTR path, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                               HANDLE templateFile) {
    SetLastError(NO_ERROR);
    HANDLE file = g_createFile(path, access, share, attributes, disposition, flags, templateFile);
    // A descriptor only counts for a file the call created.
    if (file != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS) {
        Record(path, DescriptorOf(attributes));
    }
    return file;
}

BOOL WINAPI RecordSetFileSecurity(LPCSTR path, SECURITY_INFORMATION what,
                                  PSECURITY_DESCRIPTOR descriptor) {
    const BOOL ok = g_setFileSecurity(path, what, descriptor);
    if (ok && (what & DACL_SECURITY_INFORMATION)) {
        Record(path, descriptor);
    }
    return ok;
}

BOOL WINAPI RecordSetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION what,
                                          PSECURITY_DESCRIPTOR descriptor) {
    const BOOL ok = g_setKernelObjectSecurity(handle, what, descriptor);
    char path[MAX_PATH * 2];
    DWORD length = GetFinalPathNameByHandleA(handle, path, sizeof path, 0);
    if (ok && (what & DACL_SECURITY_INFORMATION) && length > 0 && length < sizeof path) {
        std::string name(path, length);
        Record(name.rfind("\\\\?\\", 0) == 0 ? name.substr(4) : name, descriptor);
    }
    return ok;
}

// Records, while it lives, the access lists asked for through the calls
// platform_windows.cpp makes: at creation and when replacing them.
class RequestRecorder {
public:
    RequestRecorder() {
        static const bool patched = [] {
            g_createDirectory = reinterpret_cast<decltype(&CreateDirectoryA)>(
                PatchImport("kernel32.dll", "CreateDirectoryA",
                            reinterpret_cast<void*>(RecordCreateDirectory)));
            g_createFile = reinterpret_cast<decltype(&CreateFileA)>(PatchImport(
                "kernel32.dll", "CreateFileA", reinterpret_cast<void*>(RecordCreateFile)));
            g_setFileSecurity = reinterpret_cast<decltype(&SetFileSecurityA)>(
                PatchImport("advapi32.dll", "SetFileSecurityA",
                            reinterpret_cast<void*>(RecordSetFileSecurity)));
            g_setKernelObjectSecurity = reinterpret_cast<decltype(&SetKernelObjectSecurity)>(
                PatchImport("advapi32.dll", "SetKernelObjectSecurity",
                            reinterpret_cast<void*>(RecordSetKernelObjectSecurity)));
            return g_createDirectory && g_createFile && g_setFileSecurity &&
                   g_setKernelObjectSecurity;
        }();
        ok_ = patched;
        g_requested.clear();
        g_recording = true;
    }
    ~RequestRecorder() { g_recording = false; }
    RequestRecorder(const RequestRecorder&) = delete;
    RequestRecorder& operator=(const RequestRecorder&) = delete;

    bool ok() const { return ok_; }
    std::string LastAskedFor(const std::string& path) const {
        auto found = g_requested.find(path);
        return found == g_requested.end() ? "(nothing)" : found->second;
    }

private:
    bool ok_ = false;
};

// ---- Services --------------------------------------------------------------

// The state of a service (SERVICE_RUNNING...), 0 if there is no such service.
DWORD ServiceState(const std::string& name) {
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
DWORD SettledState(const std::string& name, std::vector<DWORD> passing) {
    DWORD state = ServiceState(name);
    for (int i = 0; i < 1200 && std::count(passing.begin(), passing.end(), state); ++i) {
        Sleep(50);
        state = ServiceState(name);
    }
    return state;
}

// Stops and deletes the service straight through the service manager, so
// the stand-in's log does not see it.
void RemoveService(const std::string& name) {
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

bool PointServiceAt(const std::string& name, const std::string& program) {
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
    static void InstallTunnel(bool running) {
        ASSERT_TRUE(WriteConfig(kServerKey, kClientKey, "10.7.0.2/32", "192.0.2.1"));
        ASSERT_EQ(RunShellCommand("wireguard.exe /installtunnelservice " + kConfigPath), 0);
        ASSERT_EQ(SettledState(kService, {SERVICE_START_PENDING}),
                  static_cast<DWORD>(SERVICE_RUNNING));
        if (!running) {
            ASSERT_EQ(RunShellCommand("net stop " + kService + " >nul 2>&1"), 0);
            ASSERT_EQ(SettledState(kService, {SERVICE_RUNNING, SERVICE_STOP_PENDING}),
                      static_cast<DWORD>(SERVICE_STOPPED));
        }
        RemovePath(StandinLogPath());
        debugLog.clear();
    }

    static bool Connect(const std::string& serverIp = "192.0.2.1") {
        return ConnectVPN(kServerKey, kClientKey, "10.7.0.2/32", serverIp);
    }
};

// ---- The stand-in itself ----------------------------------------------------

TEST(StandinTest, IsOnTheCommandSearchPath) {
    char found[MAX_PATH];
    ASSERT_GT(SearchPathA(nullptr, "wireguard.exe", nullptr, MAX_PATH, found, nullptr), 0u)
        << "the stand-in wireguard.exe is not on PATH";
}

// kBroken: installed and stopped, its program gone.
enum class Service { kAbsent, kRunning, kStopped, kBroken };

struct StandinCase {
    const char* name;
    Service before;
    const char* command;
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
        ASSERT_NO_FATAL_FAILURE(InstallTunnel(c.before == Service::kRunning));
    } else {
        ASSERT_TRUE(WriteConfig(kServerKey, kClientKey, "10.7.0.2/32", "192.0.2.1"));
    }
    const std::string errors = "C:\\standin-stderr.txt";
    EXPECT_EQ(RunShellCommand(std::string(c.command) + " 2>" + errors), c.status);
    const std::string message = ReadBytes(errors).value_or("");
    RemovePath(errors);
    EXPECT_EQ(message.empty(), c.status == 0) << message;
    // Its arguments, first thing (a service it starts logs after it).
    const std::vector<std::string> log = StandinLog();
    EXPECT_EQ(log.empty() ? "(no line)" : log.front(),
              std::string(c.command).substr(std::strlen("wireguard.exe ")));
    EXPECT_EQ(SettledState(c.service, {SERVICE_START_PENDING, SERVICE_STOP_PENDING}), c.stateAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, StandinCommandTest,
    ::testing::Values(StandinCase{"InstallNamesTheServiceAfterTheFile", Service::kAbsent,
                                  "wireguard.exe /installtunnelservice C:\\vpn\\Thistlecove.conf",
                                  0, "WireGuardTunnel$Thistlecove", SERVICE_RUNNING},
                      StandinCase{"InstallWithoutConfigFails", Service::kAbsent,
                                  "wireguard.exe /installtunnelservice C:\\vpn\\Missing.conf", 1,
                                  "WireGuardTunnel$Missing", 0},
                      // "Tunnel already installed and running".
                      StandinCase{"InstallOfARunningTunnelFails", Service::kRunning,
                                  "wireguard.exe /installtunnelservice C:\\vpn\\Thistlecove.conf",
                                  1, "WireGuardTunnel$Thistlecove", SERVICE_RUNNING},
                      StandinCase{"InstallReplacesAStoppedTunnel", Service::kStopped,
                                  "wireguard.exe /installtunnelservice C:\\vpn\\Thistlecove.conf",
                                  0, "WireGuardTunnel$Thistlecove", SERVICE_RUNNING},
                      StandinCase{"UninstallRemovesTheService", Service::kRunning,
                                  "wireguard.exe /uninstalltunnelservice Thistlecove", 0,
                                  "WireGuardTunnel$Thistlecove", 0},
                      StandinCase{"UninstallRemovesAStoppedService", Service::kStopped,
                                  "wireguard.exe /uninstalltunnelservice Thistlecove", 0,
                                  "WireGuardTunnel$Thistlecove", 0},
                      StandinCase{"UninstallOfNothingFails", Service::kAbsent,
                                  "wireguard.exe /uninstalltunnelservice Thistlecove", 1,
                                  "WireGuardTunnel$Thistlecove", 0},
                      StandinCase{"UnknownVerbIsAUsageError", Service::kAbsent,
                                  "wireguard.exe /frobnicate x", 2, "WireGuardTunnel$Thistlecove",
                                  0}),
    CaseName<StandinCase>);

// ---- The configuration file ------------------------------------------------

struct ConfigCase {
    const char* name;
    std::string serverPublicKey, privateKey, clientIp, serverIp;
    std::string file;
};
class WriteConfigContentTest : public WineTunnelTest,
                               public ::testing::WithParamInterface<ConfigCase> {};

// Text mode: every line, the last one too, ends in CRLF.
TEST_P(WriteConfigContentTest, WritesExactlyTheElevenLines) {
    const ConfigCase& c = GetParam();
    ASSERT_TRUE(WriteConfig(c.serverPublicKey, c.privateKey, c.clientIp, c.serverIp));
    EXPECT_EQ(ReadBytes(kConfigPath), c.file);
    EXPECT_EQ(debugLog, "Writing config to: " + kConfigPath + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Values, WriteConfigContentTest,
    ::testing::Values(ConfigCase{"JsonEscapedKeysAndAddress", "k3Q\\/9+Tr\\/\\/Zp=",
                                 "mB\\/Yq+3\\/w=", "10.7.0.2\\/32", "198.51.100.7",
                                 "[Interface]\r\n"
                                 "PrivateKey = mB/Yq+3/w=\r\n"
                                 "Address = 10.7.0.2/32\r\n"
                                 "DNS = 10.7.0.1\r\n"
                                 "MTU = 1280\r\n"
                                 "\r\n"
                                 "[Peer]\r\n"
                                 "PublicKey = k3Q/9+Tr//Zp=\r\n"
                                 "Endpoint = 198.51.100.7:51820\r\n"
                                 "AllowedIPs = 0.0.0.0/0\r\n"
                                 "PersistentKeepalive = 25\r\n"},
                      // Only the keys and the address are unescaped.
                      ConfigCase{"ServerIpKeptAsGiven", "pub=", "priv=", "10.7.0.3/32",
                                 "198.51.100.7\\/x",
                                 "[Interface]\r\n"
                                 "PrivateKey = priv=\r\n"
                                 "Address = 10.7.0.3/32\r\n"
                                 "DNS = 10.7.0.1\r\n"
                                 "MTU = 1280\r\n"
                                 "\r\n"
                                 "[Peer]\r\n"
                                 "PublicKey = pub=\r\n"
                                 "Endpoint = 198.51.100.7\\/x:51820\r\n"
                                 "AllowedIPs = 0.0.0.0/0\r\n"
                                 "PersistentKeepalive = 25\r\n"},
                      ConfigCase{"EmptyServerIp", "pub=", "priv=", "10.7.0.4/32", "",
                                 "[Interface]\r\n"
                                 "PrivateKey = priv=\r\n"
                                 "Address = 10.7.0.4/32\r\n"
                                 "DNS = 10.7.0.1\r\n"
                                 "MTU = 1280\r\n"
                                 "\r\n"
                                 "[Peer]\r\n"
                                 "PublicKey = pub=\r\n"
                                 "Endpoint = :51820\r\n"
                                 "AllowedIPs = 0.0.0.0/0\r\n"
                                 "PersistentKeepalive = 25\r\n"}),
    CaseName<ConfigCase>);

using WriteConfigTest = WineTunnelTest;

TEST_F(WriteConfigTest, SecondWriteLeavesOnlyTheSecondTunnel) {
    ASSERT_TRUE(WriteConfig("FIRST-PUBLIC-KEY-LONGER-THAN-THE-SECOND=",
                            "FIRST-PRIVATE-KEY-LONGER-THAN-THE-SECOND=", "10.7.100.200/32",
                            "203.0.113.254"));
    ASSERT_TRUE(WriteConfig("pub2=", "priv2=", "10.7.0.9/32", "192.0.2.1"));
    EXPECT_EQ(ReadBytes(kConfigPath),
              "[Interface]\r\n"
              "PrivateKey = priv2=\r\n"
              "Address = 10.7.0.9/32\r\n"
              "DNS = 10.7.0.1\r\n"
              "MTU = 1280\r\n"
              "\r\n"
              "[Peer]\r\n"
              "PublicKey = pub2=\r\n"
              "Endpoint = 192.0.2.1:51820\r\n"
              "AllowedIPs = 0.0.0.0/0\r\n"
              "PersistentKeepalive = 25\r\n");
}

// What is at C:\vpn before the first write.
enum class Before { kNothing, kOpenDirectory, kOpenDirectoryAndFile };

struct AclCase {
    const char* name;
    Before before;
};
class ConfigAclTest : public WineTunnelTest, public ::testing::WithParamInterface<AclCase> {
protected:
    void SetUp() override {
        WineTunnelTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (GetParam().before != Before::kNothing) {
            // Everyone may do anything, and the entries would be inherited.
            SddlDescriptor open("D:(A;OICI;FA;;;WD)");
            ASSERT_TRUE(open.ok());
            SECURITY_ATTRIBUTES attributes = open.Attributes();
            ASSERT_TRUE(CreateDirectoryA(kConfigDir.c_str(), &attributes));
            ASSERT_TRUE(HasEntryFor(kConfigDir, kEveryoneSid));
        }
        if (GetParam().before == Before::kOpenDirectoryAndFile) {
            SddlDescriptor open("D:(A;;FA;;;WD)");
            SECURITY_ATTRIBUTES attributes = open.Attributes();
            HANDLE file = CreateFileA(kConfigPath.c_str(), GENERIC_WRITE, 0, &attributes,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            CloseHandle(file);
            ASSERT_TRUE(HasEntryFor(kConfigPath, kEveryoneSid));
        }
    }
};

// Whatever was there, the last word on the directory and on the file is a
// protected list (nothing inherited) of exactly SYSTEM and Administrators,
// full control each, the directory's passed on to what it holds.
TEST_P(ConfigAclTest, AsksForAProtectedSystemAndAdministratorsList) {
    RequestRecorder recorder;
    ASSERT_TRUE(recorder.ok()) << "the program does not import the calls recorded";
    ASSERT_TRUE(WriteConfig("pub=", "priv=", "10.7.0.2/32", "192.0.2.1"));
    EXPECT_EQ(recorder.LastAskedFor(kConfigDir), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(recorder.LastAskedFor(kConfigPath), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST_P(ConfigAclTest, NobodyElseReachesTheKey) {
    ASSERT_TRUE(WriteConfig("pub=", "priv=", "10.7.0.2/32", "192.0.2.1"));
    ExpectOnlySystemAndAdministratorsReach(kConfigDir, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    ExpectOnlySystemAndAdministratorsReach(kConfigPath, 0);
}

INSTANTIATE_TEST_SUITE_P(Before, ConfigAclTest,
                         ::testing::Values(AclCase{"NothingThere", Before::kNothing},
                                           AclCase{"OpenDirectoryThere", Before::kOpenDirectory},
                                           AclCase{"OpenDirectoryAndFileThere",
                                                   Before::kOpenDirectoryAndFile}),
                         CaseName<AclCase>);

struct UnwritableCase {
    const char* name;
    void (*block)();
};
class UnwritableConfigTest : public WineTunnelTest,
                             public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableConfigTest, ConnectStopsBeforeAnyCommand) {
    GetParam().block();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(Connect());
    EXPECT_EQ(debugLog,
              "Preparing to connect VPN...\nFailed to write config: " + kConfigPath + "\n");
    EXPECT_FALSE(fs::exists(StandinLogPath())) << JoinLines(StandinLog());
    EXPECT_EQ(ServiceState(kService), 0u);
    EXPECT_NE(RunShellCommand("sc query " + kService + " >nul 2>&1"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Blocked, UnwritableConfigTest,
    ::testing::Values(UnwritableCase{"FileWhereTheDirectoryGoes",
                                     [] {
                                         std::ofstream(kConfigDir) << "not a directory";
                                         ASSERT_TRUE(fs::is_regular_file(kConfigDir));
                                     }},
                      UnwritableCase{"DirectoryWhereTheFileGoes",
                                     [] { ASSERT_TRUE(fs::create_directories(kConfigPath)); }}),
    CaseName<UnwritableCase>);

// ---- RunCommandVerbose -----------------------------------------------------

struct CommandCase {
    const char* name;
    const char* command;
    const char* failure;  // the failure line, or null for success
};
class RunCommandVerboseTest : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override { debugLog.clear(); }
};

TEST_P(RunCommandVerboseTest, LogsTheCommandAndAnyExitCode) {
    const CommandCase& c = GetParam();
    EXPECT_EQ(RunCommandVerbose(c.command), c.failure == nullptr);
    std::string expected = std::string("Running: ") + c.command + "\n";
    if (c.failure) {
        expected += std::string(c.failure) + "\n";
    }
    EXPECT_EQ(debugLog, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunCommandVerboseTest,
    ::testing::Values(
        CommandCase{"Success", "cmd /c exit 0", nullptr},
        CommandCase{"ExitThree", "cmd /c exit 3", "Command failed with exit code 3"},
        // Exit codes are 32 bits wide; the log shows them signed.
        CommandCase{"ExitMinusOne", "cmd /c exit -1", "Command failed with exit code -1"},
        CommandCase{"ExitTwoFiftySix", "cmd /c exit 256", "Command failed with exit code 256"}),
    CaseName<CommandCase>);

// ---- Service sequences -----------------------------------------------------

enum class Action { kConnect, kDisconnect };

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
        ASSERT_NO_FATAL_FAILURE(InstallTunnel(c.before == Service::kRunning));
    }
    if (c.before == Service::kBroken) {
        ASSERT_TRUE(PointServiceAt(kService, "C:\\nowhere\\missing.exe"));
    }
    EXPECT_EQ(c.action == Action::kConnect ? Connect(c.serverIp) : DisconnectVPN(), c.result);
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
const std::string kInstall = "/installtunnelservice C:\\vpn\\Thistlecove.conf";
const std::string kUninstall = "/uninstalltunnelservice Thistlecove";
const std::string kRunInstall = "Running: wireguard.exe " + kInstall;
const std::string kRunUninstall = "Running: wireguard.exe " + kUninstall;
const std::string kRunStart = "Running: net start WireGuardTunnel$Thistlecove";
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
        // The service takes the file apart itself, after the install returned.
        SequenceCase{
            "RefusedConfiguration",
            Service::kAbsent,
            Action::kConnect,
            "",
            false,
            {kPreparing, kWriting, "Installing tunnel service...", kRunInstall,
             "Tunnel service installed.", kWaitStart, kWaitEnded, "Tunnel service did not start."},
            {kInstall, kServiceLine, "refused: invalid Endpoint ':51820'"},
            SERVICE_STOPPED},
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
    ASSERT_TRUE(DisconnectVPN());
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
    ASSERT_NO_FATAL_FAILURE(InstallTunnel(true));
    SetEnvironmentVariableA("THISTLECOVE_WIREGUARD_STOP_MS", nullptr);
    ASSERT_EQ(RunShellCommand("wireguard.exe " + kUninstall), 0);
    ASSERT_EQ(RunShellCommand("sc query " + kService + " >nul 2>&1"), 0)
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
    EXPECT_FALSE(IsTunnelServiceRunning());
    ASSERT_NO_FATAL_FAILURE(InstallTunnel(false));
    EXPECT_FALSE(IsTunnelServiceRunning());
    EXPECT_EQ(debugLog, "");
    ASSERT_EQ(RunShellCommand("net start " + kService + " >nul 2>&1"), 0);
    ASSERT_EQ(SettledState(kService, {SERVICE_START_PENDING}), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(IsTunnelServiceRunning());
    EXPECT_EQ(debugLog, "Tunnel service is running.\n");
}

}  // namespace
