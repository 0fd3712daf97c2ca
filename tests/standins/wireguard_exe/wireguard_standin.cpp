// Stand-in for the tunnel manager's command line, for tests under Wine,
// modelled on what WireGuard for Windows documents and does:
//
//   wireguard.exe /installtunnelservice CONFIG_PATH
//       service WireGuardTunnel$<CONFIG_PATH's base name, no extension>:
//       fails ("Tunnel already installed and running") when it exists and is
//       not stopped; when it exists stopped or marked for deletion, deletes
//       it and waits until it is gone. Then creates it (own process, auto
//       start), asks it to start and returns at once: the service is still
//       START_PENDING. Fails if CONFIG_PATH is no file. A service that does
//       not start (refused start, or a tunnel that stops again) stays
//       installed with automatic start.
//   wireguard.exe /uninstalltunnelservice NAME
//       fails when there is no WireGuardTunnel$NAME; otherwise asks it to
//       stop, deletes it and returns at once: until it has stopped it is
//       marked for deletion and sc query still finds it.
//   wireguard.exe /tunnelservice CONFIG_PATH LOG_PATH START_MS STOP_MS
//       the service program itself (tunnel_service.cpp).
//
// THISTLECOVE_WIREGUARD_HANG=VERB (installtunnelservice or
// uninstalltunnelservice) makes that verb never return once its work is done,
// succeeded or failed, as a tunnel manager stuck on the service manager
// would: it starts a copy of itself that waits too (/linger, the stand-in's
// own), logs "hangs: pid P, child pid C" and waits for ever. The real program
// starts no such child; it is there to show that whatever a program started
// ends with it.
//
// Every invocation first appends its arguments (without the program name) as
// one line to THISTLECOVE_WIREGUARD_LOG, default C:\wireguard-standin.log, so
// a test can tell whether and how it ran; the service program then adds
// "running: Endpoint = ..., PublicKey = ..." or "refused: REASON". The
// service's start and stop times come from THISTLECOVE_WIREGUARD_START_MS
// (default 1500) and THISTLECOVE_WIREGUARD_STOP_MS (default 700) at install,
// and reach the service, like the log path, on its command line: services do
// not see the installer's environment. Exit status 0 on success, 1 on
// failure (reason on stderr), 2 on a usage error.
#include "standin.h"

#include <shellapi.h>

#include <cstdio>

using namespace standin;

namespace {

// Long enough for Wine to end a process on a busy machine.
const DWORD kGoneTimeoutMs = 60000;

std::wstring Environment(const wchar_t* name, const wchar_t* fallback) {
    wchar_t buffer[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH * 2);
    return n > 0 && n < MAX_PATH * 2 ? std::wstring(buffer, n) : std::wstring(fallback);
}

class ScHandle {
public:
    explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ScHandle() {
        if (handle_) {
            CloseServiceHandle(handle_);
        }
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

std::wstring Quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

// A service that is already marked refuses every change of its settings.
bool IsMarkedForDeletion(SC_HANDLE service) {
    return !ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
           GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}

// An existing service of that name: refused while it runs, else deleted and
// waited for. 0 when the name is free.
int ClearOldService(SC_HANDLE manager, const std::wstring& serviceName) {
    {
        ScHandle old(OpenServiceW(manager, serviceName.c_str(),
                                  SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | DELETE));
        if (!old) {
            const DWORD error = GetLastError();
            return error == ERROR_SERVICE_DOES_NOT_EXIST
                       ? 0
                       : Fail("cannot open the old service", error);
        }
        SERVICE_STATUS status;
        if (!QueryServiceStatus(old.get(), &status)) {
            return Fail("cannot query the old service", GetLastError());
        }
        const bool marked = IsMarkedForDeletion(old.get());
        if (status.dwCurrentState != SERVICE_STOPPED && !marked) {
            return Fail("Tunnel already installed and running");
        }
        if (!marked && !DeleteService(old.get()) &&
            GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
            return Fail("cannot delete the old service", GetLastError());
        }
    }
    const ULONGLONG deadline = GetTickCount64() + kGoneTimeoutMs;
    for (;;) {
        ScHandle old(OpenServiceW(manager, serviceName.c_str(), SERVICE_QUERY_STATUS));
        if (!old && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
            return 0;
        }
        if (GetTickCount64() > deadline) {
            return Fail("the old service did not go away");
        }
        Sleep(1000 / 3);
    }
}

int Install(const std::wstring& configArg, const std::wstring& logPath) {
    wchar_t full[MAX_PATH * 2];
    DWORD length = GetFullPathNameW(configArg.c_str(), MAX_PATH * 2, full, nullptr);
    if (length == 0 || length >= MAX_PATH * 2) {
        return Fail("bad configuration path: " + Narrow(configArg), GetLastError());
    }
    const std::wstring configPath(full, length);
    DWORD attributes = GetFileAttributesW(configPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return Fail("no configuration file at " + Narrow(configPath));
    }
    const std::wstring tunnel = TunnelNameOf(configPath);
    if (tunnel.empty()) {
        return Fail("no tunnel name in " + Narrow(configPath));
    }
    wchar_t self[MAX_PATH * 2];
    DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    if (selfLength == 0 || selfLength >= MAX_PATH * 2) {
        return Fail("cannot find my own path", GetLastError());
    }

    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return Fail("cannot open the service manager", GetLastError());
    }
    const std::wstring serviceName = kServicePrefix + tunnel;
    if (const int status = ClearOldService(manager.get(), serviceName)) {
        return status;
    }
    const std::wstring startMs = Environment(L"THISTLECOVE_WIREGUARD_START_MS", L"1500");
    const std::wstring stopMs = Environment(L"THISTLECOVE_WIREGUARD_STOP_MS", L"700");
    const std::wstring command = Quoted(std::wstring(self, selfLength)) + L" /tunnelservice " +
                                 Quoted(configPath) + L" " + Quoted(logPath) + L" " + startMs +
                                 L" " + stopMs;
    const std::wstring displayName = L"Tunnel stand-in: " + tunnel;
    ScHandle service(CreateServiceW(manager.get(), serviceName.c_str(), displayName.c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        return Fail("cannot create service " + Narrow(serviceName), GetLastError());
    }
    // Asked to start, not waited for: the service comes up on its own time.
    // WireGuard for Windows keeps a service that failed to start (installed,
    // automatic start): removing it is the caller's job.
    if (!StartServiceW(service.get(), 0, nullptr)) {
        return Fail("service " + Narrow(serviceName) + " did not start", GetLastError());
    }
    return 0;
}

int Uninstall(const std::wstring& tunnel) {
    const std::wstring serviceName = kServicePrefix + tunnel;
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return Fail("cannot open the service manager", GetLastError());
    }
    ScHandle service(OpenServiceW(manager.get(), serviceName.c_str(),
                                  SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            return Fail("no service " + Narrow(serviceName));
        }
        return Fail("cannot open service " + Narrow(serviceName), error);
    }
    // Asked to stop, not waited for: it stays, marked for deletion, until it has.
    SERVICE_STATUS status;
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
        return Fail("cannot delete service " + Narrow(serviceName), GetLastError());
    }
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: wireguard.exe /installtunnelservice CONFIG_PATH\n"
                 "       wireguard.exe /uninstalltunnelservice TUNNEL_NAME\n");
    return 2;
}

std::string JoinArguments(const std::vector<std::wstring>& args) {
    std::wstring line;
    for (size_t i = 1; i < args.size(); ++i) {
        line += (i > 1 ? L" " : L"") + args[i];
    }
    return Narrow(line);
}

// The environment this run was given, one NAME=value a line, replacing the
// last run's: tests check what the client passes on to the programs it runs.
void RecordEnvironment(const std::wstring& path) {
    std::string text;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
            text += Narrow(entry) + "\r\n";
        }
        FreeEnvironmentStringsW(block);
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(file);
    }
}

// The hang asked for by THISTLECOVE_WIREGUARD_HANG, after `verb` gave `status`.
int Finish(const std::wstring& verb, int status, const std::wstring& logPath) {
    if (verb != L"/" + Environment(L"THISTLECOVE_WIREGUARD_HANG", L"")) {
        return status;
    }
    wchar_t self[MAX_PATH * 2];
    const DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    std::wstring line = Quoted(std::wstring(self, selfLength)) + L" /linger";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child = {};
    if (selfLength == 0 || selfLength >= MAX_PATH * 2 ||
        !CreateProcessW(self, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &child)) {
        return Fail("cannot start the lingering child", GetLastError());
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    AppendLogLine(logPath, "hangs: pid " + std::to_string(GetCurrentProcessId()) + ", child pid " +
                               std::to_string(child.dwProcessId));
    Sleep(INFINITE);
    return status;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) {
        return Fail("cannot read the command line", GetLastError());
    }
    const std::vector<std::wstring> args(argv, argv + argc);
    LocalFree(argv);

    const std::wstring verb = args.size() > 1 ? args[1] : L"";
    if (verb == L"/linger") {
        Sleep(INFINITE);
    }
    if (verb == L"/tunnelservice" && args.size() == 6) {
        AppendLogLine(args[3], JoinArguments(args));
        return RunService(args);
    }
    const std::wstring logPath =
        Environment(L"THISTLECOVE_WIREGUARD_LOG", L"C:\\wireguard-standin.log");
    AppendLogLine(logPath, JoinArguments(args));
    RecordEnvironment(logPath + L".env");
    if (args.size() != 3) {
        return Usage();
    }
    if (verb == L"/installtunnelservice") {
        return Finish(verb, Install(args[2], logPath), logPath);
    }
    if (verb == L"/uninstalltunnelservice") {
        return Finish(verb, Uninstall(args[2]), logPath);
    }
    return Usage();
}
