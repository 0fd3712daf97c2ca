// Windows: the files the client reads and replaces. The configuration
// directory is kept to SYSTEM and Administrators, who also own it, because
// the file holds the tunnel's private key and the SYSTEM tunnel service reads
// it at every boot. Paths are UTF-8 and go to the wide functions.
#include "platform.h"
#include "platform_windows_text.h"

#include <algorithm>
#include <cstdlib>

#include <windows.h>
#include <sddl.h>

namespace {

// Full control for SYSTEM and Administrators, nothing inherited from above,
// and Administrators the owner: an owner may always rewrite the list.
const char kDirectoryRights[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
const char kFileRights[] = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

struct SecurityDescriptor {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    explicit SecurityDescriptor(const char* sddl) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1,
                                                                  &descriptor, nullptr)) {
            descriptor = nullptr;
        }
    }
    ~SecurityDescriptor() { LocalFree(descriptor); }
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
};

struct Handle {
    HANDLE handle;
    explicit Handle(HANDLE h) : handle(h) {}
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool ok() const { return handle != INVALID_HANDLE_VALUE; }
};

std::string Because(const std::string& what) {
    return what + " (error " + std::to_string(GetLastError()) + ")";
}

bool IsReparsePoint(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Lets an administrator take over a directory another user made, whatever
// its access list says. Best effort: without them the change is refused.
void EnableOwnershipPrivileges() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
        return;
    }
    for (const wchar_t* name : {L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege"}) {
        TOKEN_PRIVILEGES privileges = {};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
            AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        }
    }
    CloseHandle(token);
}

}  // namespace

std::string ProfileDirectory() {
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    return profile ? Narrow(profile) : ".";
}

bool ReadFileStart(const std::string& path, size_t maxBytes, std::string& data) {
    // The link itself, never what it points at; a directory does not open.
    const std::wstring name = Widen(path);
    if (IsReparsePoint(GetFileAttributesW(name.c_str()))) {
        return false;
    }
    Handle file(CreateFileW(name.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!file.ok() || GetFileType(file.handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        return false;
    }
    data.assign(maxBytes, '\0');
    size_t got = 0;
    while (got < maxBytes) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(maxBytes - got, 1 << 20));
        DWORD read = 0;
        if (!ReadFile(file.handle, &data[got], want, &read, nullptr)) {
            data.clear();
            return false;
        }
        if (read == 0) {
            break;
        }
        got += read;
    }
    data.resize(got);
    return true;
}

bool CreatePrivateDirectory(const std::string& dir, std::string& reason) {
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
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == L'\\' || path[i] == L'/') {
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
    // Whatever is there now is what gets protected: opened without following
    // a junction or link, so another user's redirection is refused, not used.
    EnableOwnershipPrivileges();
    const std::string name = Narrow(path);
    if (IsReparsePoint(GetFileAttributesW(path.c_str()))) {
        reason = name + " is a junction or symbolic link";
        return false;
    }
    Handle handle(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!handle.ok() || !GetFileInformationByHandle(handle.handle, &info)) {
        reason = Because("cannot open " + name);
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        reason = name + " is a junction or symbolic link";
        return false;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        reason = name + " is not a directory";
        return false;
    }
    // A directory that was already there gets the same owner and protection.
    // The whole descriptor carries the protected flag: Wine's
    // SetNamedSecurityInfo ignores PROTECTED_DACL_SECURITY_INFORMATION and
    // merges in the parent's entries, which left the key readable by everyone
    // there.
    if (!SetKernelObjectSecurity(handle.handle,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 rights.descriptor)) {
        reason = Because("cannot protect " + name);
        return false;
    }
    return true;
}

namespace {

// Text mode, as the file has always been written: every "\n" is "\r\n".
std::string WithCrlf(const std::string& text) {
    std::string result;
    result.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') {
            result += '\r';
        }
        result += c;
    }
    return result;
}

// A name beside `path` that nothing else holds, created with `rights`.
HANDLE CreateTemporaryBeside(const std::wstring& path, SECURITY_ATTRIBUTES* rights,
                             std::wstring& temp) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = path + L".new-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(counter++);
        HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, rights, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;
}

bool WriteAll(HANDLE file, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

bool ReplaceFileContents(const std::string& path, const std::string& text, FileAccess access,
                         std::string& reason) {
    const std::wstring target = Widen(path);
    const DWORD existing = GetFileAttributesW(target.c_str());
    if (IsReparsePoint(existing)) {
        reason = path + " is a junction or symbolic link";
        return false;
    }
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY)) {
        reason = path + " is a directory";
        return false;
    }
    // Private: the final owner and list from the first byte. Owner: the
    // default rights of the folder it lies in, as any file its user makes.
    SecurityDescriptor rights(kFileRights);
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), rights.descriptor, FALSE};
    if (access == FileAccess::Private && !rights.descriptor) {
        reason = Because("cannot build the access list");
        return false;
    }
    std::wstring temp;
    HANDLE file =
        CreateTemporaryBeside(target, access == FileAccess::Private ? &attributes : nullptr, temp);
    if (file == INVALID_HANDLE_VALUE) {
        reason = Because("cannot create a temporary file beside " + path);
        return false;
    }
    bool ok = WriteAll(file, WithCrlf(text));
    ok = ok ? FlushFileBuffers(file) != FALSE : ok;
    reason = ok ? "" : Because("cannot write " + Narrow(temp));
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    if (ok && !MoveFileExW(temp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        reason = Because("cannot replace " + path);
        ok = false;
    }
    if (!ok) {
        DeleteFileW(temp.c_str());
    }
    return ok;
}
