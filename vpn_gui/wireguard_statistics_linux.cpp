#include "wireguard_statistics_linux.h"

#include "wireguard_netlink_linux.h"
#include "wireguard_uapi.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// For the whole exchange: connecting, asking, reading.
constexpr std::chrono::milliseconds kDeadline(1000);
// A reply with one peer is well under a kilobyte; this leaves room for many
// allowed IPs, and ends a program that sends without end.
constexpr size_t kMaxReply = 64 * 1024;

// What wg itself accepts as an interface name, and nothing that could
// leave the directory.
bool UsableInterfaceName(const std::string& name) {
    if (name.empty() || name.size() > 15) {
        return false;
    }
    for (char c : name) {
        const bool usable = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || std::strchr("_=+.-", c) != nullptr;
        if (!usable) {
            return false;
        }
    }
    return name != "." && name != "..";
}

enum class SocketPath { kMissing, kUsable, kRefused };

// lstat: a link is refused, not followed.
SocketPath CheckSocketPath(const std::string& path, uid_t expectedOwner) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT ? SocketPath::kMissing : SocketPath::kRefused;
    }
    return S_ISSOCK(status.st_mode) && status.st_uid == expectedOwner ? SocketPath::kUsable
                                                                      : SocketPath::kRefused;
}

int MillisecondsLeft(Clock::time_point endAt) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(endAt - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` until the deadline; false when it passed first.
bool WaitFor(int fd, short events, Clock::time_point endAt) {
    for (;;) {
        const int left = MillisecondsLeft(endAt);
        if (left == 0) {
            return false;
        }
        pollfd wanted{fd, events, 0};
        const int ready = poll(&wanted, 1, left);
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

struct Connection {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ~Connection() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

bool Connect(const Connection& connection, const std::string& path, Clock::time_point endAt) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (connection.fd < 0 || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return true;
    }
    if (errno != EINPROGRESS || !WaitFor(connection.fd, POLLOUT, endAt)) {
        return false;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    return getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// The path was checked before connecting; the program at the other end is
// what counts, and a path can change in between.
bool ServedBy(const Connection& connection, uid_t expectedOwner) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    return getsockopt(connection.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == expectedOwner;
}

bool SendRequest(const Connection& connection, Clock::time_point endAt) {
    const char* next = kUapiGetRequest;
    size_t left = sizeof(kUapiGetRequest) - 1;
    while (left > 0) {
        const ssize_t sent = send(connection.fd, next, left, MSG_NOSIGNAL);
        if (sent > 0) {
            next += sent;
            left -= static_cast<size_t>(sent);
        } else if (sent < 0 && errno != EINTR &&
                   (errno != EAGAIN || !WaitFor(connection.fd, POLLOUT, endAt))) {
            return false;
        }
    }
    return true;
}

// The reply holds the private key: its buffer is wiped before it goes back.
struct ReplyBuffer {
    std::unique_ptr<char[]> data{new char[kMaxReply]};
    size_t used = 0;
    ~ReplyBuffer() { WipeBytes(data.get(), kMaxReply); }
};

bool ReadReply(const Connection& connection, Clock::time_point endAt, PeerStatistics& statistics) {
    ReplyBuffer reply;
    size_t length = 0;
    while (length == 0) {
        if (reply.used == kMaxReply || !WaitFor(connection.fd, POLLIN, endAt)) {
            return false;
        }
        const ssize_t got =
            recv(connection.fd, reply.data.get() + reply.used, kMaxReply - reply.used, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // Closed before the reply's end.
        if (got <= 0) {
            return false;
        }
        // The empty line may begin in what was read before.
        const size_t from = reply.used > 0 ? reply.used - 1 : 0;
        reply.used += static_cast<size_t>(got);
        length = UapiReplyLength(reply.data.get(), reply.used, from);
    }
    return ParseUapiReply(reply.data.get(), length, statistics);
}

}  // namespace

Outcome ReadWireGuardStatistics(const std::string& socketDirectory,
                                const std::string& interfaceName, PeerStatistics& statistics,
                                uid_t expectedOwner) {
    if (!UsableInterfaceName(interfaceName)) {
        return Outcome::Failure();
    }
    const std::string path = socketDirectory + "/" + interfaceName + ".sock";
    switch (CheckSocketPath(path, expectedOwner)) {
        case SocketPath::kMissing:
            return ReadNetlinkStatistics(interfaceName, statistics) ? Outcome::Success()
                                                                    : Outcome::Failure();
        case SocketPath::kRefused:
            return Outcome::Failure();
        case SocketPath::kUsable:
            break;
    }
    const Clock::time_point endAt = Clock::now() + kDeadline;
    const Connection connection;
    const bool read = Connect(connection, path, endAt) && ServedBy(connection, expectedOwner) &&
                      SendRequest(connection, endAt) && ReadReply(connection, endAt, statistics);
    return read ? Outcome::Success() : Outcome::Failure();
}
