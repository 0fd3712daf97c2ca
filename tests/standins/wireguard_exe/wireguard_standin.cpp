// Stand-in for the tunnel manager's command line, for tests under Wine. It
// does what the client relies on and nothing more:
//
//   wireguard.exe /installtunnelservice CONFIG_PATH
//       creates the service WireGuardTunnel$<CONFIG_PATH's base name, no
//       extension> (own process, auto start), starts it and waits until it
//       runs. Fails if CONFIG_PATH is no file or the service already exists.
//   wireguard.exe /uninstalltunnelservice NAME
//       stops and deletes WireGuardTunnel$NAME. Fails if there is none.
//   wireguard.exe /tunnelservice CONFIG_PATH [LOG_PATH]
//       the service program itself (what the install registers): reports
//       RUNNING until it is told to stop. Carries no tunnel.
//
// Every invocation first appends its arguments (without the program name) as
// one line to THISTLECOVE_WIREGUARD_LOG, default C:\wireguard-standin.log, so
// a test can tell whether and how it ran. The service program gets the log
// path on its command line, as services do not see the installer's
// environment. Exit status 0 on success, 1 on failure (reason on stderr), 2
// on a usage error.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const wchar_t kServicePrefix[] = L"WireGuardTunnel$";
const wchar_t kDefaultLog[] = L"C:\\wireguard-standin.log";
// Long enough for Wine to start a process on a busy machine.
const DWORD kStateTimeoutMs = 60000;

std::string Narrow(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &result[0], size,
                        nullptr, nullptr);
    return result;
}

int Fail(const std::string& message, DWORD error = 0) {
    if (error) {
        std::fprintf(stderr, "wireguard.exe: %s (error %lu)\n", message.c_str(),
                     static_cast<unsigned long>(error));
    } else {
        std::fprintf(stderr, "wireguard.exe: %s\n", message.c_str());
    }
    return 1;
}

std::wstring LogPathFromEnvironment() {
    wchar_t buffer[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableW(L"THISTLECOVE_WIREGUARD_LOG", buffer, MAX_PATH * 2);
    return n > 0 && n < MAX_PATH * 2 ? std::wstring(buffer, n) : std::wstring(kDefaultLog);
}

// One write per line, so the installer and the service it starts cannot
// interleave inside a line.
void AppendLog(const std::wstring& logPath, const std::vector<std::wstring>& args) {
    std::wstring line;
    for (size_t i = 1; i < args.size(); ++i) {
        line += (i > 1 ? L" " : L"") + args[i];
    }
    const std::string bytes = Narrow(line) + "\r\n";
    HANDLE file = CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Fail("cannot append to " + Narrow(logPath), GetLastError());
        return;
    }
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// "C:\vpn\Thistlecove.conf" -> "Thistlecove".
std::wstring TunnelNameOf(const std::wstring& configPath) {
    size_t slash = configPath.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? configPath : configPath.substr(slash + 1);
    size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos || dot == 0 ? name : name.substr(0, dot);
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

// Waits while the service is in `pending`; true if it then is in `wanted`.
bool WaitForState(SC_HANDLE service, DWORD pending, DWORD wanted) {
    const ULONGLONG deadline = GetTickCount64() + kStateTimeoutMs;
    SERVICE_STATUS status;
    while (QueryServiceStatus(service, &status)) {
        if (status.dwCurrentState != pending || GetTickCount64() > deadline) {
            return status.dwCurrentState == wanted;
        }
        Sleep(50);
    }
    return false;
}

std::wstring Quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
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
    const std::wstring command = Quoted(std::wstring(self, selfLength)) + L" /tunnelservice " +
                                 Quoted(configPath) + L" " + Quoted(logPath);
    const std::wstring displayName = L"Tunnel stand-in: " + tunnel;
    ScHandle service(CreateServiceW(manager.get(), serviceName.c_str(), displayName.c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        DWORD error = GetLastError();
        if (error == ERROR_SERVICE_EXISTS || error == ERROR_DUPLICATE_SERVICE_NAME) {
            return Fail("service " + Narrow(serviceName) + " already exists");
        }
        return Fail("cannot create service " + Narrow(serviceName), error);
    }
    if (!StartServiceW(service.get(), 0, nullptr) ||
        !WaitForState(service.get(), SERVICE_START_PENDING, SERVICE_RUNNING)) {
        DWORD error = GetLastError();
        // Nothing half-installed is left behind.
        DeleteService(service.get());
        return Fail("service " + Narrow(serviceName) + " did not start", error);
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
    SERVICE_STATUS status;
    if (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
        if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
            GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
            return Fail("cannot stop service " + Narrow(serviceName), GetLastError());
        }
        if (!WaitForState(service.get(), SERVICE_STOP_PENDING, SERVICE_STOPPED)) {
            return Fail("service " + Narrow(serviceName) + " did not stop");
        }
    }
    if (!DeleteService(service.get())) {
        return Fail("cannot delete service " + Narrow(serviceName), GetLastError());
    }
    return 0;
}

// ---- The service program ---------------------------------------------------

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
HANDLE g_stopEvent = nullptr;

void Report(DWORD state) {
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 5000;
    SetServiceStatus(g_statusHandle, &status);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            Report(SERVICE_STOP_PENDING);
            SetEvent(g_stopEvent);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
    g_statusHandle =
        RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", ControlHandler, nullptr);
    if (!g_statusHandle) {
        return;
    }
    Report(SERVICE_START_PENDING);
    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_RUNNING);
    WaitForSingleObject(g_stopEvent, INFINITE);
    Report(SERVICE_STOPPED);
}

int RunService(const std::wstring& configPath) {
    // Own-process services may leave the name empty; the manager knows it.
    std::wstring name = kServicePrefix + TunnelNameOf(configPath);
    SERVICE_TABLE_ENTRYW table[] = {{&name[0], ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        return Fail("not started by the service manager", GetLastError());
    }
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: wireguard.exe /installtunnelservice CONFIG_PATH\n"
                 "       wireguard.exe /uninstalltunnelservice TUNNEL_NAME\n");
    return 2;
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
    if (verb == L"/tunnelservice" && (args.size() == 3 || args.size() == 4)) {
        AppendLog(args.size() == 4 ? args[3] : LogPathFromEnvironment(), args);
        return RunService(args[2]);
    }
    const std::wstring logPath = LogPathFromEnvironment();
    AppendLog(logPath, args);
    if (args.size() != 3) {
        return Usage();
    }
    if (verb == L"/installtunnelservice") {
        return Install(args[2], logPath);
    }
    if (verb == L"/uninstalltunnelservice") {
        return Uninstall(args[2]);
    }
    return Usage();
}
