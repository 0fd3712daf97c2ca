// What a hostile user plants beside the client under the names of the
// programs it runs (wireguard.exe, sc.exe, net.exe...): it only appends its
// own path and arguments to C:\planted-ran.log and exits 0, so a test can
// tell that it ran. A fixed path, as the planted copy may run with any
// environment.
#include <windows.h>

int main() {
    HANDLE log = CreateFileW(L"C:\\planted-ran.log", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        const char* line = GetCommandLineA();
        DWORD written = 0;
        WriteFile(log, line, lstrlenA(line), &written, nullptr);
        WriteFile(log, "\r\n", 2, &written, nullptr);
        CloseHandle(log);
    }
    return 0;
}
