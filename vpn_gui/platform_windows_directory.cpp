// Windows: the configuration directory. Any user can create C:\vpn before the
// client does; while they own it they can open it for changing its list or
// for deleting, and Windows checks access only when a handle is opened, so a
// handle kept from then outlives any later change of owner or list. Such a
// directory is moved aside, never taken over; so is a junction or link
// there, never followed.
#include "platform.h"
#include "platform_windows_aside.h"
#include "platform_windows_rights.h"
#include "platform_windows_text.h"

#include <algorithm>
#include <vector>

#include <aclapi.h>
#include <sddl.h>

const char kDirectoryRights[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
const char kFileRights[] = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

SecurityDescriptor::SecurityDescriptor(const char* sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        descriptor = nullptr;
    }
}

std::string Because(const std::string& what) {
    return what + " (error " + std::to_string(GetLastError()) + ")";
}

namespace {

std::string SidText(PSID sid) {
    char* text = nullptr;
    if (!sid || !ConvertSidToStringSidA(sid, &text)) {
        return "an unreadable account";
    }
    std::string result = text;
    LocalFree(text);
    return result;
}

// Not the account the client runs as: a process of that account that is not
// elevated could have made the directory, and kept a handle that changes it.
bool IsTrusted(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// What lets a holder change the directory, its list or what it holds.
constexpr DWORD kControlRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                 FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                                 WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED |
                                 ACCESS_SYSTEM_SECURITY;

// SeTakeOwnershipPrivilege and SeRestorePrivilege let an administrator
// protect or move a directory whatever its list says. They are on only while
// the directory is settled, so no program the client starts inherits them
// switched on.
class OwnershipPrivileges {
public:
    OwnershipPrivileges() { Set(SE_PRIVILEGE_ENABLED); }
    ~OwnershipPrivileges() { Set(0); }
    OwnershipPrivileges(const OwnershipPrivileges&) = delete;
    OwnershipPrivileges& operator=(const OwnershipPrivileges&) = delete;

private:
    static void Set(DWORD attributes) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
            return;
        }
        for (const wchar_t* name : {L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege"}) {
            TOKEN_PRIVILEGES privileges = {};
            privileges.PrivilegeCount = 1;
            privileges.Privileges[0].Attributes = attributes;
            if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
                AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
            }
        }
        CloseHandle(token);
    }
};

bool IsReparsePoint(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Makes `path` a directory that only SYSTEM and Administrators reach: a new
// one with that list from the start, or one already there that nobody else
// can have held with more than read rights, given the list now.
bool SettleDirectory(const std::wstring& path, SECURITY_ATTRIBUTES& attributes, std::string& reason,
                     std::vector<std::string>& moved) {
    const std::string name = Narrow(path);
    for (int round = 0; round < 3; ++round) {
        if (CreateDirectoryW(path.c_str(), &attributes)) {
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            reason = Because("cannot create " + name);
            return false;
        }
        // Another user's redirection is never followed: the junction or
        // link goes aside and a directory is made in its place.
        if (IsReparsePoint(GetFileAttributesW(path.c_str()))) {
            if (!MoveLinkAside(path, reason, moved)) {
                return false;
            }
            continue;
        }
        std::string foreign;
        {
            Handle handle(CreateFileW(
                path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            BY_HANDLE_FILE_INFORMATION info;
            if (!handle.ok() || !GetFileInformationByHandle(handle.handle, &info)) {
                reason = Because("cannot open " + name);
                return false;
            }
            // Made a link since it was looked at by its path: the next
            // round moves it aside.
            if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                continue;
            }
            if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                reason = name + " is not a directory";
                return false;
            }
            foreign = ForeignControlOf(handle.handle);
            if (foreign.empty()) {
                // Ours already: readers it may have had lose the key. The
                // whole descriptor carries the protected flag: Wine's
                // SetNamedSecurityInfo ignores PROTECTED_DACL_SECURITY_INFORMATION
                // and merges in the parent's entries.
                if (!SetKernelObjectSecurity(handle.handle,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             attributes.lpSecurityDescriptor)) {
                    reason = Because("cannot protect " + name);
                    return false;
                }
                return true;
            }
        }
        if (!MoveAside(path, foreign, reason, moved)) {
            return false;
        }
    }
    reason = name + " was made again by someone else each time it was moved aside";
    return false;
}

}  // namespace

std::string ForeignControl(PSECURITY_DESCRIPTOR descriptor) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!descriptor || !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner) {
        return "its owner is unknown";
    }
    if (!IsTrusted(owner)) {
        return "owned by " + SidText(owner);
    }
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
        return "its access list is unreadable";
    }
    if (!present || !dacl) {
        return "it has no access list, which lets everyone in";
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) {
            return "its access list is unreadable";
        }
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE) {
            continue;
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            // Conditional or object entries: what they grant to whom is not
            // worth guessing.
            return "its access list holds an entry of type " + std::to_string(header->AceType);
        }
        const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        PSID sid = const_cast<DWORD*>(&entry->SidStart);
        if (!IsTrusted(sid) && (entry->Mask & kControlRights)) {
            return SidText(sid) + " may change it";
        }
    }
    return "";
}

std::string ForeignControlOf(HANDLE directory) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(directory, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "its owner and access list are unreadable";
    }
    const std::string foreign = ForeignControl(descriptor);
    LocalFree(descriptor);
    return foreign;
}

bool CreatePrivateDirectory(const std::string& dir, std::string& reason,
                            std::vector<std::string>& moved) {
    SecurityDescriptor rights(kDirectoryRights);
    if (!rights.descriptor) {
        reason = Because("cannot build the access list");
        return false;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), rights.descriptor, FALSE};
    std::wstring path = Widen(dir);
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) {
        path.pop_back();
    }
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == L'\\' || path[i] == L'/') {
            const std::wstring part = path.substr(0, i);
            if (part.empty() || part.back() == L':') {
                continue;
            }
            if (!CreateDirectoryW(part.c_str(), &attributes) &&
                GetLastError() != ERROR_ALREADY_EXISTS) {
                reason = Because("cannot create " + Narrow(part));
                return false;
            }
        }
    }
    OwnershipPrivileges privileges;
    return SettleDirectory(path, attributes, reason, moved);
}
