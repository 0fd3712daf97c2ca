// Fuzzes the reading of the kernel's netlink answers about a WireGuard
// device: the controller's family id and the device's dump, whatever bytes
// the socket gives. Aborts when a property breaks.
#include "wireguard_netlink_linux.h"
#include "../tests/wg_netlink_messages.h"
#include "fuzz_checks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>

namespace {

using fuzz_check::kYear9999;
using fuzz_check::Require;
using fuzz_check::Take;

// The same family id and sequence number go into the built messages and into the reads, so a built
// dump counts as the answer to the request being read.
constexpr uint16_t kFamily = 0x1d;
constexpr uint32_t kSeq = 77;

using wg_netlink_messages::Attribute;
using wg_netlink_messages::Bytes;
using wg_netlink_messages::Generic;
using wg_netlink_messages::Join;
using wg_netlink_messages::Message;
using wg_netlink_messages::Value;

// One device message: a filler private key, then the nest of peers. With no peers the nest is
// empty but still there.
Bytes Device(const Bytes& peers) {
    return Message(
        kFamily, kSeq,
        Generic(WG_CMD_GET_DEVICE, Join({Attribute(WGDEVICE_A_PRIVATE_KEY, Bytes(32, 0x5a)),
                                         Attribute(WGDEVICE_A_PEERS | NLA_F_NESTED, peers)})));
}

// Compares at each offset, aligned or not. Adding the value's size to i, rather than taking it
// from size, keeps the unsigned bound from wrapping on short input: 3 bytes searched for a value
// of 8 give false at once.
bool Holds(const uint8_t* data, size_t size, const Bytes& value) {
    for (size_t i = 0; i + value.size() <= size; ++i) {
        if (std::memcmp(data + i, value.data(), value.size()) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PeerStatistics statistics;
    if (ParseDeviceDump(data, size, kFamily, kSeq, statistics) == NetlinkReply::kRead) {
        Require(statistics.latestHandshake >= 0 && statistics.latestHandshake <= kYear9999,
                "a handshake time out of range is taken");
        Require(statistics.received <= 9999999999999999999ULL &&
                    statistics.sent <= 9999999999999999999ULL,
                "a counter wg could not print is taken");
        Require(Holds(data, size, Value(statistics.latestHandshake)) &&
                    Holds(data, size, Value(statistics.received)) &&
                    Holds(data, size, Value(statistics.sent)),
                "a figure the dump does not hold");
    }
    uint16_t family = 0;
    if (ParseFamilyReply(data, size, kSeq, family) == NetlinkReply::kRead) {
        Require(Holds(data, size, Value(family)), "a family id the answer does not hold");
    }

    // A dump the kernel could send, its first peer with figures of its own,
    // reads back as them however the peers are spread over the messages.
    const uint8_t* rest = data;
    size_t left = size;
    const int64_t handshake = static_cast<int64_t>(Take(rest, left) % (kYear9999 + 1));
    const uint64_t received = Take(rest, left) % 10000000000000000000ULL;
    const uint64_t sent = Take(rest, left) % 10000000000000000000ULL;
    // Bit 0 puts a device message without peers in front, and the next two bits give 0 to 3
    // messages that continue the first peer: a shape of 7 gives one of the former and three of the
    // latter. The low byte also fills the peer's key.
    const uint64_t shape = Take(rest, left);
    const Bytes key = Attribute(WGPEER_A_PUBLIC_KEY, Bytes(32, static_cast<uint8_t>(shape)));
    const Bytes first = Attribute(
        NLA_F_NESTED,
        Join({key, Attribute(WGPEER_A_LAST_HANDSHAKE_TIME, Join({Value(handshake), Value(shape)})),
              Attribute(WGPEER_A_RX_BYTES, Value(received)),
              Attribute(WGPEER_A_TX_BYTES, Value(sent))}));
    // Continues the peer under the same key with allowed addresses only, as the kernel does when a
    // peer's list does not fit one message. It has no handshake or counters, so the figures read
    // from the first message must survive it.
    const Bytes moreIps = Attribute(
        NLA_F_NESTED, Join({key, Attribute(WGPEER_A_ALLOWEDIPS | NLA_F_NESTED, Bytes(8, 0))}));
    Bytes dump = (shape & 1) ? Device({}) : Bytes{};
    dump = Join({dump, Device(first)});
    for (uint64_t i = 0; i < (shape >> 1) % 4; ++i) {
        dump = Join({dump, Device(moreIps)});
    }
    dump = Join({dump, Message(NLMSG_DONE, kSeq, Value(int{0}))});
    PeerStatistics read;
    // Leaves off the closing NLMSG_DONE message, a 16-byte header and a 4-byte int. What remains
    // is whole device messages, which must still be told apart from a finished dump.
    Require(ParseDeviceDump(dump.data(), dump.size() - NLMSG_HDRLEN - sizeof(int), kFamily, kSeq,
                            read) == NetlinkReply::kIncomplete,
            "a dump without its end is taken or refused");
    Require(ParseDeviceDump(dump.data(), dump.size(), kFamily, kSeq, read) == NetlinkReply::kRead,
            "a well-formed dump is refused");
    Require(read.latestHandshake == handshake && read.received == received && read.sent == sent,
            "a well-formed dump reads as other figures");
    return 0;
}
