// Windows: owners, access lists and handles that the file functions share.
// The configuration directory and file are kept to SYSTEM and
// Administrators, who also own them: the file holds the tunnel's private key
// and the SYSTEM tunnel service reads it at every start.
#pragma once

#include <string>

#include <windows.h>
#include <winternl.h>

// Full control for SYSTEM and Administrators, nothing inherited from above,
// and Administrators the owner: an owner may always rewrite the list.
extern const char kDirectoryRights[];
extern const char kFileRights[];

struct SecurityDescriptor {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    explicit SecurityDescriptor(const char* sddl);
    ~SecurityDescriptor() { LocalFree(descriptor); }
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
};

struct Handle {
    HANDLE handle;
    explicit Handle(HANDLE h) : handle(h) {}
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
            CloseHandle(handle);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool ok() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
};

// `what` with the thread's last error number.
std::string Because(const std::string& what);

// Gives the open `file` the name `name`: in the directory open at `folder`,
// or a full NT path (\??\C:\...) when `folder` is null; what has the
// name already is replaced only when `replace` says so. The rename goes by
// the handle, so it moves what was opened, never what a path leads to now.
NTSTATUS RenameOpenFile(HANDLE file, HANDLE folder, const std::wstring& name, bool replace);

// Why a directory with this owner and access list may be in another's
// hands: its owner is neither SYSTEM nor Administrators, or its list lets
// anyone else (the account the client runs as included: a process of it
// that is not elevated could have made the directory) write into it, delete
// or rename it, or change its owner or list. Empty when nobody else can. A
// handle opened while the list still allowed it keeps that power, so such a
// directory is never taken over, only moved aside.
std::string ForeignControl(PSECURITY_DESCRIPTOR descriptor);

// ForeignControl for the directory open at `directory` (READ_CONTROL).
std::string ForeignControlOf(HANDLE directory);

// Opens or creates `name` inside the directory open at `folder`, never by a
// path from the root: NtCreateFile with the directory as RootDirectory. A
// link or junction there is opened itself, not followed.
NTSTATUS OpenInside(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                    ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR descriptor,
                    HANDLE& file);
