// Reads the statistics of a userspace WireGuard (wireguard-go) from its reply
// to "get=1" on the interface's control socket: "key=value" lines, the
// device's first, then each peer's from its "public_key" on, the last line
// "errno=N", then an empty line.
#pragma once

#include "tunnel_health.h"

#include <cstddef>

// What the client sends: one "get" operation, ended by an empty line.
constexpr char kUapiGetRequest[] = "get=1\n\n";

// The length of the reply up to and including the empty line that ends it;
// 0 while `data` holds none yet. `from` is where the caller has looked
// before (0 the first time), so that a reply read piece by piece is not
// scanned again from its start.
size_t UapiReplyLength(const char* data, size_t size, size_t from = 0);

// Takes the first peer's latest handshake (last_handshake_time_sec), rx_bytes
// and tx_bytes from a whole reply (`size` as UapiReplyLength gave it). False
// when the reply does not end as it should, its errno is not 0, it holds no
// peer, the peer lacks a figure or has one twice, a figure is not a decimal
// number of at most 19 digits, or the handshake lies past the year 9999: the
// same refusals as for wg's output. The device's private key is in the reply;
// nothing of it is copied.
bool ParseUapiReply(const char* data, size_t size, PeerStatistics& statistics);

// Overwrites `size` bytes with zeros, in a way no optimisation drops: the
// buffer that held a reply held the private key.
void WipeBytes(void* data, size_t size);
