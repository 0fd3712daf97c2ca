// Records the owners and access lists the client asks for when it creates
// or protects files and directories, by swapping the program's imports of
// the calls it makes: under Wine, what the system reports afterwards is
// folded into Unix modes, so the request is the value that can be checked.
#pragma once

#include "windows_test_support.h"

#include <sddl.h>
#include <winternl.h>

#include <map>
#include <string>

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

// The access list last asked for per path, as SDDL, while recording.
inline std::map<std::string, std::string> g_requested;
inline bool g_recording = false;

inline void Record(const std::string& path, PSECURITY_DESCRIPTOR descriptor) {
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

inline PSECURITY_DESCRIPTOR DescriptorOf(const SECURITY_ATTRIBUTES* attributes) {
    return attributes ? attributes->lpSecurityDescriptor : nullptr;
}

inline std::string Utf8(LPCWSTR text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, nullptr, nullptr);
    result.pop_back();
    return result;
}

inline decltype(&CreateDirectoryW) g_createDirectory;
inline decltype(&CreateFileW) g_createFile;
inline decltype(&MoveFileExW) g_moveFile;
inline decltype(&SetKernelObjectSecurity) g_setKernelObjectSecurity;
inline decltype(&NtCreateFile) g_ntCreateFile;
inline decltype(&NtSetInformationFile) g_ntSetInformationFile;

// The path of an open file as the system names it, without the \\?\ prefix.
inline std::string PathOf(HANDLE handle) {
    char path[MAX_PATH * 2];
    const DWORD length = GetFinalPathNameByHandleA(handle, path, sizeof path, 0);
    if (length == 0 || length >= sizeof path) {
        return "";
    }
    std::string name(path, length);
    return name.rfind("\\\\?\\", 0) == 0 ? name.substr(4) : name;
}

inline BOOL WINAPI RecordCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
    const BOOL ok = g_createDirectory(path, attributes);
    if (ok) {
        Record(Utf8(path), DescriptorOf(attributes));
    }
    return ok;
}

inline HANDLE WINAPI RecordCreateFile(LPCWSTR path, DWORD access, DWORD share,
                                      LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                                      DWORD flags, HANDLE templateFile) {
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
inline BOOL WINAPI RecordMoveFile(LPCWSTR from, LPCWSTR to, DWORD flags) {
    const BOOL ok = g_moveFile(from, to, flags);
    auto found = g_requested.find(Utf8(from));
    if (ok && g_recording && found != g_requested.end()) {
        g_requested[Utf8(to)] = found->second;
        g_requested.erase(found);
    }
    return ok;
}

inline BOOL WINAPI RecordSetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION what,
                                                 PSECURITY_DESCRIPTOR descriptor) {
    const BOOL ok = g_setKernelObjectSecurity(handle, what, descriptor);
    const std::string path = PathOf(handle);
    if (ok && (what & DACL_SECURITY_INFORMATION) && !path.empty()) {
        Record(path, descriptor);
    }
    return ok;
}

// The file replaced is created inside its directory under a temporary name
// and renamed there, both by handle.
inline NTSTATUS NTAPI RecordNtCreateFile(PHANDLE file, ACCESS_MASK access,
                                         POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io,
                                         PLARGE_INTEGER size, ULONG fileAttributes, ULONG share,
                                         ULONG disposition, ULONG options, PVOID ea,
                                         ULONG eaLength) {
    const NTSTATUS status = g_ntCreateFile(file, access, attributes, io, size, fileAttributes,
                                           share, disposition, options, ea, eaLength);
    if (status >= 0 && disposition == FILE_CREATE) {
        Record(PathOf(*file), attributes->SecurityDescriptor);
    }
    return status;
}

inline NTSTATUS NTAPI RecordNtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io, PVOID info,
                                                 ULONG length, FILE_INFORMATION_CLASS what) {
    const std::string from = what == FileRenameInformation ? PathOf(file) : "";
    const NTSTATUS status = g_ntSetInformationFile(file, io, info, length, what);
    auto found = g_requested.find(from);
    if (status >= 0 && g_recording && !from.empty() && found != g_requested.end()) {
        const std::string descriptor = found->second;
        g_requested.erase(found);
        g_requested[PathOf(file)] = descriptor;
    }
    return status;
}

// Records, while it lives, the owners and access lists asked for through the
// calls the Windows file functions make: at creation (a file created under a
// temporary name counts for the name it is renamed to) and when replacing them.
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
            g_ntCreateFile = reinterpret_cast<decltype(&NtCreateFile)>(PatchImport(
                "ntdll.dll", "NtCreateFile", reinterpret_cast<void*>(RecordNtCreateFile)));
            g_ntSetInformationFile = reinterpret_cast<decltype(&NtSetInformationFile)>(
                PatchImport("ntdll.dll", "NtSetInformationFile",
                            reinterpret_cast<void*>(RecordNtSetInformationFile)));
            return g_createDirectory && g_createFile && g_moveFile && g_setKernelObjectSecurity &&
                   g_ntCreateFile && g_ntSetInformationFile;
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
