// Windows: WireGuard for Windows runs the tunnel as a service, driven through
// the command interpreter; the configuration directory is kept to SYSTEM and
// Administrators because the file holds the tunnel's private key.
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>

#include <windows.h>
#include <sddl.h>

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
    const int size = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), &result[0], size,
                        nullptr, nullptr);
    return result;
}

std::string ProfileDirectory() {
    const char* profile = std::getenv("USERPROFILE");
    return profile ? profile : ".";
}

bool ReadFileStart(const std::string& path, size_t maxBytes, std::string& data) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return false;
    }
    data.assign(maxBytes, '\0');
    data.resize(std::fread(&data[0], 1, maxBytes, file));
    std::fclose(file);
    return true;
}

static FILE* OpenOwnerFile(const std::string& path) {
    return std::fopen(path.c_str(), "w");
}

// Full control for SYSTEM and Administrators, nothing inherited from above.
static const char kDirectoryRights[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
static const char kFileRights[] = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

namespace {
struct SecurityDescriptor {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    explicit SecurityDescriptor(const char* sddl) {
        BOOL present = FALSE, defaulted = FALSE;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1,
                                                                  &descriptor, nullptr) ||
            !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) {
            dacl = nullptr;
        }
    }
    ~SecurityDescriptor() { LocalFree(descriptor); }
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
};
}  // namespace

bool CreatePrivateDirectory(const std::string& dir, std::string& reason) {
    reason = "cannot create or protect " + dir;
    SecurityDescriptor rights(kDirectoryRights);
    if (!rights.dacl) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), rights.descriptor, FALSE};
    std::string path = dir;
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) {
        path.pop_back();
    }
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (part.empty() || part.back() == ':') {
                continue;
            }
            if (!CreateDirectoryA(part.c_str(), &attributes) &&
                GetLastError() != ERROR_ALREADY_EXISTS) {
                return false;
            }
        }
    }
    // A directory that was already there gets the same protection. The whole
    // descriptor carries the protected flag: Wine's SetNamedSecurityInfo
    // ignores PROTECTED_DACL_SECURITY_INFORMATION and merges in the parent's
    // entries, which left the key readable by everyone there.
    return SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, rights.descriptor) != FALSE;
}

static FILE* OpenPrivateFile(const std::string& path) {
    SecurityDescriptor rights(kFileRights);
    if (!rights.dacl) {
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), rights.descriptor, FALSE};
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, &attributes,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // CREATE_ALWAYS keeps an existing file's rights: replace them before writing
    // (whole descriptor, as for the directory).
    if (!SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, rights.descriptor)) {
        CloseHandle(handle);
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_TEXT);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* file = _fdopen(fd, "wt");
    if (!file) {
        _close(fd);
    }
    return file;
}

bool ReplaceFileContents(const std::string& path, const std::string& text, FileAccess access,
                         std::string& reason) {
    FILE* file = access == FileAccess::Private ? OpenPrivateFile(path) : OpenOwnerFile(path);
    if (!file) {
        reason = "cannot open " + path;
        return false;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    written = std::fclose(file) == 0 && written;
    reason = written ? "" : "cannot write " + path;
    return written;
}

std::string MissingTunnelManager() {
    return "";
}

std::string TunnelServiceName(const std::string& tunnelName) {
    return "WireGuardTunnel$" + tunnelName;
}

std::string InstalledQueryCommand(const std::string& serviceName) {
    return "sc query " + serviceName + " >nul 2>&1";
}

std::string RunningQueryCommand(const std::string& serviceName) {
    return "sc query " + serviceName + " | find \"RUNNING\" >nul";
}

std::string InstallCommand(const std::string& configPath) {
    return "wireguard.exe /installtunnelservice " + configPath;
}

std::string StartCommand(const std::string& serviceName) {
    return "net start " + serviceName;
}

std::string UninstallCommand(const std::string& tunnelName) {
    return "wireguard.exe /uninstalltunnelservice " + tunnelName;
}

// The C runtime hands back the interpreter's own exit code.
int RunShellCommand(const std::string& command, void (*)()) {
    return std::system(command.c_str());
}

// ---- Tunnel service state queries ----------------------------------------

// sc query finds a service whatever its state, marked for deletion included.
std::string PresentQueryCommand(const std::string& serviceName) {
    return InstalledQueryCommand(serviceName);
}

std::string StoppedQueryCommand(const std::string& serviceName) {
    return "sc query " + serviceName + " | find \"STOPPED\" >nul";
}

// WireGuard for Windows has no restart: the client uninstalls, waits until the
// service is gone, and installs it again.
std::string RestartCommand(const std::string&) {
    return "";
}
