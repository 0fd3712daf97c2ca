// Windows: the uninstall's removal of the tunnel's file, run as SYSTEM. Any
// user may have made C:\vpn before the installer or the client did, as a
// junction to somewhere only SYSTEM may delete in (the object manager's
// \RPC Control with a link of the file's name): nothing is deleted by path,
// only through handles opened inside a directory that is neither a link nor
// in another user's hands.
#include "platform_windows_removal.h"

#include "platform_windows_rights.h"
#include "platform_windows_text.h"

#include <windows.h>
#include <winternl.h>

namespace {

// Matches the tunnel's file itself or a leftover of it, ignoring case. With the name `a.conf`,
// both `A.CONF` and `a.conf.new-7` match; `a.conf.new-` alone does not, as something must follow
// the prefix, and neither does `a.conf.bak`.
bool NamesTunnelFile(const std::wstring& entry, const std::wstring& name) {
    const std::wstring leftover = name + L".new-";
    auto same = [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                    static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
    };
    return same(entry, name) ||
           (entry.size() > leftover.size() && same(entry.substr(0, leftover.size()), leftover));
}

struct Entry {
    std::wstring name;
    DWORD attributes;
};

// What the directory open at `folder` holds, read through its handle.
bool ListInside(HANDLE folder, std::vector<Entry>& names) {
    // LONGLONG elements keep the buffer aligned for the 64-bit fields of the entries; 8192 of them
    // make 65536 bytes.
    std::vector<LONGLONG> buffer(8192);
    const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(LONGLONG));
    FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(folder, what, buffer.data(), bytes)) {
        // The first call starts the listing from the beginning; the later ones must use this class
        // to go on from there, or the loop would read the first entries forever.
        what = FileIdBothDirectoryInfo;
        const auto* base = reinterpret_cast<const BYTE*>(buffer.data());
        for (DWORD at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + at);
            // FileNameLength counts bytes and the name has no terminating null, hence the division
            // and the explicit length.
            names.push_back({std::wstring(entry->FileName, entry->FileNameLength / sizeof(wchar_t)),
                             entry->FileAttributes});
            if (!entry->NextEntryOffset) {
                break;
            }
            // The offset counts from the current entry, not from the start of the buffer; zero
            // marks the last entry.
            at += entry->NextEntryOffset;
        }
    }
    // The loop ends when a call fails, and only this error means the whole directory was read.
    // After any other, `names` may be incomplete.
    return GetLastError() == ERROR_NO_MORE_FILES;
}

}  // namespace

bool RemoveTunnelFiles(const std::string& dir, const std::string& name,
                       std::vector<std::string>& removed, std::string& reason) {
    std::wstring path = Widen(dir);
    // Trailing separators go, but a root such as `C:\` keeps its three characters, since `C:`
    // alone means the drive's current directory.
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) {
        path.pop_back();
    }
    // By the path first as well: Wine shows a link as one only there.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A failed query is let through here: the open below tells a missing directory from a real
    // error.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        reason = dir + " is a junction or symbolic link; nothing in it was removed";
        return false;
    }
    // Held without delete sharing: the directory stays where it was checked.
    Handle folder(CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder.ok()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return true;
        }
        reason = Because("cannot open " + dir);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(folder.handle, &info)) {
        reason = Because("cannot read " + dir);
        return false;
    }
    // The open did not follow a link, so these attributes belong to the object now held, even if
    // the path was changed after the first look.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        reason = dir + " is a junction or symbolic link; nothing in it was removed";
        return false;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        reason = dir + " is not a directory";
        return false;
    }
    const std::string foreign = ForeignControlOf(folder.handle);
    if (!foreign.empty()) {
        reason =
            dir + " could be changed by another user (" + foreign + "); nothing in it was removed";
        return false;
    }
    // The names are collected in full before the first deletion, so removing files cannot disturb
    // the listing.
    std::vector<Entry> names;
    if (!ListInside(folder.handle, names)) {
        reason = Because("cannot list " + dir);
        return false;
    }
    const std::wstring wanted = Widen(name);
    // One failure does not stop the rest: the loop goes on, and `reason` ends up with the last
    // failure.
    bool all = true;
    for (const Entry& listed : names) {
        if (!NamesTunnelFile(listed.name, wanted)) {
            continue;
        }
        const std::wstring& entry = listed.name;
        const std::string shown = Narrow(path + L"\\" + entry);
        if (listed.attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
            reason = shown + " is a link or a directory; it was left";
            all = false;
            continue;
        }
        HANDLE opened = nullptr;
        const NTSTATUS status = OpenInside(folder.handle, entry, DELETE | FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr, opened);
        if (!NT_SUCCESS(status)) {
            // OpenInside hands back its error as a status, while Because reads the thread's last
            // error, so it is converted first.
            SetLastError(RtlNtStatusToDosError(status));
            reason = Because("cannot open " + shown);
            all = false;
            continue;
        }
        // Setting the disposition only marks the file for deletion; it goes once its handles are
        // closed, this one at the end of each pass.
        Handle file(opened);
        FILE_DISPOSITION_INFO dispose = {TRUE};
        // The listing's attributes may be out of date, so the link check is repeated on the opened
        // file itself. This reuses `info`, whose directory values are no longer needed.
        if (!GetFileInformationByHandle(file.handle, &info)) {
            reason = Because("cannot read " + shown);
            all = false;
        } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            reason = shown + " is a link; it was left";
            all = false;
        } else if (!SetFileInformationByHandle(file.handle, FileDispositionInfo, &dispose,
                                               sizeof dispose)) {
            reason = Because("cannot remove " + shown);
            all = false;
        } else {
            removed.push_back(shown);
        }
    }
    return all;
}
