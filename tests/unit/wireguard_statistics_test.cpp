// The service's own reading of WireGuard's statistics: the userspace
// program's reply, the kernel's netlink dump, the reader's checks of the
// socket it talks to, and the real wireguard-go.
#include "platform.h"
#include "wireguard_netlink_linux.h"
#include "wireguard_statistics_linux.h"
#include "wireguard_uapi.h"

#include "../wg_netlink_messages.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using test_support::TempDir;

// A reply is built from kDevice, kPeer, Figures() and kEnd in that order, so a case can drop,
// repeat or alter one piece and leave the others valid.
const std::string kDevice =
    "private_key=e84a434e8025528aa827bf948ab185d24c759e875b0d99ac2c4321db3df85971\n"
    "listen_port=12912\n";
const std::string kPeer =
    "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
    "preshared_key=0000000000000000000000000000000000000000000000000000000000000000\n"
    "protocol_version=1\nendpoint=127.0.0.1:51820\n";
// Ends the last peer's lines, then gives the status and the empty line that closes the reply. A
// case that needs another status leaves kEnd out and writes its own, as "errno not 0" does.
const std::string kEnd = "persistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\nerrno=0\n\n";

// The figures are taken as text so that cases can pass what is no number, such as "0x10", "-1" or
// nothing. In the text the sent count comes before the received one, the reverse of the
// parameters.
std::string Figures(const std::string& handshake, const std::string& rx, const std::string& tx) {
    return "last_handshake_time_sec=" + handshake +
           "\nlast_handshake_time_nsec=90\ntx_bytes=" + tx + "\nrx_bytes=" + rx + "\n";
}

// `expected` counts only where `read` is true; refused cases leave it empty.
struct UapiCase {
    const char* name;
    std::string reply;
    bool read;
    PeerStatistics expected;
};

TEST(UapiReplyTest, TakesTheFirstPeersFiguresOrRefuses) {
    const std::string good = kDevice + kPeer + Figures("1700000000", "4096", "2048") + kEnd;
    // The edges come in pairs. 253402300799 is the last second of the year 9999 in UTC and is
    // read; one more is refused. 9999999999999999999 is beyond a signed 64-bit number but fits an
    // unsigned one and is read; 10000000000000000000 would fit as well, so it is its 20 digits
    // that get it refused, not an overflow.
    const UapiCase cases[] = {
        {"good", good, true, {1700000000, 4096, 2048}},
        {"never a handshake", kDevice + kPeer + Figures("0", "0", "148") + kEnd, true, {0, 0, 148}},
        {"two peers: the first",
         kDevice + kPeer + Figures("5", "6", "7") + kPeer + Figures("8", "9", "10") + kEnd,
         true,
         {5, 6, 7}},
        {"19 digits",
         kDevice + kPeer + Figures("253402300799", "9999999999999999999", "1") + kEnd,
         true,
         {253402300799, 9999999999999999999ULL, 1}},
        {"errno not 0", kDevice + kPeer + Figures("1", "2", "3") + "errno=22\n\n", false, {}},
        {"errno alone", "errno=1\n\n", false, {}},
        {"no peer", kDevice + kEnd, false, {}},
        {"no errno", kDevice + kPeer + Figures("1", "2", "3") + "\n", false, {}},
        {"a line after errno",
         kDevice + kPeer + Figures("1", "2", "3") + "errno=0\nrx_bytes=1\n\n",
         false,
         {}},
        {"20 digits",
         kDevice + kPeer + Figures("1", "10000000000000000000", "3") + kEnd,
         false,
         {}},
        {"past 9999", kDevice + kPeer + Figures("253402300800", "2", "3") + kEnd, false, {}},
        {"not decimal", kDevice + kPeer + Figures("1", "0x10", "3") + kEnd, false, {}},
        {"negative", kDevice + kPeer + Figures("-1", "2", "3") + kEnd, false, {}},
        {"empty figure", kDevice + kPeer + Figures("1", "", "3") + kEnd, false, {}},
        {"figure twice",
         kDevice + kPeer + Figures("1", "2", "3") + "rx_bytes=2\n" + kEnd,
         false,
         {}},
        {"figure missing", kDevice + kPeer + "rx_bytes=2\ntx_bytes=3\n" + kEnd, false, {}},
        {"line without =", kDevice + kPeer + Figures("1", "2", "3") + "junk\n" + kEnd, false, {}},
        {"truncated", good.substr(0, good.size() / 2), false, {}},
        {"no empty line at the end", good.substr(0, good.size() - 1), false, {}},
        {"CRLF",
         kDevice + kPeer + "last_handshake_time_sec=1\r\nrx_bytes=2\r\ntx_bytes=3\r\n" + kEnd,
         false,
         {}},
        {"empty", "", false, {}},
    };
    for (const UapiCase& c : cases) {
        // No readable case expects a handshake of -1 or a received count of 1, so a parser that
        // reports success without writing those figures fails the comparison below.
        PeerStatistics statistics{-1, 1, 1};
        // Parsing takes two steps: find where the reply ends, then parse only that much. A length
        // of 0 means no empty line was found, which is how the truncated and the empty replies are
        // refused before the parser sees them.
        const size_t length = UapiReplyLength(c.reply.data(), c.reply.size());
        const bool read = length != 0 && ParseUapiReply(c.reply.data(), length, statistics);
        EXPECT_EQ(read, c.read) << c.name;
        // The figures are compared only if the read succeeded too, so a wrong refusal is reported
        // once.
        if (c.read && read) {
            EXPECT_EQ(statistics.latestHandshake, c.expected.latestHandshake) << c.name;
            EXPECT_EQ(statistics.received, c.expected.received) << c.name;
            EXPECT_EQ(statistics.sent, c.expected.sent) << c.name;
        }
    }
}

TEST(UapiReplyTest, TheReplyEndsAtTheFirstEmptyLineWhereverTheReadsSplitIt) {
    // The text "errno=0" takes bytes 0 to 6 and the two newlines are bytes 7 and 8, so the reply
    // is 9 bytes long and "more" is no part of it.
    const std::string reply = "errno=0\n\nmore";
    // `from` is where the search resumes. At 8 the first newline already lies behind it, so the
    // search has to look one byte back or it would miss an end split between two reads.
    for (size_t from = 0; from <= 8; ++from) {
        EXPECT_EQ(UapiReplyLength(reply.data(), reply.size(), from), 9u) << from;
    }
    // Eight bytes stop after the first newline, so there is no end yet and the answer is 0.
    EXPECT_EQ(UapiReplyLength(reply.data(), 8), 0u);
}

// Netlink messages as the kernel lays them out.
using wg_netlink_messages::Attribute;
using wg_netlink_messages::Bytes;
using wg_netlink_messages::Generic;
using wg_netlink_messages::Join;
using wg_netlink_messages::Message;
using wg_netlink_messages::Value;

// Two 64-bit values, seconds and then nanoseconds, 16 bytes in all. The "short handshake time"
// case passes the seconds alone, 8 bytes, and must be refused.
Bytes Timespec(int64_t seconds) {
    return Join({Value(seconds), Value(int64_t{123})});
}
// The handshake comes in as raw bytes, not as a number, so that a case can give it the wrong size.
Bytes Peer(const Bytes& handshake, uint64_t rx, uint64_t tx) {
    return Attribute(NLA_F_NESTED, Join({Attribute(WGPEER_A_PUBLIC_KEY, Bytes(32, 0xab)),
                                         Attribute(WGPEER_A_LAST_HANDSHAKE_TIME, handshake),
                                         Attribute(WGPEER_A_RX_BYTES, Value(rx)),
                                         Attribute(WGPEER_A_TX_BYTES, Value(tx))}));
}

// The kernel hands out generic netlink family numbers at run time, so the parser is told which one
// to expect. Any value serves here as long as the messages and the parser's arguments agree.
constexpr uint16_t kFamily = 0x1d;
constexpr uint32_t kSeq = 77;

// The defaults are what the parser is told to expect; the cases for another family or sequence
// change one of them and keep the rest good. The name and private key stand before the peers, so
// the parser has to step over attributes it does not need.
Bytes Device(const Bytes& peers, uint16_t family = kFamily, uint32_t seq = kSeq) {
    return Message(
        family, seq,
        Generic(WG_CMD_GET_DEVICE, Join({Attribute(WGDEVICE_A_IFNAME, {'t', 'c', '0', 0}),
                                         Attribute(WGDEVICE_A_PRIVATE_KEY, Bytes(32, 0x5a)),
                                         Attribute(WGDEVICE_A_PEERS | NLA_F_NESTED, peers)})));
}
// The end of a dump carries a status: 0 for success, a negative errno otherwise. With -19 the dump
// is refused although a good peer came before it.
Bytes Done(int error) {
    return Message(NLMSG_DONE, kSeq, Value(error));
}

struct DumpCase {
    const char* name;
    Bytes dump;
    NetlinkReply reply;
    PeerStatistics expected;
};

TEST(NetlinkDumpTest, TakesTheFirstPeersFiguresOrRefuses) {
    const Bytes first = Peer(Timespec(1700000000), 4096, 2048);
    const Bytes second = Peer(Timespec(5), 6, 7);
    const Bytes one = Join({Device(first), Done(0)});
    // A peer entry with a key and allowed IPs but no figures, the form in which the kernel
    // continues a peer whose allowed IPs did not fit in one message. After the first peer's
    // figures it is passed over; as the very first entry it gets the dump refused, even with a
    // complete peer behind it.
    const Bytes onlyIps =
        Attribute(NLA_F_NESTED, Join({Attribute(WGPEER_A_PUBLIC_KEY, Bytes(32, 0xab)),
                                      Attribute(WGPEER_A_ALLOWEDIPS | NLA_F_NESTED, Bytes(8, 0))}));
    // Only whole messages with no end among them count as incomplete. Bytes that stop inside a
    // message are refused: 40 bytes break off within the device's attributes, and 10 do not even
    // fill the 16-byte netlink header. The limits on time and counters are the same as for the
    // text reply.
    const DumpCase cases[] = {
        {"one peer", one, NetlinkReply::kRead, {1700000000, 4096, 2048}},
        {"two peers: the first",
         Join({Device(Join({first, second})), Done(0)}),
         NetlinkReply::kRead,
         {1700000000, 4096, 2048}},
        {"peers over messages",
         Join({Device({}), Device(first), Device(onlyIps), Device(second), Done(0)}),
         NetlinkReply::kRead,
         {1700000000, 4096, 2048}},
        {"the end still to come", Device(first), NetlinkReply::kIncomplete, {}},
        {"no peer", Join({Device({}), Done(0)}), NetlinkReply::kRefused, {}},
        {"the first peer without figures",
         Join({Device(Join({onlyIps, first})), Done(0)}),
         NetlinkReply::kRefused,
         {}},
        {"an error at the end", Join({Device(first), Done(-19)}), NetlinkReply::kRefused, {}},
        {"an error message", Message(NLMSG_ERROR, kSeq, Value(-2)), NetlinkReply::kRefused, {}},
        {"another sequence",
         Join({Device(first, kFamily, kSeq + 1), Done(0)}),
         NetlinkReply::kRefused,
         {}},
        {"another family", Join({Device(first, kFamily + 1), Done(0)}), NetlinkReply::kRefused, {}},
        {"before the epoch",
         Join({Device(Peer(Timespec(-1), 1, 1)), Done(0)}),
         NetlinkReply::kRefused,
         {}},
        {"past 9999",
         Join({Device(Peer(Timespec(253402300800), 1, 1)), Done(0)}),
         NetlinkReply::kRefused,
         {}},
        {"a counter of 20 digits",
         Join({Device(Peer(Timespec(1), 10000000000000000000ULL, 1)), Done(0)}),
         NetlinkReply::kRefused,
         {}},
        {"a short handshake time",
         Join({Device(Peer(Value(int64_t{1}), 1, 1)), Done(0)}),
         NetlinkReply::kRefused,
         {}},
        {"a message cut short", Bytes(one.begin(), one.begin() + 40), NetlinkReply::kRefused, {}},
        {"a header cut short", Bytes(one.begin(), one.begin() + 10), NetlinkReply::kRefused, {}},
    };
    for (const DumpCase& c : cases) {
        // As in the text reply's test, -1 is a handshake no case expects, so a figure left
        // unwritten shows.
        PeerStatistics statistics{-1, 1, 1};
        EXPECT_EQ(ParseDeviceDump(c.dump.data(), c.dump.size(), kFamily, kSeq, statistics), c.reply)
            << c.name;
        if (c.reply == NetlinkReply::kRead) {
            EXPECT_EQ(statistics.latestHandshake, c.expected.latestHandshake) << c.name;
            EXPECT_EQ(statistics.received, c.expected.received) << c.name;
            EXPECT_EQ(statistics.sent, c.expected.sent) << c.name;
        }
    }
}

TEST(NetlinkFamilyTest, ReadsTheIdOrRefuses) {
    const Bytes good = Message(
        GENL_ID_CTRL, kSeq,
        Generic(CTRL_CMD_NEWFAMILY, Join({Attribute(CTRL_ATTR_FAMILY_NAME, {'w', 'g', 0}),
                                          Attribute(CTRL_ATTR_FAMILY_ID, Value(uint16_t{0x1d}))})));
    uint16_t family = 0;
    EXPECT_EQ(ParseFamilyReply(good.data(), good.size(), kSeq, family), NetlinkReply::kRead);
    EXPECT_EQ(family, 0x1d);
    const Bytes noId =
        Message(GENL_ID_CTRL, kSeq,
                Generic(CTRL_CMD_NEWFAMILY, Attribute(CTRL_ATTR_FAMILY_NAME, {'w', 'g', 0})));
    const Bytes absent = Message(NLMSG_ERROR, kSeq, Value(-2));
    // In turn: a reply without the id, an error in place of a reply, and the good reply short of
    // its last two bytes.
    for (const Bytes& refused : {noId, absent, Bytes(good.begin(), good.end() - 2)}) {
        EXPECT_EQ(ParseFamilyReply(refused.data(), refused.size(), kSeq, family),
                  NetlinkReply::kRefused);
    }
    // The good reply once more, but to a request with another sequence number: it is the number
    // that gets it refused.
    EXPECT_EQ(ParseFamilyReply(good.data(), good.size(), kSeq + 1, family), NetlinkReply::kRefused);
}

// A control socket this test serves itself, the way the program would or
// the way a faulty one might.
enum class Serve { kReply, kSilent, kFlood };

// One thread serves the clients one after another. Its polls go through Wait(), which also watches
// the stop pipe, so the destructor can end it while it waits for a client, stays silent or floods
// one.
class ServedSocket {
public:
    ServedSocket(const std::string& path, Serve how, std::string reply = "")
        : how_(how), reply_(std::move(reply)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy leaves its last byte alone, so the path stays
        // null-terminated. A path longer than that would be cut short.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
            << path;
        // Listening starts before the constructor returns, so a test can connect at once: the
        // connection queues until the thread accepts it.
        EXPECT_EQ(listen(listening_, 4), 0);
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        // Started last, because Run() uses the listening socket and the stop pipe from its first
        // step.
        thread_ = std::thread([this] { Run(); });
    }
    ~ServedSocket() {
        // The byte is never read, so the pipe stays readable and every later Wait() returns false.
        // That ends Talk() and then Run(), however deep the thread was. The descriptors are closed
        // only after the join, as the thread polls them until then.
        EXPECT_EQ(write(stop_[1], "x", 1), 1);
        thread_.join();
        close(listening_);
        close(stop_[0]);
        close(stop_[1]);
    }
    ServedSocket(const ServedSocket&) = delete;
    ServedSocket& operator=(const ServedSocket&) = delete;

    // What the last client asked.
    std::string request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

private:
    // Until `fd` is ready for `events`; false once the test stops us.
    bool Wait(int fd, short events) {
        pollfd fds[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
        // The stop wins even when `fd` is ready too. A hang-up or an error on `fd` also counts as
        // ready; the caller finds out from its own recv or send.
        return poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN);
    }
    void Run() {
        while (Wait(listening_, POLLIN)) {
            const int client = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                Talk(client);
                close(client);
            }
        }
    }
    void Talk(int client) {
        std::string asked;
        char buffer[256];
        // The request may arrive in pieces, so it is gathered until its empty line. A client that
        // hangs up or a stop ends the loop early, and whatever came is still recorded.
        while (how_ != Serve::kSilent && asked.find("\n\n") == std::string::npos &&
               Wait(client, POLLIN)) {
            const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                break;
            }
            asked.append(buffer, static_cast<size_t>(got));
        }
        {
            // Stored before any reply goes out, so a test that has read the reply is sure to find
            // the request in request().
            std::lock_guard<std::mutex> lock(mutex_);
            request_ = asked;
        }
        if (how_ == Serve::kSilent) {
            // Sleeps until the destructor's byte while the connection stays open. The client gets
            // neither data nor an end of file, so only its own deadline can free it.
            Wait(stop_[0], POLLIN);
            return;
        }
        // The reply in two pieces: its end comes apart from the rest.
        const std::string flood(4096, 'a');
        // A reply is sent once. A flood goes round until SendAll() fails, because the client hung
        // up or the test stops; with no newline in it, it never completes a reply.
        do {
            const std::string& text = how_ == Serve::kFlood ? flood : reply_;
            const size_t half = text.size() / 2;
            if (!SendAll(client, text.substr(0, half)) || !SendAll(client, text.substr(half))) {
                return;
            }
        } while (how_ == Serve::kFlood);
    }
    bool SendAll(int client, const std::string& text) {
        size_t sent = 0;
        while (sent < text.size() && Wait(client, POLLOUT)) {
            // send() may take only part of the text, so `sent` moves on by what it took.
            // MSG_NOSIGNAL turns a client that has hung up into an error here; the default SIGPIPE
            // would end the whole test program.
            const ssize_t put = send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) {
                return false;
            }
            sent += static_cast<size_t>(put);
        }
        return sent == text.size();
    }

    Serve how_;
    std::string reply_;
    int listening_ = -1;
    // The thread polls [0]; the destructor writes to [1].
    int stop_[2] = {-1, -1};
    // Guards request_, which the serving thread writes and the test's thread reads.
    std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

const std::string kGoodReply = kDevice + kPeer + Figures("1700000000", "4096", "2048") + kEnd;

struct TimedRead {
    bool ok;
    PeerStatistics statistics;
    std::chrono::milliseconds took;
};
// `owner` is the user that both the socket and the program behind it must belong to. The time is
// taken on the steady clock, so setting the system clock cannot upset the bounds the tests put on
// it.
TimedRead ReadTimed(const std::string& directory, const std::string& name, uid_t owner) {
    TimedRead result{false, {}, {}};
    const Clock::time_point start = Clock::now();
    result.ok =
        static_cast<bool>(ReadWireGuardStatistics(directory, name, result.statistics, owner));
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
}

TEST(WireGuardSocketTest, ReadsAServedReplyAndAsksWithGet) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ServedSocket served(dir.path() + "/tc0.sock", Serve::kReply, kGoodReply);
    const TimedRead read = ReadTimed(dir.path(), "tc0", geteuid());
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.statistics.latestHandshake, 1700000000);
    EXPECT_EQ(read.statistics.received, 4096u);
    EXPECT_EQ(read.statistics.sent, 2048u);
    EXPECT_EQ(served.request(), "get=1\n\n");
}

TEST(WireGuardSocketTest, ASilentProgramIsGivenUpAtTheDeadline) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ServedSocket served(dir.path() + "/tc0.sock", Serve::kSilent);
    const TimedRead read = ReadTimed(dir.path(), "tc0", geteuid());
    EXPECT_FALSE(read.ok);
    // The lower bound shows that the reader did wait and did not fail at once for some other
    // reason; the upper one leaves room for a slow machine.
    EXPECT_GE(read.took.count(), 900);
    EXPECT_LT(read.took.count(), 3000);
}

TEST(WireGuardSocketTest, AProgramThatSendsWithoutEndIsCutAtTheCap) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ServedSocket served(dir.path() + "/tc0.sock", Serve::kFlood);
    const TimedRead read = ReadTimed(dir.path(), "tc0", geteuid());
    EXPECT_FALSE(read.ok);
    // Refused by the cap, before the deadline would have.
    EXPECT_LT(read.took.count(), 1000);
}

// A good reply is served behind each of these; the reader must not take it.
TEST(WireGuardSocketTest, RefusesPathsAndNamesItMustNotTrust) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string sub = dir.path() + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ServedSocket real(dir.path() + "/real.sock", Serve::kReply, kGoodReply);
    // Outside `sub`, where "../tc0" would lead. The socket is live and its reply good, so a reader
    // that followed the name would succeed and fail the test.
    ServedSocket outside(dir.path() + "/tc0.sock", Serve::kReply, kGoodReply);
    ServedSocket longName(sub + "/abcdefghijklmnop.sock", Serve::kReply, kGoodReply);
    ServedSocket longest(sub + "/abcdefghijklmno.sock", Serve::kReply, kGoodReply);
    ASSERT_EQ(symlink((dir.path() + "/real.sock").c_str(), (sub + "/link.sock").c_str()), 0);
    test_support::WriteFile(sub + "/file.sock", kGoodReply, 0600);

    // The two reads that must succeed show that `sub` can be read from and that the link's target
    // answers. Fifteen bytes is the longest name Linux gives an interface; the 16-letter one below
    // has a live socket too and is still refused.
    EXPECT_TRUE(ReadTimed(sub, "abcdefghijklmno", geteuid()).ok) << "15 bytes are a name";
    EXPECT_TRUE(ReadTimed(dir.path(), "real", geteuid()).ok);
    for (const char* name : {"link", "file", "../tc0", "abcdefghijklmnop", "", "tc 0", "tc0/"}) {
        EXPECT_FALSE(ReadTimed(sub, name, geteuid()).ok) << name;
    }
}

TEST(WireGuardSocketTest, RefusesASocketOrAProgramOfAnotherOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand the socket to another user";
    }
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ServedSocket served(dir.path() + "/tc0.sock", Serve::kReply, kGoodReply);
    // This changes the owner of the socket file only; the process serving it stays root's. So the
    // two reads below test the two ownership checks apart.
    ASSERT_EQ(chown((dir.path() + "/tc0.sock").c_str(), 12345, 12345), 0);
    EXPECT_FALSE(ReadTimed(dir.path(), "tc0", 0).ok) << "the socket is another user's";
    // The path is the expected owner's, the program behind it (this test) is not.
    EXPECT_FALSE(ReadTimed(dir.path(), "tc0", 12345).ok) << "the program is root's";
}

TEST(WireGuardSocketTest, WithoutASocketTheKernelIsAskedAndThisOneHasNoWireGuard) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    if (access("/sys/module/wireguard", F_OK) == 0) {
        GTEST_SKIP() << "this kernel has WireGuard";
    }
    const TimedRead read = ReadTimed(dir.path(), "tc0", geteuid());
    EXPECT_FALSE(read.ok);
    // Asking the kernel must come to an end as well: a missing WireGuard is a prompt failure, not
    // something to wait for.
    EXPECT_LT(read.took.count(), 1500);
}

// wireguard-go in network and mount namespaces of its own: its socket is
// reached through /proc/PID/root, wg through nsenter.
class WireGuardGo {
public:
    explicit WireGuardGo(const std::string& name) {
        int in[2], out[2];
        // If a pipe fails, the members keep their -1. WaitReady() then polls a negative
        // descriptor, which poll ignores, and returns false at its deadline.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // The copies made by dup2 survive the exec, while the pipes' own descriptors close
            // with it. The script is left with just its standard input and output.
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            // unshare replaces itself with bash instead of forking, as no PID namespace is asked
            // for. So pid_ is the script's own process, and its /proc entry and namespaces are the
            // ones to look in.
            execl("/usr/bin/unshare", "unshare", "-mn", "/bin/bash", WIREGUARD_GO_SCRIPT,
                  name.c_str(), static_cast<char*>(nullptr));
            // Reached only when the exec fails. _exit skips the exit handlers and buffered output
            // that the child copied from the test program.
            _exit(127);
        }
        close(in[0]);
        // Without this the parent would hold a writing end itself, and WaitReady() would never see
        // the end of file when the script dies.
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~WireGuardGo() {
        // Closing the pipe gives the script an end of file on its standard input. It has to come
        // before the waitpid, which has no time limit and relies on the script ending by itself.
        if (input_ >= 0) {
            close(input_);
        }
        if (output_ >= 0) {
            close(output_);
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    WireGuardGo(const WireGuardGo&) = delete;
    WireGuardGo& operator=(const WireGuardGo&) = delete;

    // Until the script says "ready", or it ends, or the deadline passes.
    bool WaitReady(std::chrono::milliseconds deadline) {
        // Fixed once, so output that trickles in does not extend the wait. "ready" may also be
        // split between reads, which is why the text is gathered in `said`.
        const Clock::time_point endAt = Clock::now() + deadline;
        std::string said;
        while (said.find("ready\n") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(endAt - Clock::now());
            pollfd readable{output_, POLLIN, 0};
            char buffer[64];
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            const ssize_t got = read(output_, buffer, sizeof(buffer));
            if (got <= 0) {
                return false;
            }
            said.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    std::string socketDirectory() const {
        return "/proc/" + std::to_string(pid_) + "/root/run/wireguard";
    }
    // The peer's handshake, received and sent bytes from "wg show NAME dump".
    bool Dump(const std::string& name, PeerStatistics& statistics) const {
        std::string output;
        if (RunProgram(
                "/usr/bin/nsenter",
                {"-t", std::to_string(pid_), "-m", "-n", "/usr/bin/wg", "show", name, "dump"},
                &output, std::chrono::seconds(5)) != 0) {
            return false;
        }
        // The interface's line, then the peer's: key, preshared key, endpoint,
        // allowed IPs, handshake, received, sent, keep-alive.
        std::istringstream lines(output);
        std::string line;
        std::getline(lines, line);
        // Overwrites the interface's line with the peer's. Without a peer there is no second line,
        // and the extraction below fails and returns false.
        std::getline(lines, line);
        std::istringstream fields(line);
        std::string key, preshared, endpoint, ips;
        // Splitting at white space works because wg writes "(none)" for an unset field and
        // separates allowed IPs with commas. The first four fields are read only to get past them.
        return static_cast<bool>(fields >> key >> preshared >> endpoint >> ips >>
                                 statistics.latestHandshake >> statistics.received >>
                                 statistics.sent);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

bool operator==(const PeerStatistics& a, const PeerStatistics& b) {
    return a.latestHandshake == b.latestHandshake && a.received == b.received && a.sent == b.sent;
}

TEST(WireGuardGoTest, TheReaderSeesWhatWgShows) {
    if (geteuid() != 0 || access("/dev/net/tun", F_OK) != 0) {
        GTEST_SKIP() << "wireguard-go needs root and /dev/net/tun";
    }
    WireGuardGo program("tc0");
    ASSERT_TRUE(program.WaitReady(std::chrono::seconds(5)));
    // The counters move while we look: ours must match wg's when wg reads
    // the same before and after us. The first initiation (148 bytes) is sent
    // at once, the next after 5 s.
    const Clock::time_point endAt = Clock::now() + std::chrono::seconds(4);
    bool compared = false;
    // Each round brackets our reading between two of wg's. If those differ, a counter moved in
    // between and the round proves nothing, so it is tried again.
    while (!compared && Clock::now() < endAt) {
        PeerStatistics before, ours, after;
        ASSERT_TRUE(program.Dump("tc0", before));
        ASSERT_TRUE(ReadWireGuardStatistics(program.socketDirectory(), "tc0", ours));
        ASSERT_TRUE(program.Dump("tc0", after));
        // Requiring something sent keeps an untouched interface, where all figures are 0, from
        // passing as a match.
        if (before == after && before.sent > 0) {
            EXPECT_EQ(ours.latestHandshake, before.latestHandshake);
            EXPECT_EQ(ours.received, before.received);
            EXPECT_EQ(ours.sent, before.sent);
            // No handshake has been completed here, so only the sent count is above 0.
            EXPECT_EQ(ours.latestHandshake, 0);
            EXPECT_EQ(ours.received, 0u);
            compared = true;
        }
    }
    EXPECT_TRUE(compared) << "wg's figures never held still, or nothing was sent";
}

}  // namespace
