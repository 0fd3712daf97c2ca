// Linux: the statistics of a kernel WireGuard interface over generic
// netlink, the way wg asks for them: the "wireguard" family's id from the
// controller, then a dump of the device. The parsing of what the kernel
// sends is apart from the socket, so it can be fuzzed.
#pragma once

#include "tunnel_health.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum class NetlinkReply {
    kIncomplete,  // well-formed so far; the answer is still to come
    kRead,
    kRefused,
};

// The family id in the controller's answer to CTRL_CMD_GETFAMILY sent with
// sequence number `seq`. Refused on an error message (ENOENT: no WireGuard
// in this kernel) or anything malformed.
NetlinkReply ParseFamilyReply(const uint8_t* data, size_t size, uint32_t seq, uint16_t& family);

// The first peer's latest handshake, received and sent bytes from the
// messages of a WG_CMD_GET_DEVICE dump (`family`, `seq`), all those read so
// far one after the other. kRead once NLMSG_DONE ends it well. Refused on an
// error, a malformed message or attribute, a dump without a peer or whose
// first peer lacks a figure, a handshake before the epoch or past the year
// 9999, or a counter of more than 19 digits (as for wg's output).
NetlinkReply ParseDeviceDump(const uint8_t* data, size_t size, uint16_t family, uint32_t seq,
                             PeerStatistics& statistics);

// Asks the kernel for the interface's statistics; every read waits 1 s at
// most. False when the kernel has no WireGuard, no such interface, or its
// answer is refused.
bool ReadNetlinkStatistics(const std::string& interfaceName, PeerStatistics& statistics);
