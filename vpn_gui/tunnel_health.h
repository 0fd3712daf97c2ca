// What the tunnel does, from its peer's latest handshake and transfer
// counters as WireGuard's "wg show" reports them, and the line the panel
// shows for it.
#pragma once

#include <cstdint>
#include <string>

struct PeerStatistics {
    int64_t latestHandshake = 0;  // seconds since the epoch; 0: never
    uint64_t received = 0;        // bytes
    uint64_t sent = 0;
};

// Reads the output of "wg show INTERFACE latest-handshakes" and of "wg show
// INTERFACE transfer": one line per peer, the public key and the values
// separated by tabs, each line ending in LF or CRLF. The client's tunnel has
// one peer; false when either
// output holds no well-formed line for it, or its handshake time lies past
// the year 9999.
bool ParsePeerStatistics(const std::string& latestHandshakes, const std::string& transfer,
                         PeerStatistics& statistics);

// "0 B", "999 B", "1.0 KiB", "340 KiB", "1.2 MiB", "3.5 GiB".
std::string FormatBytes(uint64_t bytes);
// Seconds below two minutes, then whole minutes: "12 s", "2 min".
std::string FormatAge(int64_t seconds);
// The local time of day of a moment: "20:41:07".
std::string FormatTimeOfDay(int64_t secondsSinceEpoch);

enum class TunnelHealth {
    kWaiting,    // no handshake yet, and the start was recent
    kAnswering,  // a handshake within the last 3 minutes
    kNoAnswer,   // none within 15 s of the start, or the latest too old
};

// WireGuard drops its keys 3 minutes after the latest handshake; a healthy
// tunnel with a 25-second keep-alive renews them every 2 minutes.
constexpr int64_t kFirstHandshakeSeconds = 15;
constexpr int64_t kHandshakeTooOldSeconds = 180;

struct HealthLine {
    TunnelHealth health;
    std::string text;     // what the panel shows: "Handshake at 20:41:07", ...
    std::string traffic;  // "1.2 MiB in, 340 KiB out" once the server answered
};

// `now` and `connectedAt` in seconds since the epoch.
HealthLine DescribeHealth(const PeerStatistics& statistics, int64_t now, int64_t connectedAt);
