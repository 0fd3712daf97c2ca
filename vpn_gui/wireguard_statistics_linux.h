// Linux: the tunnel's peer statistics read by the service itself, instead of
// running wg twice for every question.
#pragma once

#include "failure.h"
#include "tunnel_health.h"

#include <string>
#include <sys/types.h>

// A userspace WireGuard (wireguard-go, which wg-quick falls back to) answers
// on socketDirectory/INTERFACE.sock: when that path is there, it must be a
// socket, not a link, owned by `expectedOwner` (root; tests pass their own
// uid), and the program serving it must run as that owner too; the reply
// must come within 1 s and 64 KiB. When no such path exists, the kernel is
// asked over generic netlink. `interfaceName` is 1 to 15 of
// [A-Za-z0-9_=+.-]. Failures carry no cause, like those of wg's output.
Outcome ReadWireGuardStatistics(const std::string& socketDirectory,
                                const std::string& interfaceName, PeerStatistics& statistics,
                                uid_t expectedOwner = 0);
