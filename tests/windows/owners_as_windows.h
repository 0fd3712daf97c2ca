// Under Wine, shared by the Windows unit tests and the test-only DLL that the
// GUI tests load into the client (owners_as_windows_dll.cpp): the program's
// own imports swapped for hooks, and owners reported as Windows would.
#pragma once

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

// Swaps the import of `function` from `dll` by `image` (in the unit tests
// the program itself: the client code is linked in, so its calls go through
// the same table) for `hook`; returns the original, or null if the image
// does not import it.
inline void* PatchImportOf(HMODULE image, const char* dll, const char* function, void* hook) {
    auto* base = reinterpret_cast<BYTE*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* module =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         module->Name; ++module) {
        if (_stricmp(reinterpret_cast<const char*>(base + module->Name), dll) != 0) {
            continue;
        }
        auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        for (; name->u1.AddressOfData; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal) ||
                std::strcmp(
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData)
                        ->Name,
                    function) != 0) {
                continue;
            }
            DWORD protection = 0;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE,
                           &protection);
            void* original = reinterpret_cast<void*>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            return original;
        }
    }
    return nullptr;
}

inline void* PatchImport(const char* dll, const char* function, void* hook) {
    return PatchImportOf(GetModuleHandleA(nullptr), dll, function, hook);
}

// Has the suspended process's first thread load `dll` once the loader has
// bound the program's imports, before the program's entry point.
inline bool QueueLoad(HANDLE process, HANDLE thread, const std::wstring& dll) {
    const size_t bytes = (dll.size() + 1) * sizeof(wchar_t);
    void* remote =
        VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    // kernel32 lies at the same address in every process of the session.
    FARPROC load = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW");
    return remote && load && WriteProcessMemory(process, remote, dll.c_str(), bytes, nullptr) &&
           QueueUserAPC(reinterpret_cast<PAPCFUNC>(reinterpret_cast<void*>(load)), thread,
                        reinterpret_cast<ULONG_PTR>(remote));
}

// Wine reports every file as owned by the account that runs it, with the
// Administrators the client asks for folded into that account; Windows
// reports what was asked. Swapped back here, so that the client's own
// directory reads as it would on Windows. (Whether that account is trusted
// is decided on descriptors: under Wine it owns everything.)
inline decltype(&GetSecurityInfo) g_wineGetSecurityInfo;
inline std::string g_runningAccount;

inline DWORD WINAPI ReportAsWindows(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                                    PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                    PSECURITY_DESCRIPTOR* descriptor) {
    const DWORD result =
        g_wineGetSecurityInfo(handle, type, what, owner, group, dacl, sacl, descriptor);
    char* sddl = nullptr;
    if (result != ERROR_SUCCESS || owner || group || dacl || sacl || !descriptor || !*descriptor ||
        g_runningAccount.empty() ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorA(
            *descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &sddl, nullptr)) {
        return result;
    }
    std::string text = sddl;
    LocalFree(sddl);
    for (size_t at; (at = text.find(g_runningAccount)) != std::string::npos;) {
        text.replace(at, g_runningAccount.size(), "BA");
    }
    PSECURITY_DESCRIPTOR swapped = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1,
                                                              &swapped, nullptr)) {
        return result;
    }
    LocalFree(*descriptor);
    *descriptor = swapped;
    return ERROR_SUCCESS;
}

// Hooks the program's GetSecurityInfo; false if it does not import it.
inline bool ReportOwnersAsWindows() {
    static const bool patched = [] {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return false;
        }
        std::vector<BYTE> user(512);
        DWORD size = 0;
        char* sid = nullptr;
        if (GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()),
                                &size) &&
            ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
            g_runningAccount = sid;
            LocalFree(sid);
        }
        CloseHandle(token);
        g_wineGetSecurityInfo = reinterpret_cast<decltype(&GetSecurityInfo)>(PatchImport(
            "advapi32.dll", "GetSecurityInfo", reinterpret_cast<void*>(ReportAsWindows)));
        return g_wineGetSecurityInfo != nullptr && !g_runningAccount.empty();
    }();
    return patched;
}
