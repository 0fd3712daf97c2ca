// One window per user: a lock and a socket in the user's runtime directory
// (without one, in the user's cache directory).
// The lock is an flock, which the kernel drops with the process, so one left
// by a killed client never stops the next start.
#include "platform.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>

namespace {

constexpr char kLockName[] = "/thistlecove.lock";
constexpr char kSocketName[] = "/thistlecove.sock";
// The one ask understood, and the answer to it.
constexpr char kShowAsk[] = "show\n";
constexpr char kShownAnswer[] = "shown\n";
// A start that finds the lock taken waits this long for the first to listen
// (it may be starting itself) and to answer.
constexpr int kConnectTries = 40;
constexpr int kConnectPauseMs = 50;
constexpr int kAnswerWaitMs = 5000;
// An ask that does not come at once is dropped: the watch serves the next.
constexpr int kAskWaitMs = 1000;

int lockFd = -1;
int listenFd = -1;
int stopPipe[2] = {-1, -1};
std::thread watcher;

std::string Error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Only this account may reach it: owned by it, no access for anyone else,
// not a link. The environment of an elevated process is not to be trusted.
bool IsPrivateDirectory(const std::string& dir) {
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// Nobody but this account (and root) can add, rename or remove what it
// holds: owned by it and writable by nobody else. Links are followed: a home
// or cache directory moved to another disk is common, and where a link in
// the account's own directory points is the account's choice.
bool IsOwnDirectory(const std::string& dir) {
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 022) == 0;
}

// XDG_RUNTIME_DIR when it is this account's own; otherwise a private
// directory in the account's cache, made if missing. Not one under /tmp:
// any account can make a name there first and so switch the check off.
bool InstanceDirectory(std::string& dir, std::string& reason) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && IsPrivateDirectory(runtime)) {
        dir = runtime;
        return true;
    }
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        reason = "XDG_RUNTIME_DIR is not this account's own and HOME is not an absolute path";
        return false;
    }
    const std::string cache = std::string(home) + "/.cache";
    if (!IsOwnDirectory(home)) {
        reason = std::string(home) + " may be changed by another account";
        return false;
    }
    if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
        reason = Error("cannot make " + cache);
        return false;
    }
    if (!IsOwnDirectory(cache)) {
        reason = cache + " may be changed by another account";
        return false;
    }
    dir = cache + "/thistlecove";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        reason = Error("cannot make " + dir);
        return false;
    }
    if (!IsPrivateDirectory(dir)) {
        reason = dir + " is not a directory of this account's alone";
        return false;
    }
    return true;
}

bool SocketAddress(const std::string& path, sockaddr_un& address, std::string& reason) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        reason = path + " is too long for a socket";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Waits for `fd` to have something to read, at most `ms`.
bool Readable(int fd, int ms) {
    pollfd item = {fd, POLLIN, 0};
    return poll(&item, 1, ms) == 1 && (item.revents & POLLIN);
}

// The later start: asks the first to show its window. True once it answered.
bool AskToShow(const sockaddr_un& address, std::string& reason) {
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            reason = Error("socket");
            return false;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            char answer[sizeof(kShownAnswer)] = {};
            const bool sent = send(fd, kShowAsk, sizeof(kShowAsk) - 1, MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(sizeof(kShowAsk) - 1);
            const bool answered = sent && Readable(fd, kAnswerWaitMs) &&
                                  recv(fd, answer, sizeof(answer) - 1, 0) > 0 &&
                                  std::strcmp(answer, kShownAnswer) == 0;
            close(fd);
            if (!answered) {
                reason = "the running client did not answer";
            }
            return answered;
        }
        reason = Error("cannot reach the running client");
        close(fd);
        // Not listening yet: the first start is between its lock and its socket.
        usleep(kConnectPauseMs * 1000);
    }
    return false;
}

bool Listen(const std::string& path, const sockaddr_un& address, std::string& reason) {
    // A socket file left by a client that was killed: the lock is ours now.
    unlink(path.c_str());
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 ||
        bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(listenFd, 4) != 0) {
        reason = Error("cannot listen on " + path);
        CloseFd(listenFd);
        return false;
    }
    return true;
}

// One connection: heard only from this account, and only the one ask.
void Serve(int fd, void (*asked)(), void (*refused)(const std::string&)) {
    ucred peer = {};
    socklen_t size = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
        refused("Ignored a request to the window from another account (uid " +
                std::to_string(peer.uid) + ").");
        return;
    }
    char ask[16] = {};
    ssize_t got = 0;
    if (Readable(fd, kAskWaitMs)) {
        got = recv(fd, ask, sizeof(ask) - 1, 0);
    }
    if (got != static_cast<ssize_t>(sizeof(kShowAsk) - 1) || std::strcmp(ask, kShowAsk) != 0) {
        refused("Ignored a request to the window it does not understand.");
        return;
    }
    asked();
    send(fd, kShownAnswer, sizeof(kShownAnswer) - 1, MSG_NOSIGNAL);
}

void Watch(void (*asked)(), void (*refused)(const std::string&)) {
    for (;;) {
        pollfd items[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (poll(items, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (items[1].revents != 0) {
            return;
        }
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Serve(fd, asked, refused);
            close(fd);
        }
    }
}

}  // namespace

InstanceClaim ClaimOnlyInstance(std::string& reason) {
    std::string dir;
    if (!InstanceDirectory(dir, reason)) {
        return InstanceClaim::kUnchecked;
    }
    sockaddr_un address;
    if (!SocketAddress(dir + kSocketName, address, reason)) {
        return InstanceClaim::kUnchecked;
    }
    const std::string lockPath = dir + kLockName;
    lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    struct stat st;
    if (lockFd < 0 || fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        reason = lockFd < 0 ? Error("cannot open " + lockPath) : lockPath + " is not ours";
        CloseFd(lockFd);
        return InstanceClaim::kUnchecked;
    }
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        CloseFd(lockFd);
        if (!taken) {
            reason = Error("cannot lock " + lockPath);
            return InstanceClaim::kUnchecked;
        }
        // Another start has the window: it is asked, and this one never
        // opens a second, even when the first does not answer.
        return AskToShow(address, reason) ? InstanceClaim::kOtherShown
                                          : InstanceClaim::kOtherUnanswered;
    }
    Listen(address.sun_path, address, reason);
    return InstanceClaim::kFirst;
}

void StartInstanceWatch(void (*asked)(), void (*refused)(const std::string& why)) {
    if (listenFd < 0 || pipe2(stopPipe, O_CLOEXEC) != 0) {
        return;
    }
    watcher = std::thread(Watch, asked, refused);
}

void StopInstanceWatch() {
    if (watcher.joinable()) {
        const char stop = 1;
        if (write(stopPipe[1], &stop, 1) == 1) {
            watcher.join();
        } else {
            watcher.detach();
        }
    }
    CloseFd(stopPipe[0]);
    CloseFd(stopPipe[1]);
    CloseFd(listenFd);
    CloseFd(lockFd);
}
