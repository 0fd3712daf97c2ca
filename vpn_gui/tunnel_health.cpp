#include "tunnel_health.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// The tab-separated fields of the first line that has `count` of them.
bool FirstLineFields(const std::string& text, size_t count, std::vector<std::string>& fields) {
    size_t start = 0;
    while (start < text.size()) {
        size_t next = text.find('\n', start);
        next = next == std::string::npos ? text.size() : next;
        // wg.exe writes its lines in text mode: CRLF.
        const size_t end = next > start && text[next - 1] == '\r' ? next - 1 : next;
        fields.clear();
        // Tabs are looked for within the line only: a search past its end
        // would read the rest of the output again for every line.
        size_t field = start;
        for (size_t i = start; i < end; ++i) {
            if (text[i] == '\t') {
                fields.push_back(text.substr(field, i - field));
                field = i + 1;
            }
        }
        fields.push_back(text.substr(field, end - field));
        if (fields.size() == count && !fields[0].empty()) {
            return true;
        }
        start = next + 1;
    }
    return false;
}

// A decimal number of at most 19 digits, nothing else.
bool ParseNumber(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// The end of the year 9999: a handshake later than that is no time wg
// reports, and the ages computed from it must not overflow.
constexpr uint64_t kLatestPossibleHandshake = 253402300799;

}  // namespace

bool ParsePeerStatistics(const std::string& latestHandshakes, const std::string& transfer,
                         PeerStatistics& statistics) {
    std::vector<std::string> handshake, counters;
    uint64_t when = 0, received = 0, sent = 0;
    if (!FirstLineFields(latestHandshakes, 2, handshake) ||
        !FirstLineFields(transfer, 3, counters) || handshake[0] != counters[0] ||
        !ParseNumber(handshake[1], when) || !ParseNumber(counters[1], received) ||
        !ParseNumber(counters[2], sent) || when > kLatestPossibleHandshake) {
        return false;
    }
    statistics.latestHandshake = static_cast<int64_t>(when);
    statistics.received = received;
    statistics.sent = sent;
    return true;
}

std::string FormatBytes(uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1023.95 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    // One decimal below 10 of a unit, whole numbers above.
    std::snprintf(text, sizeof(text), value < 9.95 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
    return text;
}

std::string FormatAge(int64_t seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    if (seconds < 120) {
        return std::to_string(seconds) + " s";
    }
    return std::to_string(seconds / 60) + " min";
}

HealthLine DescribeHealth(const PeerStatistics& statistics, int64_t now, int64_t connectedAt) {
    const std::string traffic =
        FormatBytes(statistics.received) + " in, " + FormatBytes(statistics.sent) + " out";
    if (statistics.latestHandshake == 0) {
        const int64_t waited = now - connectedAt;
        if (waited < kFirstHandshakeSeconds) {
            return {TunnelHealth::kWaiting, "Waiting for the server...", ""};
        }
        return {TunnelHealth::kNoAnswer, "No answer from the server for " + FormatAge(waited), ""};
    }
    const int64_t age = now - statistics.latestHandshake;
    if (age > kHandshakeTooOldSeconds) {
        return {TunnelHealth::kNoAnswer, "No answer from the server for " + FormatAge(age),
                traffic};
    }
    // The time of day, not the age: the line then changes with the next
    // handshake, not every second, and the window draws nothing meanwhile.
    return {TunnelHealth::kAnswering, "Handshake at " + FormatTimeOfDay(statistics.latestHandshake),
            traffic};
}

std::string FormatTimeOfDay(int64_t secondsSinceEpoch) {
    const std::time_t when = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
#ifdef _WIN32
    const bool converted = localtime_s(&local, &when) == 0;
#else
    const bool converted = localtime_r(&when, &local) != nullptr;
#endif
    char text[16] = "";
    if (!converted || std::strftime(text, sizeof(text), "%H:%M:%S", &local) == 0) {
        return "?";
    }
    return text;
}
