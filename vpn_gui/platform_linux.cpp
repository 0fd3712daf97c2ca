// Linux: systemd's wg-quick@ units run the tunnel; /etc/wireguard holds its file.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

void HardenProcess() {}

std::string ProgramDirectory() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", &path[0], path.size());
    if (length <= 0 || static_cast<size_t>(length) >= path.size()) {
        return "";
    }
    path.resize(static_cast<size_t>(length));
    return path.substr(0, path.find_last_of('/') + 1);
}

std::string ProfileDirectory() {
    const char* home = std::getenv("HOME");
    return home ? home : ".";
}

static FILE* OpenForWriting(const std::string& path, mode_t mode, bool forceMode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return nullptr;
    }
    // An existing file keeps its old mode through open(); tighten it before
    // anything secret goes in.
    if (forceMode && fchmod(fd, mode) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "w");
    if (!file) {
        close(fd);
    }
    return file;
}

FILE* OpenOwnerFile(const std::string& path) {
    return OpenForWriting(path, 0600, false);
}

FILE* OpenPrivateFile(const std::string& path) {
    return OpenForWriting(path, 0600, true);
}

bool CreatePrivateDirectory(const std::string& dir) {
    std::string path;
    size_t pos = 0;
    while (pos < dir.size()) {
        size_t next = dir.find('/', pos + 1);
        path = dir.substr(0, next == std::string::npos ? dir.size() : next);
        pos = next == std::string::npos ? dir.size() : next;
        if (path.empty() || path == "/") {
            continue;
        }
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat info;
    return stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string TunnelServiceName(const std::string& tunnelName) {
    return "wg-quick@" + tunnelName;
}

std::string InstalledQueryCommand(const std::string& serviceName) {
    return "systemctl is-enabled --quiet " + serviceName;
}

std::string RunningQueryCommand(const std::string& serviceName) {
    return "systemctl is-active --quiet " + serviceName;
}

// wg-quick@NAME reads /etc/wireguard/NAME.conf itself: the unit is named after
// the file, which is the tunnel name.
std::string InstallCommand(const std::string& configPath) {
    size_t slash = configPath.find_last_of('/');
    std::string base = configPath.substr(slash == std::string::npos ? 0 : slash + 1);
    size_t dot = base.rfind(".conf");
    if (dot != std::string::npos && dot + 5 == base.size()) {
        base.erase(dot);
    }
    return "systemctl enable --now " + TunnelServiceName(base);
}

std::string StartCommand(const std::string& serviceName) {
    return "systemctl start " + serviceName;
}

std::string UninstallCommand(const std::string& tunnelName) {
    return "systemctl disable --now " + TunnelServiceName(tunnelName);
}

int RunShellCommand(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1) {
        return -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // Killed by a signal: report it the way the shell does.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}
