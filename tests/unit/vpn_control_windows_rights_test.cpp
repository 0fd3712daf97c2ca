// Who may reach the tunnel configuration under Wine: the owner and access
// lists the client asks for (recorded at the calls it makes) and what the
// system then reports on the directory and the file.
#include "windows_rights_recorder.h"

#include <aclapi.h>
#include <sddl.h>

#include <map>

namespace {

#include "../case_names.h"

const char kSystemSid[] = "S-1-5-18";
const char kAdministratorsSid[] = "S-1-5-32-544";
const char kEveryoneSid[] = "S-1-1-0";

// ---- Access lists ----------------------------------------------------------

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
    ASSERT_TRUE(WriteConfig({"pub=", "priv=", "10.7.0.2/32", "192.0.2.1"}));
    EXPECT_EQ(recorder.LastAskedFor(kConfigDir), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(recorder.LastAskedFor(kConfigPath), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST_P(ConfigAclTest, NobodyElseReachesTheKey) {
    ASSERT_TRUE(WriteConfig({"pub=", "priv=", "10.7.0.2/32", "192.0.2.1"}));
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
}  // namespace
