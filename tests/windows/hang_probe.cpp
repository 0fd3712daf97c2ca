// Watches the client's window while it works, the way the shell decides to
// grey a window out: IsHungAppWindow is true once the window's thread has left
// its messages unread for about five seconds.
//
//   hang_probe.exe TITLE SECONDS [STOP_FILE]
//
// Polls every 100 ms for SECONDS, or until STOP_FILE exists (the test makes it
// once the action it watches is over). Prints one line per poll that found the
// window ("ok" or "hung") and exits 0 when the window was found and never
// hung, 1 when it hung, 2 when it never showed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: hang_probe.exe TITLE SECONDS [STOP_FILE]\n");
        return 2;
    }
    const ULONGLONG end = GetTickCount64() + 1000ull * std::wcstoul(argv[2], nullptr, 10);
    const wchar_t* stopFile = argc == 4 ? argv[3] : nullptr;
    bool seen = false, hung = false;
    while (GetTickCount64() < end) {
        if (HWND window = FindWindowW(nullptr, argv[1])) {
            seen = true;
            const bool now = IsHungAppWindow(window) != FALSE;
            hung = hung || now;
            std::printf("%llu %s\n", static_cast<unsigned long long>(GetTickCount64()),
                        now ? "hung" : "ok");
            std::fflush(stdout);
        }
        if (stopFile && GetFileAttributesW(stopFile) != INVALID_FILE_ATTRIBUTES) {
            break;
        }
        Sleep(100);
    }
    return !seen ? 2 : hung ? 1 : 0;
}
