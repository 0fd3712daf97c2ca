// Linux: systemd's wg-quick@ units run the tunnel; /etc/wireguard holds its file.
#include "platform.h"

#include "build_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <thread>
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

static std::string ErrorText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool ReadFileStart(const std::string& path, size_t maxBytes, std::string& data) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    data.clear();
    while (ok && data.size() < maxBytes) {
        char buffer[4096];
        const size_t want = std::min(sizeof(buffer), maxBytes - data.size());
        const ssize_t got = read(fd, buffer, want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return ok;
}

namespace {

// The directory part of a path ("." for a bare name) and the name in it.
void SplitPath(const std::string& path, std::string& dir, std::string& name) {
    const size_t slash = path.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReplaceFileContents(const std::string& path, const std::string& text, FileAccess access,
                         std::string& reason) {
    std::string dirPath, name;
    SplitPath(path, dirPath, name);
    if (name.empty()) {
        reason = "no file name";
        return false;
    }
    const int dir = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        reason = ErrorText(dirPath);
        return false;
    }
    // The login ID belongs to whoever owns the profile directory, never to
    // whoever made the name first; a directory others may write in (a
    // shared, sticky one) has no such single user.
    struct stat folder;
    if (fstat(dir, &folder) != 0) {
        reason = ErrorText(dirPath);
        close(dir);
        return false;
    }
    if (access == FileAccess::Owner && (folder.st_mode & (S_IWOTH | S_ISVTX))) {
        reason = dirPath + " is shared with other users";
        close(dir);
        return false;
    }
    struct stat old;
    const bool hadFile = fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (hadFile && !S_ISREG(old.st_mode)) {
        reason = S_ISLNK(old.st_mode) ? "is a symbolic link" : "is not a regular file";
        close(dir);
        return false;
    }

    // A fresh name nobody else can have prepared: O_EXCL refuses anything there.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = "." + name + "." + std::to_string(getpid()) + "." +
               std::to_string(static_cast<unsigned>(std::rand()) ^
                              static_cast<unsigned>(std::time(nullptr))) +
               ".tmp";
        fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        reason = ErrorText("cannot create a temporary file in " + dirPath);
        close(dir);
        return false;
    }

    bool ok = fchmod(fd, 0600) == 0;
    if (ok && access == FileAccess::Owner && folder.st_uid != geteuid()) {
        // Written by root into a user's profile: the file is that user's.
        // Anyone else cannot give it away and does not save there.
        ok = fchown(fd, folder.st_uid, folder.st_gid) == 0;
        if (!ok) {
            reason = ErrorText("cannot give " + path + " to the owner of " + dirPath);
        }
    }
    if (ok && !(WriteAll(fd, text) && fsync(fd) == 0)) {
        ok = false;
        reason = ErrorText("cannot write " + path);
    }
    if (close(fd) != 0 && ok) {
        ok = false;
        reason = ErrorText("cannot write " + path);
    }
    if (ok && renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        ok = false;
        reason = ErrorText("cannot replace " + path);
    }
    if (!ok) {
        unlinkat(dir, temp.c_str(), 0);
    } else {
        fsync(dir);
    }
    close(dir);
    return ok;
}

bool CreatePrivateDirectory(const std::string& dir, std::string& reason) {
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
            reason = ErrorText("cannot create " + path);
            return false;
        }
    }
    std::string final = dir;
    while (final.size() > 1 && final.back() == '/') {
        final.pop_back();
    }
    struct stat info;
    if (lstat(final.c_str(), &info) != 0) {
        reason = ErrorText(final);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        reason = final + " is a symbolic link";
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        reason = final + " is not a directory";
        return false;
    }
    return true;
}

std::string TunnelServiceName(const std::string& tunnelName) {
    return "wg-quick@" + tunnelName;
}

std::string MissingTunnelManager() {
    return "";
}

// systemctl by its absolute path: a PATH kept by sudo -E or a launcher
// cannot put another program in its place.
static const std::string kSystemctl = THISTLECOVE_SYSTEMCTL;

std::string InstalledQueryCommand(const std::string& serviceName) {
    return kSystemctl + " is-enabled --quiet " + serviceName;
}

std::string RunningQueryCommand(const std::string& serviceName) {
    return kSystemctl + " is-active --quiet " + serviceName;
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
    return kSystemctl + " enable --now " + TunnelServiceName(base);
}

std::string StartCommand(const std::string& serviceName) {
    return kSystemctl + " start " + serviceName;
}

std::string UninstallCommand(const std::string& tunnelName) {
    return kSystemctl + " disable --now " + TunnelServiceName(tunnelName);
}

std::string PresentQueryCommand(const std::string& serviceName) {
    return RunningQueryCommand(serviceName);
}

// start and restart wait for wg-quick: once they returned, a unit that is not
// active has stopped (is-active exits 3 for inactive and failed alike).
std::string StoppedQueryCommand(const std::string& serviceName) {
    return "! " + RunningQueryCommand(serviceName);
}

std::string RestartCommand(const std::string& serviceName) {
    return kSystemctl + " restart " + serviceName;
}

int RunShellCommand(const std::string& command, void (*whileRunning)()) {
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                          const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    pid_t done;
    for (;;) {
        done = waitpid(pid, &status, whileRunning ? WNOHANG : 0);
        if (done == 0) {
            whileRunning();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (!(done < 0 && errno == EINTR)) {
            break;
        }
    }
    if (done != pid) {
        return -1;  // the status is lost, e.g. with SIGCHLD ignored
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // Killed by a signal: report it the way the shell does.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}
