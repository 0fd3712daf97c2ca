// Windows: the process itself, and the programs it runs. Every program is
// named by its full path and started without a command interpreter or a
// console window, in the system directory, with an environment of the
// system's own values: the client's environment holds whatever the user set
// for themselves (HKCU\Environment), and programs read it.
#include "platform.h"
#include "platform_windows_folders.h"
#include "platform_windows_text.h"
#include "test_settings.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <windows.h>
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace {

std::string KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR folder = nullptr;
    std::string path;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &folder))) {
        path = Narrow(folder);
    }
    CoTaskMemFree(folder);
    return path;
}

// One argument as CommandLineToArgvW and the C runtime read it back:
// quoted when empty or holding a blank or a quote, with the backslashes
// before a quote (and before the closing one) doubled.
std::wstring QuoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring CommandLine(const std::string& program, const std::vector<std::string>& arguments) {
    std::wstring line = QuoteArgument(Widen(program));
    for (const std::string& argument : arguments) {
        line += L' ';
        line += QuoteArgument(Widen(argument));
    }
    return line;
}

// Only the system's own variables, with the system's values; sorted by name,
// as Windows expects an environment block to be.
std::vector<wchar_t> ChildEnvironment() {
    const std::string windows = WindowsDirectory();
    const std::string system = SystemDirectory();
    std::vector<std::wstring> entries = {
        L"COMSPEC=" + Widen(system + "\\cmd.exe"),
        L"PATH=" + Widen(system),
        L"ProgramData=" + Widen(ProgramDataDirectory()),
        L"ProgramFiles=" + Widen(ProgramFilesDirectory()),
        L"SystemDrive=" + Widen(windows.substr(0, 2)),
        L"SystemRoot=" + Widen(windows),
        L"TEMP=" + Widen(windows + "\\Temp"),
        L"TMP=" + Widen(windows + "\\Temp"),
        L"windir=" + Widen(windows),
    };
    // Test builds: the stand-ins take their settings from the environment.
    for (std::wstring& entry : TestEnvironmentEntries()) {
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    });
    std::vector<wchar_t> block;
    for (const std::wstring& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

constexpr size_t kMaxProgramOutput = 64 * 1024;

// Takes what the pipe holds without blocking.
void DrainPipe(HANDLE pipe, std::string& output) {
    DWORD available = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr) ||
            got == 0) {
            return;
        }
        const size_t room = kMaxProgramOutput - std::min(output.size(), kMaxProgramOutput);
        output.append(buffer, std::min<size_t>(room, got));
    }
}

}  // namespace

std::string SystemDirectory() {
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    return length > 0 && length < MAX_PATH ? Narrow(std::wstring(buffer, length)) : "";
}

std::string WindowsDirectory() {
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
    return length > 0 && length < MAX_PATH ? Narrow(std::wstring(buffer, length)) : "";
}

std::string ProgramFilesDirectory() {
    return KnownFolder(FOLDERID_ProgramFiles);
}

std::string ProgramDataDirectory() {
    return KnownFolder(FOLDERID_ProgramData);
}

void HardenProcess() {
    // DLLs loaded by name (GLFW's opengl32, dinput8, xinput, dwmapi) come
    // from the system directory, never from beside the program.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// UTF-8, which the manifest makes the process's narrow code page.
std::string ProgramDirectory() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) {
        return "";
    }
    path.resize(length);
    path.erase(path.find_last_of(L"\\/") + 1);
    return Narrow(path);
}

std::string CommandLineText(const std::string& program, const std::vector<std::string>& arguments) {
    return Narrow(CommandLine(program, arguments));
}

// The program starts suspended inside a job object of its own, which ends
// every process in it when its last handle closes: at its deadline, or once
// `stop` is set, the program and whatever it started end together.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               std::string* output, std::chrono::milliseconds deadline,
               const std::atomic<bool>* stop) {
    const ULONGLONG endAt = GetTickCount64() + static_cast<ULONGLONG>(deadline.count());
    if (stop && stop->load()) {
        return kProgramStopped;
    }
    const std::wstring systemDir = Widen(SystemDirectory());
    const std::wstring path = Widen(program);
    std::wstring line = CommandLine(program, arguments);
    std::vector<wchar_t> environment = ChildEnvironment();
    if (systemDir.empty()) {
        return kProgramNotRun;
    }
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job ||
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        if (job) {
            CloseHandle(job);
        }
        return kProgramNotRun;
    }

    // Standard output, when wanted, is the one handle the program inherits.
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    if (output && (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0) ||
                   !SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0))) {
        if (readEnd) {
            CloseHandle(readEnd);
            CloseHandle(writeEnd);
        }
        CloseHandle(job);
        return kProgramNotRun;
    }
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    SIZE_T attributeSize = 0;
    std::vector<char> attributes;
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (output) {
        InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
        attributes.resize(attributeSize);
        startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &attributeSize) ||
            !UpdateProcThreadAttribute(startup.lpAttributeList, 0,
                                       PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &writeEnd,
                                       sizeof(writeEnd), nullptr, nullptr)) {
            CloseHandle(readEnd);
            CloseHandle(writeEnd);
            CloseHandle(job);
            return kProgramNotRun;
        }
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdOutput = writeEnd;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION process = {};
    const BOOL started =
        CreateProcessW(path.c_str(), &line[0], nullptr, nullptr, output ? TRUE : FALSE, flags,
                       environment.data(), systemDir.c_str(), &startup.StartupInfo, &process);
    if (output) {
        DeleteProcThreadAttributeList(startup.lpAttributeList);
        CloseHandle(writeEnd);
        output->clear();
    }
    if (!started) {
        if (output) {
            CloseHandle(readEnd);
        }
        CloseHandle(job);
        return kProgramNotRun;
    }
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        if (output) {
            CloseHandle(readEnd);
        }
        CloseHandle(job);
        return kProgramNotRun;
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    // Its end wakes the wait at once; between slices its output is read
    // (often, so that it never fills the pipe) and the deadline and `stop`
    // are looked at.
    const DWORD sliceMs = output ? 5 : 50;
    int ended = 0;
    DWORD waited;
    while ((waited = WaitForSingleObject(process.hProcess, sliceMs)) == WAIT_TIMEOUT) {
        if (output) {
            DrainPipe(readEnd, *output);
        }
        if (stop && stop->load()) {
            ended = kProgramStopped;
        } else if (GetTickCount64() >= endAt) {
            ended = kProgramTimedOut;
        }
        if (ended != 0) {
            TerminateJobObject(job, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
            break;
        }
    }
    DWORD status = 0;
    if (ended == 0 && (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process.hProcess, &status))) {
        status = static_cast<DWORD>(kProgramNotRun);
    }
    CloseHandle(process.hProcess);
    // Whatever the program left running in its job ends here.
    CloseHandle(job);
    if (output) {
        DrainPipe(readEnd, *output);
        CloseHandle(readEnd);
    }
    if (ended != 0) {
        return ended;
    }
    return static_cast<int>(status);
}
