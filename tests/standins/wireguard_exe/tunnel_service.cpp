// The stand-in's service program: what /installtunnelservice registers. Like
// the real tunnel service it reads and checks the configuration itself, takes
// a moment to come up (START_PENDING) and to go down (STOP_PENDING), and
// stops with an exit code when it refuses the file. It carries no tunnel.
#include "standin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace standin {
namespace {

struct Service {
    std::wstring configPath;
    std::wstring logPath;
    DWORD startMs = 1500;
    DWORD stopMs = 700;
    SERVICE_STATUS_HANDLE status = nullptr;
    HANDLE stopEvent = nullptr;
    DWORD checkPoint = 0;
};
Service g_service;

// A service-specific exit code when the configuration is refused.
const DWORD kRefusedConfiguration = 1;

void Report(DWORD state, DWORD serviceExitCode = 0) {
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Stop is taken while starting too: an uninstall may come at any time.
    status.dwControlsAccepted = state == SERVICE_RUNNING || state == SERVICE_START_PENDING
                                    ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                                    : 0;
    status.dwWin32ExitCode = serviceExitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status.dwServiceSpecificExitCode = serviceExitCode;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? ++g_service.checkPoint : 0;
    status.dwWaitHint = pending ? 5000 : 0;
    SetServiceStatus(g_service.status, &status);
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// What wg accepts as a key: 44 characters of base64 for 32 bytes, the last
// data character carrying no stray bits.
bool IsKey(const std::string& value) {
    static const char kBase64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (value.size() != 44 || value[43] != '=') {
        return false;
    }
    for (size_t i = 0; i < 43; ++i) {
        const char* at = std::strchr(kBase64, value[i]);
        if (!value[i] || !at) {
            return false;
        }
        if (i == 42 && ((at - kBase64) & 3) != 0) {
            return false;
        }
    }
    return true;
}

// A host in .invalid never resolves (RFC 6761): the tunnel cannot start,
// as when the server's name is unknown to the network's resolver.
bool IsEndpoint(const std::string& value) {
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
        return false;
    }
    const std::string host = value.substr(0, colon);
    const std::string unresolvable = ".invalid";
    if (host.size() >= unresolvable.size() &&
        host.compare(host.size() - unresolvable.size(), unresolvable.size(), unresolvable) == 0) {
        return false;
    }
    for (size_t i = colon + 1; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') {
            return false;
        }
    }
    return std::atoi(value.c_str() + colon + 1) <= 65535;
}

// Empty when the file is usable; otherwise why not. `loaded` names what the
// tunnel would use, so a test can tell which file runs.
std::string CheckConfiguration(const std::wstring& path, std::string& loaded, std::string& text) {
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file) {
        return "cannot read " + Narrow(path);
    }
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, n);
    }
    std::fclose(file);
    std::istringstream in(text);
    std::string line;
    std::string endpoint, publicKey;
    bool privateKey = false;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        if ((key == "PrivateKey" || key == "PublicKey") && !IsKey(value)) {
            return "invalid " + key;
        }
        if (key == "Endpoint" && !IsEndpoint(value)) {
            return "invalid Endpoint '" + value + "'";
        }
        privateKey = privateKey || key == "PrivateKey";
        endpoint = key == "Endpoint" ? value : endpoint;
        publicKey = key == "PublicKey" ? value : publicKey;
    }
    if (!privateKey) {
        return "no PrivateKey";
    }
    loaded = "Endpoint = " + endpoint + ", PublicKey = " + publicKey;
    return "";
}

// What the wg stand-in reads about the running tunnel: when it came up (ms
// since the epoch, on the first line) and the file it runs, as loaded.
void WriteTunnelState(const std::wstring& path, const std::string& config) {
    const std::string bytes = std::to_string(UnixMs()) + "\r\n" + config;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Fail("cannot write " + Narrow(path), GetLastError());
        return;
    }
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            SetEvent(g_service.stopEvent);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
    g_service.status =
        RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", ControlHandler, nullptr);
    if (!g_service.status) {
        return;
    }
    g_service.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_START_PENDING);
    std::string loaded, text;
    const std::string problem = CheckConfiguration(g_service.configPath, loaded, text);
    // Bringing the tunnel up takes a while; a stop meanwhile ends it.
    const bool stopped =
        WaitForSingleObject(g_service.stopEvent, g_service.startMs) == WAIT_OBJECT_0;
    if (!problem.empty()) {
        AppendLogLine(g_service.logPath, "refused: " + problem);
        Report(SERVICE_STOPPED, kRefusedConfiguration);
        return;
    }
    const std::wstring state =
        TunnelStatePath(g_service.logPath, TunnelNameOf(g_service.configPath));
    if (!stopped) {
        AppendLogLine(g_service.logPath, "running: " + loaded);
        WriteTunnelState(state, text);
        Report(SERVICE_RUNNING);
        WaitForSingleObject(g_service.stopEvent, INFINITE);
    }
    DeleteFileW(state.c_str());
    Report(SERVICE_STOP_PENDING);
    Sleep(g_service.stopMs);
    Report(SERVICE_STOPPED);
}

}  // namespace

int RunService(const std::vector<std::wstring>& args) {
    g_service.configPath = args[2];
    g_service.logPath = args[3];
    g_service.startMs = static_cast<DWORD>(std::wcstoul(args[4].c_str(), nullptr, 10));
    g_service.stopMs = static_cast<DWORD>(std::wcstoul(args[5].c_str(), nullptr, 10));
    // Own-process services may leave the name empty; the manager knows it.
    std::wstring name = kServicePrefix + TunnelNameOf(g_service.configPath);
    SERVICE_TABLE_ENTRYW table[] = {{&name[0], ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        return Fail("not started by the service manager", GetLastError());
    }
    return 0;
}

}  // namespace standin
