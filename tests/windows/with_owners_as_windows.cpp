// Test-only: runs a program under Wine with owners_as_windows.dll (beside
// this launcher) loaded before the program's own code, and exits with the
// program's exit status.
//
//   with_owners_as_windows.exe PROGRAM [ARGS...]
//
// The program starts suspended; a queued call of LoadLibraryW on its first
// thread runs when the loader has bound its imports, before its entry point.
// Exits with 120 if the program could not be started or never reported a
// hook in place (it neither imports GetSecurityInfo nor is msiexec).
#include "owners_as_windows.h"

#include <cstdio>
#include <string>

namespace {

// One argument as the C runtime will read it back.
std::wstring Quote(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    size_t slashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
        } else if (c == L'"') {
            quoted.append(slashes * 2 + 1, L'\\');
            slashes = 0;
        } else {
            quoted.append(slashes, L'\\');
            slashes = 0;
        }
        if (c != L'\\') {
            quoted += c;
        }
    }
    quoted.append(slashes * 2, L'\\');
    return quoted + L"\"";
}

int Fail(const char* what) {
    std::fprintf(stderr, "with_owners_as_windows: %s (error %lu)\n", what, GetLastError());
    return 120;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: with_owners_as_windows.exe PROGRAM [ARGS...]\n");
        return 120;
    }
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return Fail("cannot find itself");
    }
    std::wstring dll = self;
    dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"owners_as_windows.dll";
    std::wstring line;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? L" " : L"") + Quote(argv[i]);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &child)) {
        return Fail("cannot start the program");
    }
    const std::wstring name = L"Local\\owners-as-windows-" + std::to_wstring(child.dwProcessId);
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (!ready || !QueueLoad(child.hProcess, child.hThread, dll)) {
        TerminateProcess(child.hProcess, 120);
        return Fail("cannot queue the loading of owners_as_windows.dll");
    }
    ResumeThread(child.hThread);
    HANDLE either[] = {ready, child.hProcess};
    if (WaitForMultipleObjects(2, either, FALSE, INFINITE) != WAIT_OBJECT_0) {
        return Fail("the program ended without owners_as_windows.dll in place");
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 120;
    GetExitCodeProcess(child.hProcess, &status);
    return static_cast<int>(status);
}
