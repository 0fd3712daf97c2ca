// Windows: moving what stands at the configuration directory's path aside,
// under a name that says when.
#include "platform_windows_aside.h"

#include "platform_windows_rights.h"
#include "platform_windows_text.h"

#include <cstdio>

#include <windows.h>
#include <winternl.h>

namespace {

// A new name beside `path` that says when it was moved there.
std::wstring AsideName(const std::wstring& path, int attempt) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    wchar_t stamp[32];
    std::swprintf(stamp, sizeof stamp / sizeof stamp[0], L".moved-%04u%02u%02u-%02u%02u%02u",
                  now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    return path + stamp + (attempt ? L"-" + std::to_wstring(attempt) : L"");
}

}  // namespace

// Moves the directory another user may control out of the way. Fails while
// anyone holds it open without allowing its deletion.
bool MoveAside(const std::wstring& path, const std::string& why, std::string& reason,
               std::vector<std::string>& moved) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::wstring aside = AsideName(path, attempt);
        if (MoveFileExW(path.c_str(), aside.c_str(), 0)) {
            moved.push_back("Moved " + Narrow(path) + " aside to " + Narrow(aside) +
                            ": another user could change it (" + why + ").");
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    reason = Because(Narrow(path) + " could be changed by another user (" + why +
                     ") and cannot be moved aside");
    return false;
}

// Moves a junction or symbolic link at `path` out of the way: the link
// itself, renamed through a handle opened on it, never what it points at,
// which stays where it is with what it holds.
bool MoveLinkAside(const std::wstring& path, std::string& reason, std::vector<std::string>& moved) {
    const std::string name = Narrow(path);
    Handle link(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!link.ok() || !GetFileInformationByHandle(link.handle, &info)) {
        reason = Because(name + " is a junction or symbolic link and cannot be opened");
        return false;
    }
    // What opened is not the link (Wine opens what a link points at):
    // renaming it would move the target.
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        reason = name + " is a junction or symbolic link that does not open as one";
        return false;
    }
    NTSTATUS status = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::wstring aside = AsideName(path, attempt);
        status = RenameOpenFile(link.handle, nullptr, L"\\??\\" + aside, false);
        if (NT_SUCCESS(status)) {
            moved.push_back("Moved " + name + " aside to " + Narrow(aside) +
                            ": it is a junction or symbolic link, which is never followed.");
            return true;
        }
        if (status != static_cast<NTSTATUS>(0xC0000035L)) {  // STATUS_OBJECT_NAME_COLLISION
            break;
        }
    }
    SetLastError(RtlNtStatusToDosError(status));
    reason = Because(name + " is a junction or symbolic link and cannot be moved aside");
    return false;
}
