// What an uninstall removes from C:\vpn (tunnel_folder.exe, run as SYSTEM):
// the tunnel's file and the leftovers of an interrupted write, only from a
// directory that is no link and that nobody but SYSTEM and Administrators
// may change. Wine makes no junctions (its CreateSymbolicLinkW makes nothing)
// and reports every owner as the running account, so the directory is the
// client's own and a link or another owner is reported as Windows would
// report it; the MSI test under Wine shows a link by a Unix symbolic link.
#include "platform_windows_removal.h"
#include "windows_test_support.h"

namespace {

#include "../case_names.h"

const std::vector<std::string> kTunnelFiles = {"Thistlecove.conf", "Thistlecove.conf.new-12-0",
                                               "thistlecove.CONF.new-7-3"};
const std::vector<std::string> kOtherFiles = {"Thistlecove.conf.old", "notes.txt",
                                              "Thistlecove.conf.new-"};

// How the directory is reported: as Windows would report it, or with this
// owner and list, or as a junction by its path or by its handle.
enum class Seen { kAsMade, kDescriptor, kLinkByPath, kLinkByHandle };

struct RemovalCase {
    const char* name;
    Seen seen;
    const char* sddl;
    bool removes;
    std::string reason;  // what the refusal says, in part
};

const char* g_sddl;
decltype(&GetSecurityInfo) g_realSecurity;
decltype(&GetFileAttributesW) g_realAttributes;
decltype(&GetFileInformationByHandle) g_realInfo;

DWORD WINAPI ReportDescriptor(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                              PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                              PSECURITY_DESCRIPTOR* descriptor) {
    const DWORD result = g_realSecurity(handle, type, what, owner, group, dacl, sacl, descriptor);
    if (result == ERROR_SUCCESS && descriptor && *descriptor) {
        LocalFree(*descriptor);
        *descriptor = nullptr;
        ConvertStringSecurityDescriptorToSecurityDescriptorA(g_sddl, SDDL_REVISION_1, descriptor,
                                                             nullptr);
    }
    return result;
}

DWORD WINAPI LinkByPath(LPCWSTR path) {
    const DWORD attributes = g_realAttributes(path);
    return _wcsicmp(path, L"C:\\vpn") == 0 && attributes != INVALID_FILE_ATTRIBUTES
               ? attributes | FILE_ATTRIBUTE_REPARSE_POINT
               : attributes;
}

BOOL WINAPI LinkByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
    const BOOL ok = g_realInfo(handle, info);
    if (ok && (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return ok;
}

class RemovalTest : public WineTunnelTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalTest, RemovesTheTunnelFilesOnlyFromATrustedDirectory) {
    std::string reason;
    std::vector<std::string> moved;
    ASSERT_TRUE(CreatePrivateDirectory(kConfigDir, reason, moved)) << reason;
    for (const auto& names : {kTunnelFiles, kOtherFiles}) {
        for (const std::string& name : names) {
            std::ofstream(kConfigDir + "\\" + name) << "[Interface]\n";
        }
    }
    const RemovalCase& c = GetParam();
    g_sddl = c.sddl;
    void* real = nullptr;
    if (c.seen == Seen::kDescriptor) {
        real = PatchImport("advapi32.dll", "GetSecurityInfo",
                           reinterpret_cast<void*>(ReportDescriptor));
        g_realSecurity = reinterpret_cast<decltype(&GetSecurityInfo)>(real);
    } else if (c.seen == Seen::kLinkByPath) {
        real =
            PatchImport("kernel32.dll", "GetFileAttributesW", reinterpret_cast<void*>(LinkByPath));
        g_realAttributes = reinterpret_cast<decltype(&GetFileAttributesW)>(real);
    } else if (c.seen == Seen::kLinkByHandle) {
        real = PatchImport("kernel32.dll", "GetFileInformationByHandle",
                           reinterpret_cast<void*>(LinkByHandle));
        g_realInfo = reinterpret_cast<decltype(&GetFileInformationByHandle)>(real);
    }
    ASSERT_EQ(real != nullptr, c.seen != Seen::kAsMade) << "the program imports no such function";
    std::vector<std::string> removed;
    reason.clear();
    const bool ok = RemoveTunnelFiles(kConfigDir, "Thistlecove.conf", removed, reason);
    if (c.seen == Seen::kDescriptor) {
        PatchImport("advapi32.dll", "GetSecurityInfo", real);
    } else if (c.seen == Seen::kLinkByPath) {
        PatchImport("kernel32.dll", "GetFileAttributesW", real);
    } else if (c.seen == Seen::kLinkByHandle) {
        PatchImport("kernel32.dll", "GetFileInformationByHandle", real);
    }

    EXPECT_EQ(ok, c.removes) << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    std::vector<std::string> expected;
    for (const std::string& name : kTunnelFiles) {
        EXPECT_EQ(fs::exists(kConfigDir + "\\" + name), !c.removes) << name;
        if (c.removes) {
            expected.push_back(kConfigDir + "\\" + name);
        }
    }
    for (const std::string& name : kOtherFiles) {
        EXPECT_TRUE(fs::exists(kConfigDir + "\\" + name)) << name << " was removed";
    }
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, RemovalTest,
    ::testing::Values(
        RemovalCase{"TheInstallersOwn", Seen::kAsMade, "", true, ""},
        RemovalCase{"OwnedBySystemProtected", Seen::kDescriptor, "O:SYD:P(A;OICI;FA;;;SY)", true,
                    ""},
        RemovalCase{"OwnedByAUser", Seen::kDescriptor,
                    "O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false,
                    "could be changed by another user (owned by S-1-5-21-1-2-3-1001)"},
        RemovalCase{"UsersMayAddFiles", Seen::kDescriptor,
                    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x100116;;;BU)", false,
                    "could be changed by another user (S-1-5-32-545 may change it)"},
        RemovalCase{"AJunctionByItsPath", Seen::kLinkByPath, "", false,
                    "C:\\vpn is a junction or symbolic link; nothing in it was removed"},
        RemovalCase{"AJunctionByItsHandle", Seen::kLinkByHandle, "", false,
                    "C:\\vpn is a junction or symbolic link; nothing in it was removed"}),
    CaseName<RemovalCase>);

class NoDirectoryTest : public WineTunnelTest {};

TEST_F(NoDirectoryTest, NothingToRemove) {
    std::vector<std::string> removed;
    std::string reason;
    EXPECT_TRUE(RemoveTunnelFiles(kConfigDir, "Thistlecove.conf", removed, reason)) << reason;
    EXPECT_TRUE(removed.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(kConfigDir)));
}

}  // namespace
