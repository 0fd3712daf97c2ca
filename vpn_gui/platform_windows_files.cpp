// Windows: the files the client reads and replaces. Paths are UTF-8 and go
// to the wide functions. A file is replaced through a handle to its
// directory that the client holds open, so the directory cannot be renamed
// or swapped between the checks and the write.
#include "platform.h"
#include "platform_windows_rights.h"
#include "platform_windows_text.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <windows.h>
#include <winternl.h>

NTSTATUS RenameOpenFile(HANDLE file, HANDLE folder, const std::wstring& name, bool replace) {
    std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    IO_STATUS_BLOCK io;
    return NtSetInformationFile(file, &io, info, static_cast<ULONG>(buffer.size()),
                                FileRenameInformation);
}

namespace {

bool IsReparsePoint(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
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

std::string BecauseStatus(const std::string& what, NTSTATUS status) {
    SetLastError(RtlNtStatusToDosError(status));
    return Because(what);
}

void DeleteOpenFile(HANDLE file) {
    FILE_DISPOSITION_INFO dispose = {TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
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

// The directory part of `path` (with its separator where it is a drive's
// root or the current drive's) and the name in it.
void SplitPath(const std::wstring& path, std::wstring& dir, std::wstring& name) {
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        dir = L".";
        name = path;
        return;
    }
    dir = path.substr(0, slash);
    if (dir.empty() || dir.back() == L':') {
        dir = path.substr(0, slash + 1);
    }
    name = path.substr(slash + 1);
}

}  // namespace

NTSTATUS OpenInside(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                    ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR descriptor,
                    HANDLE& file) {
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, descriptor);
    IO_STATUS_BLOCK io;
    file = nullptr;
    return NtCreateFile(
        &file, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
        disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
}

bool ReplaceFileContents(const std::string& path, const std::string& text, FileAccess access,
                         std::string& reason) {
    std::wstring dirPath, name;
    SplitPath(Widen(path), dirPath, name);
    if (name.empty()) {
        reason = path + " names no file";
        return false;
    }
    const bool secret = access == FileAccess::Private;
    // Held without delete sharing until the file is in place: nobody renames
    // the directory away meanwhile. Write sharing stays, as the rename opens
    // the directory for adding the new name.
    Handle folder(CreateFileW(
        dirPath.c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (secret ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!folder.ok() || !GetFileInformationByHandle(folder.handle, &info)) {
        reason = Because("cannot open " + Narrow(dirPath));
        return false;
    }
    if (secret) {
        // The directory CreatePrivateDirectory settled, checked again on
        // the handle that the file is written through.
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            reason = Narrow(dirPath) + " is a junction or symbolic link";
            return false;
        }
        const std::string foreign = ForeignControlOf(folder.handle);
        if (!foreign.empty()) {
            reason = Narrow(dirPath) + " could be changed by another user (" + foreign + ")";
            return false;
        }
    }
    // What has the name now, looked at inside the held directory.
    HANDLE existing = nullptr;
    if (NT_SUCCESS(OpenInside(folder.handle, name, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0,
                              nullptr, existing))) {
        const bool got = GetFileInformationByHandle(existing, &info) != FALSE;
        CloseHandle(existing);
        if (got && IsReparsePoint(info.dwFileAttributes)) {
            reason = path + " is a junction or symbolic link";
            return false;
        }
        if (got && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            reason = path + " is a directory";
            return false;
        }
    }
    // Private: the final owner and list from the first byte. Owner: the
    // default rights of the folder it lies in, as any file its user makes.
    SecurityDescriptor rights(kFileRights);
    if (secret && !rights.descriptor) {
        reason = Because("cannot build the access list");
        return false;
    }
    static unsigned counter = 0;
    HANDLE file = nullptr;
    NTSTATUS status = 0;
    std::wstring temp;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = name + L".new-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(counter++);
        status = OpenInside(folder.handle, temp, GENERIC_WRITE | DELETE, 0, FILE_CREATE,
                            FILE_NON_DIRECTORY_FILE, secret ? rights.descriptor : nullptr, file);
        if (status != static_cast<NTSTATUS>(0xC0000035L)) {  // STATUS_OBJECT_NAME_COLLISION
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        reason = BecauseStatus("cannot create a temporary file beside " + path, status);
        return false;
    }
    bool ok = WriteAll(file, WithCrlf(text)) && FlushFileBuffers(file);
    if (!ok) {
        reason = Because("cannot write " + path + Narrow(temp.substr(name.size())));
    } else if (!NT_SUCCESS(status = RenameOpenFile(file, folder.handle, name, true))) {
        reason = BecauseStatus("cannot replace " + path, status);
        ok = false;
    }
    if (!ok) {
        DeleteOpenFile(file);
    }
    CloseHandle(file);
    return ok;
}
