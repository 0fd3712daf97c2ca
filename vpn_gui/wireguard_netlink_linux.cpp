/*
 * Reads a WireGuard interface's peer statistics straight from the kernel over generic netlink.
 * ReadNetlinkStatistics makes two exchanges on one socket: the first asks the controller for the
 * family number of WireGuard, the second uses that number to dump the device. Exchange gathers the
 * received bytes in one buffer and gives the parser the whole buffer after each read, until the
 * parser stops answering kIncomplete. The parsers work on bytes alone, check each length before
 * reading, and refuse a malformed answer as a whole rather than return part of it.
 */
#include "wireguard_netlink_linux.h"

#include "wireguard_uapi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A view that owns nothing: it must not outlive the buffer it points into.
struct Span {
    const uint8_t* data;
    size_t size;
};

// Copies instead of casting, since a position inside a message need not be aligned for T. The
// caller must have checked that sizeof(T) bytes are there.
template <typename T>
T Read(const uint8_t* data) {
    T value;
    std::memcpy(&value, data, sizeof(value));
    return value;
}

// Calls visit(type, payload) for each attribute; false when one is malformed
// or visit refuses it.
template <typename Visit>
bool WalkAttributes(Span span, Visit visit) {
    size_t offset = 0;
    while (offset < span.size) {
        if (span.size - offset < NLA_HDRLEN) {
            return false;
        }
        const nlattr header = Read<nlattr>(span.data + offset);
        // nla_len counts its own header, so a smaller value would wrap the payload size below, and
        // a zero would leave the offset where it is forever. Comparing with the bytes left, not
        // with offset plus length, avoids an overflow.
        if (header.nla_len < NLA_HDRLEN || header.nla_len > span.size - offset) {
            return false;
        }
        const Span payload{span.data + offset + NLA_HDRLEN, header.nla_len - size_t{NLA_HDRLEN}};
        // The mask takes off the nested and byte-order flags, which share the type field with the
        // number.
        if (!visit(header.nla_type & NLA_TYPE_MASK, payload)) {
            return false;
        }
        // The last attribute may go without its padding.
        offset += std::min(static_cast<size_t>(NLA_ALIGN(header.nla_len)), span.size - offset);
    }
    return true;
}

// Calls visit(type, payload) for each message of the answer to `seq` until
// one ends it: visit says kIncomplete to go on. NLMSG_DONE ends a dump with
// `whenDone`, or refused when it carries an error.
template <typename Visit>
NetlinkReply WalkMessages(Span span, uint32_t seq, NetlinkReply whenDone, Visit visit) {
    size_t offset = 0;
    while (offset < span.size) {
        if (span.size - offset < NLMSG_HDRLEN) {
            return NetlinkReply::kRefused;
        }
        const nlmsghdr header = Read<nlmsghdr>(span.data + offset);
        // An answer with another sequence number belongs to another request, so it ends the walk
        // as refused instead of being skipped.
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > span.size - offset ||
            header.nlmsg_seq != seq) {
            return NetlinkReply::kRefused;
        }
        const Span payload{span.data + offset + NLMSG_HDRLEN,
                           header.nlmsg_len - size_t{NLMSG_HDRLEN}};
        if (header.nlmsg_type == NLMSG_DONE) {
            const bool clean = payload.size >= sizeof(int) && Read<int>(payload.data) == 0;
            return clean ? whenDone : NetlinkReply::kRefused;
        }
        // An error message with code 0 would be an acknowledgement, but the requests here never
        // ask for one, so each counts as a refusal.
        if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_OVERRUN) {
            return NetlinkReply::kRefused;
        }
        if (header.nlmsg_type != NLMSG_NOOP) {
            const NetlinkReply answer = visit(header.nlmsg_type, payload);
            if (answer != NetlinkReply::kIncomplete) {
                return answer;
            }
        }
        offset += std::min(static_cast<size_t>(NLMSG_ALIGN(header.nlmsg_len)), span.size - offset);
    }
    // The bytes ended on a message boundary with no end seen: the caller has to receive more. An
    // empty span ends here too.
    return NetlinkReply::kIncomplete;
}

// The generic netlink header with the expected command, and what follows it.
bool GenericPayload(Span payload, uint8_t command, Span& attributes) {
    // The size is tested first, so the header is read only when it is all there.
    if (payload.size < GENL_HDRLEN || Read<genlmsghdr>(payload.data).cmd != command) {
        return false;
    }
    attributes = {payload.data + GENL_HDRLEN, payload.size - GENL_HDRLEN};
    return true;
}

// The most wg's text can hold: 19 digits.
constexpr uint64_t kLargestCounter = 9999999999999999999ULL;
constexpr int64_t kLatestPossibleHandshake = 253402300799;

// What has been read of the first peer during one parse. The flags tell a figure that is missing
// from one that is zero, and make a repeated one a refusal.
struct FirstPeer {
    bool taken = false;
    bool handshake = false, received = false, sent = false;
    PeerStatistics figures;

    // An attribute of the first peer; each figure once, of its exact size.
    bool Take(uint16_t type, Span value) {
        if (type == WGPEER_A_LAST_HANDSHAKE_TIME) {
            // The time is two 64-bit values, 16 bytes in all: seconds, then nanoseconds. Only the
            // seconds are read.
            if (handshake || value.size != 2 * sizeof(int64_t)) {
                return false;
            }
            handshake = true;
            figures.latestHandshake = Read<int64_t>(value.data);
            return figures.latestHandshake >= 0 &&
                   figures.latestHandshake <= kLatestPossibleHandshake;
        }
        if (type == WGPEER_A_RX_BYTES || type == WGPEER_A_TX_BYTES) {
            bool& seen = type == WGPEER_A_RX_BYTES ? received : sent;
            if (seen || value.size != sizeof(uint64_t)) {
                return false;
            }
            seen = true;
            uint64_t& counter = type == WGPEER_A_RX_BYTES ? figures.received : figures.sent;
            counter = Read<uint64_t>(value.data);
            return counter <= kLargestCounter;
        }
        // Attributes that carry none of the three figures are passed over, not refused.
        return true;
    }

    // The device's list of peers; the first of all the messages is the one.
    // Later messages may carry it again with only its allowed IPs.
    bool TakeList(Span peers) {
        return WalkAttributes(peers, [this](uint16_t, Span peer) {
            // Noted before `taken` changes, so the inner walk knows which peer it is in. With two
            // peers, the first gives its figures; the second is still walked, so a malformed one
            // refuses the dump, but its values are ignored.
            const bool first = !taken;
            taken = true;
            return WalkAttributes(peer, [this, first](uint16_t type, Span value) {
                return !first || Take(type, value);
            });
        });
    }
};

}  // namespace

// The answer is a single message, not a dump, so an NLMSG_DONE before the family number is a
// refusal. `family` may have been written even when the result is kRefused; use it only after
// kRead.
NetlinkReply ParseFamilyReply(const uint8_t* data, size_t size, uint32_t seq, uint16_t& family) {
    return WalkMessages(
        {data, size}, seq, NetlinkReply::kRefused, [&](uint16_t type, Span payload) {
            Span attributes{};
            bool found = false;
            // The order matters: GenericPayload fills `attributes`, which the walk after it reads.
            if (type != GENL_ID_CTRL || !GenericPayload(payload, CTRL_CMD_NEWFAMILY, attributes) ||
                !WalkAttributes(attributes, [&](uint16_t attribute, Span value) {
                    if (attribute == CTRL_ATTR_FAMILY_ID && value.size == sizeof(uint16_t)) {
                        family = Read<uint16_t>(value.data);
                        found = true;
                    }
                    return true;
                })) {
                return NetlinkReply::kRefused;
            }
            return found ? NetlinkReply::kRead : NetlinkReply::kRefused;
        });
}

NetlinkReply ParseDeviceDump(const uint8_t* data, size_t size, uint16_t family, uint32_t seq,
                             PeerStatistics& statistics) {
    // Made anew on each call, because the buffer is parsed again from its first byte after every
    // read. Figures kept from an earlier call would be refused as repeated.
    FirstPeer peer;
    const NetlinkReply answer =
        WalkMessages({data, size}, seq, NetlinkReply::kRead, [&](uint16_t type, Span payload) {
            Span attributes{};
            const bool read = type == family &&
                              GenericPayload(payload, WG_CMD_GET_DEVICE, attributes) &&
                              WalkAttributes(attributes, [&](uint16_t attribute, Span value) {
                                  return attribute != WGDEVICE_A_PEERS || peer.TakeList(value);
                              });
            // A good message never ends the dump by itself: only NLMSG_DONE gives kRead, so a peer
            // list cut between messages is not taken for the whole.
            return read ? NetlinkReply::kIncomplete : NetlinkReply::kRefused;
        });
    if (answer != NetlinkReply::kRead) {
        return answer;
    }
    // All three figures are required, and a device without a peer is refused; `statistics` is left
    // as it was in either case.
    if (!peer.taken || !peer.handshake || !peer.received || !peer.sent) {
        return NetlinkReply::kRefused;
    }
    statistics = peer.figures;
    return NetlinkReply::kRead;
}

namespace {

using Clock = std::chrono::steady_clock;

// For each answer, however many messages it takes.
constexpr std::chrono::milliseconds kReadDeadline(1000);
// A dump of one peer fits in one message; the room left for more is for its
// allowed IPs.
constexpr size_t kMaxDump = 256 * 1024;

// Adds the text with its terminating zero. The header holds the length without padding, while the
// message grows to the aligned one: "wireguard" takes 10 bytes, nla_len is 14, and 16 bytes are
// added, the last two zero.
void AppendAttribute(std::vector<uint8_t>& message, uint16_t type, const char* text) {
    const size_t size = std::strlen(text) + 1;
    nlattr header{};
    header.nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
    header.nla_type = type;
    const size_t at = message.size();
    message.resize(at + NLA_ALIGN(header.nla_len), 0);
    std::memcpy(message.data() + at, &header, sizeof(header));
    std::memcpy(message.data() + at + NLA_HDRLEN, text, size);
}

std::vector<uint8_t> Request(uint16_t type, uint16_t flags, uint32_t seq, uint8_t command,
                             uint8_t version, uint16_t attribute, const char* text) {
    std::vector<uint8_t> message(NLMSG_HDRLEN + GENL_HDRLEN, 0);
    genlmsghdr generic{};
    generic.cmd = command;
    generic.version = version;
    std::memcpy(message.data() + NLMSG_HDRLEN, &generic, sizeof(generic));
    AppendAttribute(message, attribute, text);
    // Filled in last, since nlmsg_len covers the attribute as well: 16 + 4 bytes of headers and
    // the 16 of "wireguard" make 36.
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(message.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = seq;
    std::memcpy(message.data(), &header, sizeof(header));
    return message;
}

// The messages the kernel sends: they may hold the device's private key, so
// they are wiped before the memory goes back.
struct WipedBuffer {
    std::unique_ptr<uint8_t[]> data{new uint8_t[kMaxDump]};
    size_t used = 0;
    ~WipedBuffer() { WipeBytes(data.get(), kMaxDump); }
};

// Owns its descriptor; a copy would close it twice, so it is passed by reference. The socket does
// not block, which leaves all waiting to poll and its deadline.
struct Socket {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_GENERIC);
    ~Socket() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Sends the request to the kernel and reads its answer, one message after
// the other, until `parse` takes or refuses what came.
template <typename Parse>
bool Exchange(const Socket& socket, const std::vector<uint8_t>& request, Parse parse) {
    // nl_pid stays 0, which is the kernel's address.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(socket.fd, request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    // Set once for the whole answer, so many small messages or interrupted waits cannot stretch
    // it.
    const Clock::time_point endAt = Clock::now() + kReadDeadline;
    WipedBuffer buffer;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(endAt - Clock::now()).count();
        pollfd readable{socket.fd, POLLIN, 0};
        // With less than a millisecond left, `left` rounds down to 0, and that counts as a timeout
        // without another poll.
        const int ready = left > 0 ? poll(&readable, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        sockaddr_nl from{};
        // Each read goes behind the bytes already held. Once the buffer is full the room is 0, and
        // the read that follows ends the exchange as failed.
        iovec room{buffer.data.get() + buffer.used, kMaxDump - buffer.used};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &room;
        message.msg_iovlen = 1;
        const ssize_t got = recvmsg(socket.fd, &message, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // Only the kernel's messages, whole.
        if (got <= 0 || (message.msg_flags & MSG_TRUNC) || from.nl_pid != 0) {
            return false;
        }
        buffer.used += static_cast<size_t>(got);
        const NetlinkReply answer = parse(buffer.data.get(), buffer.used);
        if (answer != NetlinkReply::kIncomplete) {
            return answer == NetlinkReply::kRead;
        }
    }
}

}  // namespace

bool ReadNetlinkStatistics(const std::string& interfaceName, PeerStatistics& statistics) {
    Socket socket;
    if (socket.fd < 0) {
        return false;
    }
    // Any starting number will do, so the clock's low 32 bits serve; the answers only have to
    // carry the same one.
    uint32_t seq = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
    uint16_t family = 0;
    // The kernel assigns the family number at run time, so it has to be asked for by name before
    // the device can be.
    if (!Exchange(socket,
                  Request(GENL_ID_CTRL, NLM_F_REQUEST, seq, CTRL_CMD_GETFAMILY, 1,
                          CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME),
                  [&](const uint8_t* data, size_t size) {
                      return ParseFamilyReply(data, size, seq, family);
                  })) {
        return false;
    }
    // A new number for the second request: a late message of the first answer is then refused, not
    // read as part of the dump.
    ++seq;
    return Exchange(socket,
                    Request(family, NLM_F_REQUEST | NLM_F_DUMP, seq, WG_CMD_GET_DEVICE,
                            WG_GENL_VERSION, WGDEVICE_A_IFNAME, interfaceName.c_str()),
                    [&](const uint8_t* data, size_t size) {
                        return ParseDeviceDump(data, size, family, seq, statistics);
                    });
}
