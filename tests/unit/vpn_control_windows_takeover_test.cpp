// A C:\vpn that someone else made first: the client never adopts it. Who may
// change a directory is decided from its owner and access list; under Wine,
// which reports every object as owned by the account that runs it and folds
// lists into Unix modes, the directory's descriptor is reported as Windows
// would report another user's, and the one the client asks for is checked
// as a value. Only SYSTEM and Administrators are trusted, not the account
// the client runs as: that is decided on descriptors, since under Wine every
// directory is that account's.
#include "platform_windows_rights.h"
#include "platform_windows_text.h"
#include "windows_rights_recorder.h"

#include <aclapi.h>
#include <winternl.h>

#include <map>

namespace {

#include "../case_names.h"

const char kOtherUser[] = "S-1-5-21-1-2-3-1001";

// ---- Who else may change it ------------------------------------------------

struct ForeignCase {
    const char* name;
    const char* sddl;
    std::string expected;  // empty: nobody else may change it
};

class ForeignControlTest : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignControlTest, NamesWhoElseMayChangeTheDirectory) {
    SddlDescriptor descriptor(GetParam().sddl);
    ASSERT_TRUE(descriptor.ok()) << GetParam().sddl;
    SECURITY_ATTRIBUTES attributes = descriptor.Attributes();
    EXPECT_EQ(ForeignControl(attributes.lpSecurityDescriptor), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ForeignControlTest,
    ::testing::Values(
        ForeignCase{"TheProtectedList", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
        ForeignCase{"OwnedBySystem", "O:SYD:P(A;;FA;;;SY)", ""},
        // The account the client runs as, not elevated, could have made it
        // and kept a handle that changes its list.
        ForeignCase{"OwnedByTheClientsAccount",
                    "O:S-1-5-21-1-2-3-1000D:(A;;FA;;;S-1-5-21-1-2-3-1000)",
                    "owned by S-1-5-21-1-2-3-1000"},
        ForeignCase{"OwnedByTheClientsAccountWithTheProtectedList",
                    "O:S-1-5-21-1-2-3-1000D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                    "owned by S-1-5-21-1-2-3-1000"},
        ForeignCase{"ProtectedListNamingTheClientsAccount",
                    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1000)",
                    "S-1-5-21-1-2-3-1000 may change it"},
        ForeignCase{
            "ClientsAccountMayOnlyRead",
            "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;S-1-5-21-1-2-3-1000)", ""},
        ForeignCase{"EveryoneMayOnlyRead", "O:BAD:(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)", ""},
        ForeignCase{"DeniedEntriesGiveNothing", "O:BAD:(D;;FA;;;WD)(A;;FA;;;BA)", ""},
        ForeignCase{"OwnedByAnotherUser",
                    "O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                    "owned by S-1-5-21-1-2-3-1001"},
        ForeignCase{"OwnedByUsers", "O:BUD:P(A;;FA;;;BA)", "owned by S-1-5-32-545"},
        ForeignCase{"EveryoneFullControl", "O:BAD:(A;OICI;FA;;;WD)", "S-1-1-0 may change it"},
        ForeignCase{"UsersMayAddFiles", "O:BAD:(A;;FA;;;BA)(A;;0x2;;;BU)",
                    "S-1-5-32-545 may change it"},
        ForeignCase{"UsersMayAddDirectories", "O:BAD:(A;;0x4;;;BU)", "S-1-5-32-545 may change it"},
        ForeignCase{"AuthenticatedUsersMayDelete", "O:BAD:(A;;SD;;;AU)", "S-1-5-11 may change it"},
        ForeignCase{"UserMayDeleteWhatItHolds", "O:BAD:(A;;0x40;;;S-1-5-21-1-2-3-1001)",
                    "S-1-5-21-1-2-3-1001 may change it"},
        ForeignCase{"UserMayChangeTheList", "O:BAD:(A;;WD;;;S-1-5-21-1-2-3-1001)",
                    "S-1-5-21-1-2-3-1001 may change it"},
        ForeignCase{"UsersMayTakeOwnership", "O:BAD:(A;;WO;;;BU)", "S-1-5-32-545 may change it"},
        ForeignCase{"UsersGenericWrite", "O:BAD:(A;;GW;;;BU)", "S-1-5-32-545 may change it"},
        // Passed on to what others create inside: not worth the doubt.
        ForeignCase{"CreatorOwnerOnWhatItHolds", "O:BAD:(A;;FA;;;BA)(A;OICIIO;FA;;;CO)",
                    "S-1-3-0 may change it"},
        ForeignCase{"NoAccessList", "O:BA", "it has no access list, which lets everyone in"}),
    CaseName<ForeignCase>);

// ---- A directory made by another user --------------------------------------

bool PrivilegeEnabled(const wchar_t* name) {
    HANDLE token = nullptr;
    LUID luid;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
        !LookupPrivilegeValueW(nullptr, name, &luid)) {
        return false;
    }
    std::vector<BYTE> buffer(4096);
    DWORD size = 0;
    const bool read = GetTokenInformation(token, TokenPrivileges, buffer.data(),
                                          static_cast<DWORD>(buffer.size()), &size);
    CloseHandle(token);
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; read && i < privileges->PrivilegeCount; ++i) {
        const LUID& each = privileges->Privileges[i].Luid;
        if (each.LowPart == luid.LowPart && each.HighPart == luid.HighPart) {
            return privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED;
        }
    }
    return false;
}

bool OwnershipPrivilegesEnabled() {
    return PrivilegeEnabled(L"SeTakeOwnershipPrivilege") || PrivilegeEnabled(L"SeRestorePrivilege");
}

// The directory made beforehand, known by its file index, is reported with
// another user's descriptor.
decltype(&GetSecurityInfo) g_realGetSecurityInfo;
std::optional<BY_HANDLE_FILE_INFORMATION> g_planted;
const char* g_plantedSddl = nullptr;
bool g_privilegesWhileChecked = false;

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

DWORD WINAPI ReportPlanted(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                           PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                           PSECURITY_DESCRIPTOR* descriptor) {
    BY_HANDLE_FILE_INFORMATION info;
    if (g_planted && descriptor && !owner && !group && !dacl && !sacl &&
        GetFileInformationByHandle(handle, &info) && SameFile(info, *g_planted)) {
        g_privilegesWhileChecked = OwnershipPrivilegesEnabled();
        return ConvertStringSecurityDescriptorToSecurityDescriptorA(g_plantedSddl, SDDL_REVISION_1,
                                                                    descriptor, nullptr)
                   ? ERROR_SUCCESS
                   : GetLastError();
    }
    return g_realGetSecurityInfo(handle, type, what, owner, group, dacl, sacl, descriptor);
}

const char kPlantedSddl[] = "O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;WD)";
const std::string kPlantedFile = kConfigDir + "\\planted.txt";

std::vector<std::string> MovedAside() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("C:\\")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("vpn.moved-", 0) == 0) {
            found.push_back("C:\\" + name);
        }
    }
    return found;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ForeignDirectoryTest : public WineTunnelTest {
protected:
    void SetUp() override {
        WineTunnelTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        static const bool patched = [] {
            g_realGetSecurityInfo = reinterpret_cast<decltype(&GetSecurityInfo)>(PatchImport(
                "advapi32.dll", "GetSecurityInfo", reinterpret_cast<void*>(ReportPlanted)));
            return g_realGetSecurityInfo != nullptr;
        }();
        ASSERT_TRUE(patched) << "the program does not import GetSecurityInfo";
        // Everyone may do anything, and the entries would be inherited; a
        // configuration file of theirs inside.
        SddlDescriptor open("D:(A;OICI;FA;;;WD)");
        SECURITY_ATTRIBUTES attributes = open.Attributes();
        ASSERT_TRUE(CreateDirectoryA(kConfigDir.c_str(), &attributes));
        std::ofstream(kConfigPath, std::ios::binary) << "[Interface]\r\nPrivateKey = theirs\r\n";
        std::ofstream(kPlantedFile, std::ios::binary) << "planted";
        HANDLE dir = CreateFileA(kConfigDir.c_str(), READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(dir, INVALID_HANDLE_VALUE);
        BY_HANDLE_FILE_INFORMATION info;
        ASSERT_TRUE(GetFileInformationByHandle(dir, &info));
        CloseHandle(dir);
        g_planted = info;
        g_plantedSddl = kPlantedSddl;
        g_privilegesWhileChecked = false;
        ASSERT_FALSE(OwnershipPrivilegesEnabled()) << "enabled before the client ran";
    }
    void TearDown() override {
        if (held_ != INVALID_HANDLE_VALUE) {
            CloseHandle(held_);
        }
        g_planted.reset();
        for (const std::string& aside : MovedAside()) {
            RemovePath(aside);
        }
        WineTunnelTest::TearDown();
    }
    HANDLE held_ = INVALID_HANDLE_VALUE;
};

// The directory goes aside whole, with what its maker put there; the client
// writes into a new one that has the protected list from its creation.
TEST_F(ForeignDirectoryTest, IsMovedAsideAndReplacedByAFreshOne) {
    RequestRecorder recorder;
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(WriteConfig({kServerKey, kClientKey, "10.7.0.2/32", "192.0.2.1"}));

    const std::vector<std::string> aside = MovedAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0] + "\\planted.txt"), "planted");
    EXPECT_EQ(ReadFile(aside[0] + "\\Thistlecove.conf"), "[Interface]\r\nPrivateKey = theirs\r\n");
    EXPECT_EQ(debugLog, "Moved " + kConfigDir + " aside to " + aside[0] +
                            ": another user could change it (owned by " + kOtherUser +
                            ").\nWriting config to: " + kConfigPath + "\n");

    EXPECT_EQ(Names(kConfigDir), std::vector<std::string>{"Thistlecove.conf"});
    const std::vector<std::string> lines = CrlfLines(ReadFile(kConfigPath).value_or(""));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "PrivateKey = " + kClientKey);
    EXPECT_EQ(recorder.LastAskedFor(kConfigDir), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(recorder.LastAskedFor(kConfigPath), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");

    // Needed to move or protect a directory whatever its list says, then off
    // again: no program the client starts inherits them.
    EXPECT_TRUE(g_privilegesWhileChecked);
    EXPECT_FALSE(OwnershipPrivilegesEnabled());
}

// Its maker holds it open without allowing deletion, as after taking over
// they would keep a handle to change its list: nothing is written or run.
TEST_F(ForeignDirectoryTest, HeldOpenMeansNothingIsWrittenOrRun) {
    held_ = CreateFileA(kConfigDir.c_str(), READ_CONTROL | WRITE_DAC | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held_, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Connect());
    EXPECT_EQ(debugLog, "Preparing to connect VPN...\nFailed to write config: " + kConfigPath +
                            ": " + kConfigDir + " could be changed by another user (owned by " +
                            kOtherUser + ") and cannot be moved aside (error 32)\n");
    CloseHandle(held_);
    held_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(MovedAside(), std::vector<std::string>{});
    EXPECT_EQ(Names(kConfigDir), (std::vector<std::string>{"Thistlecove.conf", "planted.txt"}));
    EXPECT_EQ(ReadFile(kConfigPath), "[Interface]\r\nPrivateKey = theirs\r\n");
    EXPECT_FALSE(fs::exists(StandinLogPath())) << JoinLines(StandinLog());
    EXPECT_EQ(ServiceState(kService), 0u);
    EXPECT_FALSE(OwnershipPrivilegesEnabled());
}

// ---- A junction or link at C:\vpn ------------------------------------------

// Wine makes no junctions and its CreateSymbolicLinkW makes nothing: a Unix
// symbolic link in the prefix is what it shows as a link, by its path. A
// handle opened on it with FILE_FLAG_OPEN_REPARSE_POINT is what it points
// at, though, and a rename through any handle moves that. Where asked
// (g_linksAsWindows), such a handle is the link itself, as on Windows: it
// reports the link's attribute and a rename through it renames the link.
using UnixSpawn = NTSTATUS(CDECL*)(char* const argv[], int wait);
using UnixName = char*(CDECL*)(LPCWSTR);

std::string UnixPathOf(const std::wstring& path) {
    static const auto name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    char* unix = name ? name(path.c_str()) : nullptr;
    const std::string result = unix ? unix : "";
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

// A Unix program, waited for: true when it exited with 0.
bool RunUnix(std::vector<std::string> args) {
    static const auto spawn = reinterpret_cast<UnixSpawn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "__wine_unix_spawnvp")));
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return spawn && spawn(argv.data(), TRUE) == 0;
}

bool IsLink(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool g_linksAsWindows = false;
std::map<HANDLE, std::wstring> g_linkHandles;  // open on a link, by its path
decltype(&CreateFileW) g_wineCreateFile;
decltype(&GetFileInformationByHandle) g_wineFileInformation;
decltype(&NtSetInformationFile) g_wineSetInformation;
decltype(&CloseHandle) g_wineCloseHandle;

HANDLE WINAPI OpenLinkItself(LPCWSTR path, DWORD access, DWORD share,
                             LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                             HANDLE templateFile) {
    const bool link =
        g_linksAsWindows && (flags & FILE_FLAG_OPEN_REPARSE_POINT) && IsLink(Utf8(path));
    HANDLE file =
        g_wineCreateFile(path, access, share, attributes, disposition, flags, templateFile);
    if (link && file != INVALID_HANDLE_VALUE) {
        g_linkHandles[file] = path;
    }
    return file;
}

BOOL WINAPI LinkInformation(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    const BOOL ok = g_wineFileInformation(file, info);
    if (ok && g_linkHandles.count(file)) {
        info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return ok;
}

NTSTATUS NTAPI RenameLinkItself(HANDLE file, PIO_STATUS_BLOCK io, PVOID info, ULONG length,
                                FILE_INFORMATION_CLASS what) {
    auto link = g_linkHandles.find(file);
    if (what != FileRenameInformation || link == g_linkHandles.end()) {
        return g_wineSetInformation(file, io, info, length, what);
    }
    const auto* rename = static_cast<const FILE_RENAME_INFORMATION*>(info);
    std::wstring to(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
    if (rename->RootDirectory || to.rfind(L"\\??\\", 0) != 0) {
        return static_cast<NTSTATUS>(0xC000000DL);  // STATUS_INVALID_PARAMETER
    }
    to = to.substr(4);
    if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return static_cast<NTSTATUS>(0xC0000035L);  // STATUS_OBJECT_NAME_COLLISION
    }
    if (!RunUnix({"/bin/mv", "-T", UnixPathOf(link->second), UnixPathOf(to)})) {
        return static_cast<NTSTATUS>(0xC0000001L);  // STATUS_UNSUCCESSFUL
    }
    link->second = to;
    return 0;
}

BOOL WINAPI ForgetLink(HANDLE handle) {
    g_linkHandles.erase(handle);
    return g_wineCloseHandle(handle);
}

const std::string kTarget = "C:\\elsewhere";

class LinkedDirectoryTest : public WineTunnelTest {
protected:
    void SetUp() override {
        WineTunnelTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        static const bool patched = [] {
            g_wineCreateFile = reinterpret_cast<decltype(&CreateFileW)>(PatchImport(
                "kernel32.dll", "CreateFileW", reinterpret_cast<void*>(OpenLinkItself)));
            g_wineFileInformation = reinterpret_cast<decltype(&GetFileInformationByHandle)>(
                PatchImport("kernel32.dll", "GetFileInformationByHandle",
                            reinterpret_cast<void*>(LinkInformation)));
            g_wineSetInformation = reinterpret_cast<decltype(&NtSetInformationFile)>(PatchImport(
                "ntdll.dll", "NtSetInformationFile", reinterpret_cast<void*>(RenameLinkItself)));
            g_wineCloseHandle = reinterpret_cast<decltype(&CloseHandle)>(
                PatchImport("kernel32.dll", "CloseHandle", reinterpret_cast<void*>(ForgetLink)));
            return g_wineCreateFile && g_wineFileInformation && g_wineSetInformation &&
                   g_wineCloseHandle;
        }();
        ASSERT_TRUE(patched) << "the program does not import the calls it makes";
        // Another user's directory, with a configuration file of theirs, and
        // a link to it where the client keeps its own.
        RemovePath(kTarget);
        ASSERT_TRUE(fs::create_directories(kTarget));
        std::ofstream(kTarget + "\\Thistlecove.conf", std::ios::binary) << "theirs";
        std::ofstream(kTarget + "\\notes.txt", std::ios::binary) << "kept";
        ASSERT_TRUE(
            RunUnix({"/bin/ln", "-s", UnixPathOf(L"C:\\elsewhere"), UnixPathOf(L"C:\\vpn")}));
        ASSERT_TRUE(IsLink(kConfigDir)) << "Wine does not show a Unix link as one";
    }
    void TearDown() override {
        g_linksAsWindows = false;
        // Links are removed themselves, never through.
        for (const std::string& path : MovedAside()) {
            RunUnix({"/bin/rm", "-f", UnixPathOf(Widen(path))});
            RemovePath(path);
        }
        if (IsLink(kConfigDir)) {
            RunUnix({"/bin/rm", "-f", UnixPathOf(L"C:\\vpn")});
        }
        WineTunnelTest::TearDown();
        RemovePath(kTarget);
    }

    // What the link points at holds what it held, and nothing else.
    void ExpectTargetUntouched() {
        EXPECT_EQ(Names(kTarget), (std::vector<std::string>{"Thistlecove.conf", "notes.txt"}));
        EXPECT_EQ(ReadFile(kTarget + "\\Thistlecove.conf"), "theirs");
        EXPECT_EQ(ReadFile(kTarget + "\\notes.txt"), "kept");
    }
};

// Renamed aside as a link, as Windows renames it; the client makes its own
// directory in its place and connects from it.
TEST_F(LinkedDirectoryTest, IsMovedAsideAndADirectoryMadeInItsPlace) {
    g_linksAsWindows = true;
    RequestRecorder recorder;
    ASSERT_TRUE(recorder.ok());
    EXPECT_TRUE(Connect());
    g_linksAsWindows = false;

    const std::vector<std::string> aside = MovedAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(IsLink(aside[0]));
    EXPECT_EQ(ReadFile(aside[0] + "\\notes.txt"), "kept") << "no longer the link to it";
    const std::string moved = "Preparing to connect VPN...\nMoved " + kConfigDir + " aside to " +
                              aside[0] +
                              ": it is a junction or symbolic link, which is never followed.\n"
                              "Writing config to: " +
                              kConfigPath + "\n";
    EXPECT_EQ(debugLog.substr(0, moved.size()), moved) << debugLog;

    EXPECT_FALSE(IsLink(kConfigDir));
    EXPECT_EQ(Names(kConfigDir), std::vector<std::string>{"Thistlecove.conf"});
    const std::vector<std::string> lines = CrlfLines(ReadFile(kConfigPath).value_or(""));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "PrivateKey = " + kClientKey);
    EXPECT_EQ(recorder.LastAskedFor(kConfigDir), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(ServiceState(kService), static_cast<DWORD>(SERVICE_RUNNING));
    ExpectTargetUntouched();
}

// Wine itself: the link opens as what it points at, which must not be
// moved in its stead; nothing is written or run.
TEST_F(LinkedDirectoryTest, ThatDoesNotOpenAsALinkIsLeftAlone) {
    EXPECT_FALSE(Connect());
    EXPECT_EQ(debugLog, "Preparing to connect VPN...\nFailed to write config: " + kConfigPath +
                            ": " + kConfigDir +
                            " is a junction or symbolic link that does not open as one\n");
    EXPECT_EQ(MovedAside(), std::vector<std::string>{});
    EXPECT_TRUE(IsLink(kConfigDir));
    EXPECT_FALSE(fs::exists(StandinLogPath())) << JoinLines(StandinLog());
    EXPECT_EQ(ServiceState(kService), 0u);
    ExpectTargetUntouched();
}

// The client's own directory from an earlier run is used as it is.
using OwnDirectoryTest = WineTunnelTest;

// Someone tries to rename C:\vpn away while the client writes the file into
// it, so that the file lands where the checks did not look.
decltype(&WriteFile) g_realWriteFile;
bool g_renameWhileWriting = false;
BOOL g_renamed = FALSE;
const std::string kRenamedDir = "C:\\vpn.renamed";

BOOL WINAPI RenameWhileWriting(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                               LPOVERLAPPED overlapped) {
    if (g_renameWhileWriting) {
        g_renameWhileWriting = false;
        g_renamed = MoveFileExA(kConfigDir.c_str(), kRenamedDir.c_str(), 0);
    }
    return g_realWriteFile(file, data, size, written, overlapped);
}

TEST_F(OwnDirectoryTest, CannotBeRenamedAwayWhileTheFileIsWritten) {
    static const bool patched = [] {
        g_realWriteFile = reinterpret_cast<decltype(&WriteFile)>(
            PatchImport("kernel32.dll", "WriteFile", reinterpret_cast<void*>(RenameWhileWriting)));
        return g_realWriteFile != nullptr;
    }();
    ASSERT_TRUE(patched);
    ASSERT_TRUE(WriteConfig({"pub1=", "priv1=", "10.7.0.2/32", "192.0.2.1"}));
    g_renameWhileWriting = true;
    const bool written = WriteConfig({"pub2=", "priv2=", "10.7.0.3/32", "192.0.2.1"}).ok;
    const bool tried = !g_renameWhileWriting;
    g_renameWhileWriting = false;
    const bool renamed = g_renamed;
    RemovePath(kRenamedDir);
    ASSERT_TRUE(tried) << "nothing was written";
    EXPECT_FALSE(renamed) << "renamed away during the write";
    EXPECT_TRUE(written);
    const std::vector<std::string> lines = CrlfLines(ReadFile(kConfigPath).value_or(""));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "PrivateKey = priv2=");
}

TEST_F(OwnDirectoryTest, IsKeptAndPrivilegesEndOff) {
    ASSERT_FALSE(OwnershipPrivilegesEnabled());
    ASSERT_TRUE(WriteConfig({"pub1=", "priv1=", "10.7.0.2/32", "192.0.2.1"}));
    EXPECT_FALSE(OwnershipPrivilegesEnabled());
    debugLog.clear();
    ASSERT_TRUE(WriteConfig({"pub2=", "priv2=", "10.7.0.3/32", "192.0.2.1"}));
    EXPECT_EQ(debugLog, "Writing config to: " + kConfigPath + "\n");
    EXPECT_EQ(MovedAside(), std::vector<std::string>{});
    EXPECT_EQ(Names(kConfigDir), std::vector<std::string>{"Thistlecove.conf"});
    EXPECT_FALSE(OwnershipPrivilegesEnabled());
}

}  // namespace
