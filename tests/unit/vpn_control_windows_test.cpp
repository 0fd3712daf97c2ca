// The Windows side of the tunnel control: the configuration file, its access
// lists, and the service command sequences, run under Wine against its own
// cmd, sc, net and find with the stand-in wireguard.exe where WireGuard for
// Windows' installer puts it (tests/windows/run_wine_unit_tests.sh sets that
// up). Every test starts and ends with no C:\vpn and no tunnel service.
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

const std::string kConfigDir = "C:\\vpn";
const std::string kConfigPath = "C:\\vpn\\Thistlecove.conf";
const std::string kService = "WireGuardTunnel$Thistlecove";
const std::string kServiceLine =
    "/tunnelservice C:\\vpn\\Thistlecove.conf C:\\wireguard-standin.log";
// Wine's system directory and Program Files; the command lines name both.
const std::string kSystem32 = "C:\\windows\\system32\\";
const std::string kWireGuardExe = "C:\\Program Files\\WireGuard\\wireguard.exe";
const std::string kWireGuard = "\"" + kWireGuardExe + "\"";
const std::string kNotInstalled =
    "WireGuard for Windows is not installed: " + kWireGuardExe + " not found.";
// Where the planted programs (bin/standins/planted_marker.exe) record a run.
const std::string kPlantedLog = "C:\\planted-ran.log";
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
                          descriptor, SDDL_REVISION_1,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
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

std::string Utf8(LPCWSTR text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, nullptr, nullptr);
    result.pop_back();
    return result;
}

decltype(&CreateDirectoryW) g_createDirectory;
decltype(&CreateFileW) g_createFile;
decltype(&MoveFileExW) g_moveFile;
decltype(&SetKernelObjectSecurity) g_setKernelObjectSecurity;

BOOL WINAPI RecordCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
    const BOOL ok = g_createDirectory(path, attributes);
    if (ok) {
        Record(Utf8(path), DescriptorOf(attributes));
    }
    return ok;
}

HANDLE WINAPI RecordCreateFile(LPCWSTR path, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                               HANDLE templateFile) {
    SetLastError(NO_ERROR);
    HANDLE file = g_createFile(path, access, share, attributes, disposition, flags, templateFile);
    // A descriptor only counts for a file the call created.
    if (file != INVALID_HANDLE_VALUE && disposition != OPEN_EXISTING &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        Record(Utf8(path), DescriptorOf(attributes));
    }
    return file;
}

// A file moved into place keeps what it was created with.
BOOL WINAPI RecordMoveFile(LPCWSTR from, LPCWSTR to, DWORD flags) {
    const BOOL ok = g_moveFile(from, to, flags);
    auto found = g_requested.find(Utf8(from));
    if (ok && g_recording && found != g_requested.end()) {
        g_requested[Utf8(to)] = found->second;
        g_requested.erase(found);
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

// Records, while it lives, the owners and access lists asked for through the
// calls platform_windows_files.cpp makes: at creation (a file created under a
// temporary name counts for the name it is moved to) and when replacing them.
class RequestRecorder {
public:
    RequestRecorder() {
        static const bool patched = [] {
            g_createDirectory = reinterpret_cast<decltype(&CreateDirectoryW)>(
                PatchImport("kernel32.dll", "CreateDirectoryW",
                            reinterpret_cast<void*>(RecordCreateDirectory)));
            g_createFile = reinterpret_cast<decltype(&CreateFileW)>(PatchImport(
                "kernel32.dll", "CreateFileW", reinterpret_cast<void*>(RecordCreateFile)));
            g_moveFile = reinterpret_cast<decltype(&MoveFileExW)>(PatchImport(
                "kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(RecordMoveFile)));
            g_setKernelObjectSecurity = reinterpret_cast<decltype(&SetKernelObjectSecurity)>(
                PatchImport("advapi32.dll", "SetKernelObjectSecurity",
                            reinterpret_cast<void*>(RecordSetKernelObjectSecurity)));
            return g_createDirectory && g_createFile && g_moveFile && g_setKernelObjectSecurity;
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
        ASSERT_TRUE(WriteConfig("pub=", "priv=", "10.7.0.2/32", "192.0.2.1"));
        ASSERT_EQ(RunShellCommand(InstallCommand(kConfigPath)), 0);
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

    static bool Connect() { return ConnectVPN("pub=", "priv=", "10.7.0.2/32", "192.0.2.1"); }
};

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
    bool installedBefore;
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
    if (c.installedBefore) {
        ASSERT_NO_FATAL_FAILURE(InstallTunnel(true));
    } else {
        ASSERT_TRUE(WriteConfig("pub=", "priv=", "10.7.0.2/32", "192.0.2.1"));
    }
    const std::string errors = "C:\\standin-stderr.txt";
    EXPECT_EQ(RunShellCommand(kWireGuard + " " + c.arguments + " 2>" + errors), c.status);
    const std::string message = ReadBytes(errors).value_or("");
    RemovePath(errors);
    EXPECT_EQ(message.empty(), c.status == 0) << message;
    // Its arguments, first thing (a service it starts logs after it).
    const std::vector<std::string> log = StandinLog();
    EXPECT_EQ(log.empty() ? "(no line)" : log.front(), c.arguments);
    EXPECT_EQ(SettledState(c.service, {SERVICE_START_PENDING, SERVICE_STOP_PENDING}), c.stateAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, StandinCommandTest,
    ::testing::Values(
        StandinCase{"InstallNamesTheServiceAfterTheFile", false,
                    "/installtunnelservice C:\\vpn\\Thistlecove.conf", 0,
                    "WireGuardTunnel$Thistlecove", SERVICE_RUNNING},
        StandinCase{"InstallWithoutConfigFails", false,
                    "/installtunnelservice C:\\vpn\\Missing.conf", 1, "WireGuardTunnel$Missing", 0},
        StandinCase{"InstallOfAnInstalledTunnelFails", true,
                    "/installtunnelservice C:\\vpn\\Thistlecove.conf", 1,
                    "WireGuardTunnel$Thistlecove", SERVICE_RUNNING},
        StandinCase{"UninstallRemovesTheService", true, "/uninstalltunnelservice Thistlecove", 0,
                    "WireGuardTunnel$Thistlecove", 0},
        StandinCase{"UninstallOfNothingFails", false, "/uninstalltunnelservice Thistlecove", 1,
                    "WireGuardTunnel$Thistlecove", 0},
        StandinCase{"UnknownVerbIsAUsageError", false, "/frobnicate x", 2,
                    "WireGuardTunnel$Thistlecove", 0}),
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
    EXPECT_EQ(recorder.LastAskedFor(kConfigDir), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(recorder.LastAskedFor(kConfigPath), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST_P(ConfigAclTest, NobodyElseReachesTheKey) {
    ASSERT_TRUE(WriteConfig("pub=", "priv=", "10.7.0.2/32", "192.0.2.1"));
    ExpectOnlySystemAndAdministratorsReach(kConfigDir, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    ExpectOnlySystemAndAdministratorsReach(kConfigPath, 0);
    // The owner (Administrators, not whoever made the directory first) is
    // what AsksForAProtectedSystemAndAdministratorsList checks: Wine reports
    // the Unix file's owner as the user whatever was set.
}

INSTANTIATE_TEST_SUITE_P(Before, ConfigAclTest,
                         ::testing::Values(AclCase{"NothingThere", Before::kNothing},
                                           AclCase{"OpenDirectoryThere", Before::kOpenDirectory},
                                           AclCase{"OpenDirectoryAndFileThere",
                                                   Before::kOpenDirectoryAndFile}),
                         CaseName<AclCase>);

// Where a redirection would lead: it must stay exactly as it was.
const std::string kElsewhere = "C:\\elsewhere";
const std::string kElsewhereFile = "C:\\elsewhere\\target.conf";

void MakeElsewhere() {
    ASSERT_TRUE(fs::create_directories(kElsewhere));
    std::ofstream(kElsewhereFile, std::ios::binary) << "untouched";
}

// Wine 8's CreateSymbolicLinkW reports success and makes nothing, and Wine
// has no junctions: there the link cases are skipped, saying so.
void LinkTo(const std::string& link, const std::string& target) {
    MakeElsewhere();
    const bool made =
        CreateSymbolicLinkA(link.c_str(), target.c_str(),
                            fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) &&
        GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!made) {
        GTEST_SKIP() << "this system cannot make the symbolic link " << link;
    }
    ASSERT_TRUE(GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

struct UnwritableCase {
    const char* name;
    void (*block)();
    const char* reason;
};
class UnwritableConfigTest : public WineTunnelTest,
                             public ::testing::WithParamInterface<UnwritableCase> {
protected:
    void TearDown() override {
        WineTunnelTest::TearDown();
        RemovePath(kElsewhere);
    }
};

TEST_P(UnwritableConfigTest, ConnectStopsBeforeAnyCommand) {
    GetParam().block();
    ASSERT_FALSE(HasFatalFailure());
    if (IsSkipped()) {
        return;
    }
    EXPECT_FALSE(Connect());
    EXPECT_EQ(debugLog, "Preparing to connect VPN...\nFailed to write config: " + kConfigPath +
                            ": " + GetParam().reason + "\n");
    EXPECT_FALSE(fs::exists(StandinLogPath())) << JoinLines(StandinLog());
    EXPECT_EQ(ServiceState(kService), 0u);
    EXPECT_NE(RunShellCommand(InstalledQueryCommand(kService)), 0);
    // Nothing went through a link.
    if (fs::exists(kElsewhere)) {
        EXPECT_EQ(ReadBytes(kElsewhereFile), "untouched");
        EXPECT_EQ(std::distance(fs::directory_iterator(kElsewhere), fs::directory_iterator()), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocked, UnwritableConfigTest,
    ::testing::Values(UnwritableCase{"FileWhereTheDirectoryGoes",
                                     [] {
                                         std::ofstream(kConfigDir) << "not a directory";
                                         ASSERT_TRUE(fs::is_regular_file(kConfigDir));
                                     },
                                     "C:\\vpn is not a directory"},
                      UnwritableCase{"DirectoryWhereTheFileGoes",
                                     [] { ASSERT_TRUE(fs::create_directories(kConfigPath)); },
                                     "C:\\vpn\\Thistlecove.conf is a directory"},
                      // Made by a user before the first connection, to have the
                      // key written where that user can read it.
                      UnwritableCase{"DirectoryIsALink", [] { LinkTo(kConfigDir, kElsewhere); },
                                     "C:\\vpn is a junction or symbolic link"},
                      UnwritableCase{"FileIsALink",
                                     [] {
                                         ASSERT_TRUE(fs::create_directories(kConfigDir));
                                         LinkTo(kConfigPath, kElsewhereFile);
                                     },
                                     "C:\\vpn\\Thistlecove.conf is a junction or symbolic link"}),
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

// kBroken: installed and stopped, its program gone.
enum class Service { kAbsent, kRunning, kStopped, kBroken };
enum class Action { kConnect, kDisconnect };

struct SequenceCase {
    const char* name;
    Service before;
    Action action;
    bool result;
    std::vector<std::string> log;      // the debug log
    std::vector<std::string> standin;  // what the stand-in was run with, in order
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
    EXPECT_EQ(c.action == Action::kConnect ? Connect() : DisconnectVPN(), c.result);
    EXPECT_EQ(debugLog, JoinLines(c.log));
    EXPECT_EQ(SettledState(kService, {SERVICE_START_PENDING, SERVICE_STOP_PENDING}), c.stateAfter);
    EXPECT_EQ(StandinLog(), c.standin);
}

const std::string kPreparing = "Preparing to connect VPN...";
const std::string kWriting = "Writing config to: C:\\vpn\\Thistlecove.conf";
const std::string kAlreadyInstalled = "Tunnel service already installed, checking state...";
const std::string kStarted = "VPN tunnel started successfully.";
const std::string kInstall = "/installtunnelservice C:\\vpn\\Thistlecove.conf";
const std::string kUninstall = "/uninstalltunnelservice Thistlecove";

INSTANTIATE_TEST_SUITE_P(
    States, ServiceSequenceTest,
    ::testing::Values(
        SequenceCase{"FirstConnectInstalls",
                     Service::kAbsent,
                     Action::kConnect,
                     true,
                     {kPreparing, kWriting, "Installing tunnel service...",
                      "Running: " + kWireGuard + " /installtunnelservice C:\\vpn\\Thistlecove.conf",
                      "Tunnel installed and automatically started.", kStarted},
                     {kInstall, kServiceLine},
                     SERVICE_RUNNING},
        // Nothing but the two queries: the stand-in is not run at all.
        SequenceCase{"AlreadyRunning",
                     Service::kRunning,
                     Action::kConnect,
                     true,
                     {kPreparing, kWriting, kAlreadyInstalled,
                      "Tunnel already running. No action needed.", kStarted},
                     {},
                     SERVICE_RUNNING},
        // net start runs the installed service program, not the installer.
        SequenceCase{
            "InstalledButStopped",
            Service::kStopped,
            Action::kConnect,
            true,
            {kPreparing, kWriting, kAlreadyInstalled,
             "Tunnel installed but not running, starting: WireGuardTunnel$Thistlecove",
             "Running: " + kSystem32 + "net.exe start WireGuardTunnel$Thistlecove", kStarted},
            {kServiceLine},
            SERVICE_RUNNING},
        SequenceCase{"FailedStart",
                     Service::kBroken,
                     Action::kConnect,
                     false,
                     {kPreparing, kWriting, kAlreadyInstalled,
                      "Tunnel installed but not running, starting: WireGuardTunnel$Thistlecove",
                      "Running: " + kSystem32 + "net.exe start WireGuardTunnel$Thistlecove",
                      "Command failed with exit code 1"},
                     {},
                     SERVICE_STOPPED},
        SequenceCase{"DisconnectRunning",
                     Service::kRunning,
                     Action::kDisconnect,
                     true,
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      "Running: " + kWireGuard + " /uninstalltunnelservice Thistlecove"},
                     {kUninstall},
                     0},
        SequenceCase{"DisconnectStopped",
                     Service::kStopped,
                     Action::kDisconnect,
                     true,
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      "Running: " + kWireGuard + " /uninstalltunnelservice Thistlecove"},
                     {kUninstall},
                     0},
        // The stand-in's own exit code comes through cmd unchanged.
        SequenceCase{"DisconnectNothingInstalled",
                     Service::kAbsent,
                     Action::kDisconnect,
                     false,
                     {"Disconnecting VPN...", "Uninstalling tunnel service...",
                      "Running: " + kWireGuard + " /uninstalltunnelservice Thistlecove",
                      "Command failed with exit code 1"},
                     {kUninstall},
                     0}),
    CaseName<SequenceCase>);

// Install, reuse, remove, install again: each step finds what the last left.
TEST_F(WineTunnelTest, ConnectDisconnectCycle) {
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(DisconnectVPN());
    ASSERT_EQ(ServiceState(kService), 0u);
    ASSERT_TRUE(Connect());
    EXPECT_EQ(SettledState(kService, {SERVICE_START_PENDING}), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(StandinLog(), (std::vector<std::string>{kInstall, kServiceLine, kUninstall, kInstall,
                                                      kServiceLine}));
}

// ---- Whole or nothing ------------------------------------------------------

// One call of the replacement fails, as on a full disk or a file in use.
enum class Fail { kNone, kCreate, kWrite, kFlush, kMove };
Fail g_fail = Fail::kNone;
decltype(&CreateFileW) g_realCreate;
decltype(&WriteFile) g_realWrite;
decltype(&FlushFileBuffers) g_realFlush;
decltype(&MoveFileExW) g_realMove;

HANDLE WINAPI FailingCreate(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                            DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (g_fail == Fail::kCreate && disposition == CREATE_NEW) {
        SetLastError(ERROR_DISK_FULL);
        return INVALID_HANDLE_VALUE;
    }
    return g_realCreate(path, access, share, sa, disposition, flags, templateFile);
}
BOOL WINAPI FailingWrite(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                         LPOVERLAPPED overlapped) {
    if (g_fail == Fail::kWrite) {
        // Half of it lands first, as when the disk fills up.
        g_realWrite(file, data, size / 2, written, overlapped);
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return g_realWrite(file, data, size, written, overlapped);
}
BOOL WINAPI FailingFlush(HANDLE file) {
    if (g_fail == Fail::kFlush) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return g_realFlush(file);
}
BOOL WINAPI FailingMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (g_fail == Fail::kMove) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    return g_realMove(from, to, flags);
}

struct FailureCase {
    const char* name;
    Fail fail;
    const char* reason;  // how the reason starts
};
class FailedReplaceTest : public WineTunnelTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    static void SetUpTestSuite() {
        g_realCreate = reinterpret_cast<decltype(g_realCreate)>(
            PatchImport("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(FailingCreate)));
        g_realWrite = reinterpret_cast<decltype(g_realWrite)>(
            PatchImport("kernel32.dll", "WriteFile", reinterpret_cast<void*>(FailingWrite)));
        g_realFlush = reinterpret_cast<decltype(g_realFlush)>(
            PatchImport("kernel32.dll", "FlushFileBuffers", reinterpret_cast<void*>(FailingFlush)));
        g_realMove = reinterpret_cast<decltype(g_realMove)>(
            PatchImport("kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(FailingMove)));
    }
    static void TearDownTestSuite() {
        PatchImport("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(g_realCreate));
        PatchImport("kernel32.dll", "WriteFile", reinterpret_cast<void*>(g_realWrite));
        PatchImport("kernel32.dll", "FlushFileBuffers", reinterpret_cast<void*>(g_realFlush));
        PatchImport("kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(g_realMove));
    }
    void TearDown() override {
        g_fail = Fail::kNone;
        WineTunnelTest::TearDown();
    }
};

// The tunnel service keeps the last good configuration, and nothing half
// written or temporary is left beside it.
TEST_P(FailedReplaceTest, KeepsThePreviousConfiguration) {
    ASSERT_TRUE(g_realCreate && g_realWrite && g_realFlush && g_realMove);
    ASSERT_TRUE(WriteConfig("pub1=", "priv1=", "10.7.0.2/32", "192.0.2.1"));
    const auto before = ReadBytes(kConfigPath);
    debugLog.clear();
    g_fail = GetParam().fail;
    EXPECT_FALSE(Connect());
    g_fail = Fail::kNone;
    const std::string start =
        "Preparing to connect VPN...\nFailed to write config: " + kConfigPath + ": " +
        GetParam().reason;
    EXPECT_EQ(debugLog.substr(0, start.size()), start) << debugLog;
    EXPECT_EQ(ReadBytes(kConfigPath), before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kConfigDir)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"Thistlecove.conf"});
    EXPECT_FALSE(fs::exists(StandinLogPath())) << JoinLines(StandinLog());
}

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
        const fs::path marker = fs::path(exe).parent_path() / "standins" / "planted_marker.exe";
        ASSERT_TRUE(fs::is_regular_file(marker)) << marker;
        here_ = fs::current_path();
        for (const char* name : {"wireguard.exe", "sc.exe", "find.exe", "net.exe", "cmd.exe"}) {
            fs::copy_file(marker, here_ / name, fs::copy_options::overwrite_existing);
            planted_.push_back(here_ / name);
        }
        for (const char* name : {"sc.bat", "sc.cmd", "find.bat", "net.bat", "wireguard.bat"}) {
            std::ofstream(here_ / name) << "@echo %0 %*>>" << kPlantedLog << "\r\n";
            planted_.push_back(here_ / name);
        }
        SetEnvironmentVariableA("COMSPEC", (here_ / "cmd.exe").string().c_str());
        SetEnvironmentVariableA("PATH", (here_.string() + ";C:\\windows\\system32").c_str());
        RemovePath(kPlantedLog);
    }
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
    EXPECT_EQ(SettledState(kService, {SERVICE_START_PENDING}), static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_TRUE(Connect()) << debugLog;  // the sc | find pipe, found running
    EXPECT_NE(debugLog.find("Tunnel already running. No action needed."), std::string::npos)
        << debugLog;
    RunShellCommand("C:\\windows\\system32\\net.exe stop " + kService + " >nul 2>&1");
    ASSERT_EQ(SettledState(kService, {SERVICE_RUNNING, SERVICE_STOP_PENDING}),
              static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(Connect()) << debugLog;  // net start
    ASSERT_TRUE(DisconnectVPN()) << debugLog;
    EXPECT_EQ(ServiceState(kService), 0u);
    EXPECT_FALSE(fs::exists(kPlantedLog)) << ReadBytes(kPlantedLog).value_or("");
    EXPECT_EQ(StandinLog(),
              (std::vector<std::string>{kInstall, kServiceLine, kServiceLine, kUninstall}));
}

// What stands at WireGuard for Windows' path instead of the program.
enum class Installed { kNothing, kDirectory };
struct MissingCase {
    const char* name;
    Installed installed;
    Action action;
    std::vector<std::string> log;
};
class MissingTunnelManagerTest : public PlantedProgramsTest,
                                 public ::testing::WithParamInterface<MissingCase> {
protected:
    void SetUp() override {
        PlantedProgramsTest::SetUp();
        ASSERT_TRUE(MoveFileA(kWireGuardExe.c_str(), (kWireGuardExe + ".away").c_str()));
        if (GetParam().installed == Installed::kDirectory) {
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
    EXPECT_FALSE(c.action == Action::kConnect ? Connect() : DisconnectVPN());
    EXPECT_EQ(debugLog, JoinLines(c.log));
    EXPECT_FALSE(fs::exists(kConfigDir));
    EXPECT_FALSE(fs::exists(StandinLogPath())) << JoinLines(StandinLog());
    EXPECT_FALSE(fs::exists(kPlantedLog)) << ReadBytes(kPlantedLog).value_or("");
    EXPECT_EQ(ServiceState(kService), 0u);
}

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

// ---- Bounded reads ---------------------------------------------------------

const std::string kReadDir = "C:\\readtest";

struct ReadCase {
    const char* name;
    std::string path;  // under kReadDir unless absolute
    bool ok;
    std::string data;
};
class ReadFileStartTest : public ::testing::TestWithParam<ReadCase> {
protected:
    void SetUp() override {
        RemovePath(kReadDir);
        ASSERT_TRUE(fs::create_directories(kReadDir + "\\dir"));
        std::ofstream(kReadDir + "\\big", std::ios::binary) << std::string(10000, 'x');
        std::ofstream(kReadDir + "\\short", std::ios::binary) << "TCV7Q2MXW9ZK4HPA\r\nmore";
        std::ofstream(kReadDir + "\\empty", std::ios::binary);
    }
    void TearDown() override { RemovePath(kReadDir); }
};

TEST_P(ReadFileStartTest, ReadsOnlyTheStartOfADiskFile) {
    const ReadCase& c = GetParam();
    const std::string path =
        c.path.find_first_of(":\\") != std::string::npos ? c.path : kReadDir + "\\" + c.path;
    std::string data = "previous";
    EXPECT_EQ(ReadFileStart(path, 4096, data), c.ok);
    if (c.ok) {
        EXPECT_EQ(data, c.data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadFileStartTest,
    ::testing::Values(ReadCase{"LongerThanTheLimit", "big", true, std::string(4096, 'x')},
                      ReadCase{"Short", "short", true, "TCV7Q2MXW9ZK4HPA\r\nmore"},
                      ReadCase{"Empty", "empty", true, ""},
                      ReadCase{"Missing", "missing", false, ""},
                      ReadCase{"Directory", "dir", false, ""},
                      // Devices never end: only disk files are read.
                      ReadCase{"NulDevice", "\\\\.\\NUL", false, ""},
                      ReadCase{"ConsoleDevice", "\\\\.\\CONIN$", false, ""}),
    CaseName<ReadCase>);

}  // namespace
