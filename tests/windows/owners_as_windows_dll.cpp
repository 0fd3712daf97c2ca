// Test-only, for the tests under Wine: loaded into a program by
// with_owners_as_windows.exe before the program's own code runs, it makes
// the program see owners as Windows would report them. Wine says every file
// belongs to the account that runs it, so the client and the installer's
// tunnel_folder.exe, which trust only SYSTEM and Administrators, would
// refuse their own C:\vpn. The mapping is the unit tests' one
// (owners_as_windows.h). In msiexec it follows the programs Windows
// Installer starts (the custom actions), loading itself into them.
#include "owners_as_windows.h"

#include <string>

namespace {

std::wstring g_self;
decltype(&CreateProcessW) g_createProcess;

BOOL WINAPI CreateWithOwnersAsWindows(LPCWSTR program, LPWSTR line, LPSECURITY_ATTRIBUTES process,
                                      LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags,
                                      LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                      LPPROCESS_INFORMATION started) {
    if (!g_createProcess(program, line, process, thread, inherit, flags | CREATE_SUSPENDED,
                         environment, directory, startup, started)) {
        return FALSE;
    }
    QueueLoad(started->hProcess, started->hThread, g_self);
    if (!(flags & CREATE_SUSPENDED)) {
        ResumeThread(started->hThread);
    }
    return TRUE;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(instance, self, MAX_PATH);
    g_self.assign(self, length < MAX_PATH ? length : 0);
    bool hooked = ReportOwnersAsWindows();
    if (HMODULE installer = GetModuleHandleW(L"msi.dll"); installer && !g_self.empty()) {
        g_createProcess = reinterpret_cast<decltype(&CreateProcessW)>(
            PatchImportOf(installer, "kernel32.dll", "CreateProcessW",
                          reinterpret_cast<void*>(CreateWithOwnersAsWindows)));
        hooked = hooked || g_createProcess;
    }
    if (hooked) {
        // The launcher waits for this before it lets the test go on.
        const std::wstring name =
            L"Local\\owners-as-windows-" + std::to_wstring(GetCurrentProcessId());
        if (HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
            SetEvent(ready);
            CloseHandle(ready);
        }
    }
    return TRUE;
}
