// Windows: WireGuard for Windows runs the tunnel as a service, driven through
// the command interpreter. Every program is named by its full path and the
// interpreter starts in the system directory with COMSPEC and PATH of its
// own: the working directory and the environment are the user's, and cmd
// looks there first.
#include "platform.h"
#include "platform_windows_text.h"

#include <vector>

#include <windows.h>
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace {

std::string SystemDirectory() {
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    return length > 0 && length < MAX_PATH ? Narrow(std::wstring(buffer, length)) : "";
}

std::string SystemProgram(const char* name) {
    return SystemDirectory() + "\\" + name;
}

// Where WireGuard for Windows' installer puts it. Program Files from the
// system's own record, not the ProgramFiles variable of the environment.
std::string WireGuardPath() {
    PWSTR folder = nullptr;
    std::string path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder))) {
        path = Narrow(folder);
    }
    CoTaskMemFree(folder);
    return path + "\\WireGuard\\wireguard.exe";
}

// One argument for cmd: quoted when a space or one of cmd's own characters
// would split or change it. Windows paths cannot hold a quote.
std::string Quote(const std::string& path) {
    return path.find_first_of(" \t&()[]{}^=;!'+,`~|<>%") == std::string::npos ? path
                                                                              : "\"" + path + "\"";
}

// The interpreter's environment: the client's, but cmd's children (each
// side of a pipe runs in a new %COMSPEC%) and any search come from the
// system directory.
std::vector<wchar_t> InterpreterEnvironment(const std::wstring& systemDir,
                                            const std::wstring& cmd) {
    std::vector<wchar_t> block;
    if (wchar_t* current = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry; entry += wcslen(entry) + 1) {
            const std::wstring line = entry;
            if (_wcsnicmp(entry, L"COMSPEC=", 8) != 0 && _wcsnicmp(entry, L"PATH=", 5) != 0) {
                block.insert(block.end(), line.begin(), line.end());
                block.push_back(L'\0');
            }
        }
        FreeEnvironmentStringsW(current);
    }
    for (const std::wstring& line : {L"COMSPEC=" + cmd, L"PATH=" + systemDir}) {
        block.insert(block.end(), line.begin(), line.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

}  // namespace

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

std::string TunnelServiceName(const std::string& tunnelName) {
    return "WireGuardTunnel$" + tunnelName;
}

std::string MissingTunnelManager() {
    const std::string path = WireGuardPath();
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
        return "";
    }
    return "WireGuard for Windows is not installed: " + path + " not found.";
}

std::string InstalledQueryCommand(const std::string& serviceName) {
    return Quote(SystemProgram("sc.exe")) + " query " + serviceName + " >nul 2>&1";
}

std::string RunningQueryCommand(const std::string& serviceName) {
    return Quote(SystemProgram("sc.exe")) + " query " + serviceName + " | " +
           Quote(SystemProgram("find.exe")) + " \"RUNNING\" >nul";
}

std::string InstallCommand(const std::string& configPath) {
    return Quote(WireGuardPath()) + " /installtunnelservice " + Quote(configPath);
}

std::string StartCommand(const std::string& serviceName) {
    return Quote(SystemProgram("net.exe")) + " start " + serviceName;
}

std::string UninstallCommand(const std::string& tunnelName) {
    return Quote(WireGuardPath()) + " /uninstalltunnelservice " + tunnelName;
}

std::string PresentQueryCommand(const std::string& serviceName) {
    return InstalledQueryCommand(serviceName);
}

std::string StoppedQueryCommand(const std::string& serviceName) {
    return Quote(SystemProgram("sc.exe")) + " query " + serviceName + " | " +
           Quote(SystemProgram("find.exe")) + " \"STOPPED\" >nul";
}

// WireGuard for Windows has no restart: the client uninstalls, waits until the
// service is gone, and installs it again.
std::string RestartCommand(const std::string&) {
    return "";
}

// cmd /s /c "..." drops the outer quotes and runs the rest as it is, however
// the command line itself is quoted; /d skips AutoRun commands from the
// registry.
int RunShellCommand(const std::string& command, void (*whileRunning)()) {
    const std::wstring systemDir = Widen(SystemDirectory());
    const std::wstring cmd = systemDir + L"\\cmd.exe";
    std::wstring line = L"\"" + cmd + L"\" /d /s /c \"" + Widen(command) + L"\"";
    std::vector<wchar_t> environment = InterpreterEnvironment(systemDir, cmd);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (systemDir.empty() ||
        !CreateProcessW(cmd.c_str(), &line[0], nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                        systemDir.c_str(), &startup, &process)) {
        return -1;
    }
    CloseHandle(process.hThread);
    // Waited for in short slices when the window must stay alive meanwhile.
    DWORD waited;
    while ((waited = WaitForSingleObject(process.hProcess, whileRunning ? 20 : INFINITE)) ==
           WAIT_TIMEOUT) {
        whileRunning();
    }
    DWORD status = 0;
    if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process.hProcess, &status)) {
        status = static_cast<DWORD>(-1);
    }
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
