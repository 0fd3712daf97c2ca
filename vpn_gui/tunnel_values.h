// The tunnel values of a reply, checked before anything is written: WireGuard
// refuses a bad one only when the service starts, long after the click.
#pragma once

#include "local_networks.h"

#include <string>
#include <vector>

// A WireGuard key: 44 characters of base64 for exactly 32 bytes.
bool IsWireGuardKey(const std::string& text);
// A dotted IPv4 address, optionally with a prefix length ("10.7.0.2/32").
bool IsIPv4Address(const std::string& text, bool prefixAllowed);
// What an Endpoint line may name before its port: an IPv4 address or a host
// name of letters, digits, hyphens and dots.
bool IsEndpointHost(const std::string& text);

// Why the tunnel's address `clientIp` (a dotted address, optionally with a
// prefix length) would take over a network this computer is on or needs, in
// words for the log; empty when it may be used. Refused: 0/8, 127/8,
// 169.254/16, 224/3, a prefix shorter than /8, and a network that overlaps
// one of `networks` other than those of the tunnel's own interface
// `tunnelInterface` (Linux answers ARP for every address it holds, on every
// interface; and the LAN's routes would win over the tunnel's).
std::string RefusedClientAddress(const std::string& clientIp,
                                 const std::vector<LocalNetwork>& networks,
                                 const std::string& tunnelInterface);
// Why the server's address cannot be a tunnel's far end (0/8, 127/8, 224/3);
// empty when it can, and for a host name.
std::string RefusedServerAddress(const std::string& serverIp);
