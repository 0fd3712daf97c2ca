#include "wireguard_uapi.h"

#include <cstdint>
#include <cstring>

namespace {

// The end of the year 9999, as for wg's output: ages computed from a later
// time could overflow.
constexpr uint64_t kLatestPossibleHandshake = 253402300799;

// A piece of the reply, never copied: values such as the private key stay
// where they are.
struct Text {
    const char* data;
    size_t size;

    bool Is(const char* word) const {
        const size_t length = std::strlen(word);
        return size == length && std::memcmp(data, word, length) == 0;
    }
};

// A decimal number of at most 19 digits, nothing else.
bool ParseNumber(Text text, uint64_t& value) {
    if (text.size == 0 || text.size > 19) {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < text.size; ++i) {
        const char c = text.data[i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// One figure of the first peer: seen at most once.
struct Figure {
    bool seen = false;
    uint64_t value = 0;

    bool Take(Text text) {
        if (seen) {
            return false;
        }
        seen = true;
        return ParseNumber(text, value);
    }
};

}  // namespace

size_t UapiReplyLength(const char* data, size_t size, size_t from) {
    for (size_t i = from; i < size; ++i) {
        if (data[i] == '\n' && (i == 0 || data[i - 1] == '\n')) {
            return i + 1;
        }
    }
    return 0;
}

bool ParseUapiReply(const char* data, size_t size, PeerStatistics& statistics) {
    if (size == 0 || UapiReplyLength(data, size) != size) {
        return false;
    }
    size_t peers = 0;
    bool errnoSeen = false;
    Figure handshake, received, sent;
    size_t start = 0;
    // The last line is the empty one UapiReplyLength found.
    while (start + 1 < size) {
        const char* line = data + start;
        const char* end = static_cast<const char*>(std::memchr(line, '\n', size - start));
        const char* equals = static_cast<const char*>(std::memchr(line, '=', end - line));
        // Nothing may follow the errno line but the empty one.
        if (!equals || errnoSeen) {
            return false;
        }
        const Text key{line, static_cast<size_t>(equals - line)};
        const Text value{equals + 1, static_cast<size_t>(end - equals - 1)};
        if (key.Is("errno")) {
            uint64_t number = 0;
            if (!ParseNumber(value, number) || number != 0) {
                return false;
            }
            errnoSeen = true;
        } else if (key.Is("public_key")) {
            ++peers;
        } else if (peers == 1) {
            const bool read = key.Is("last_handshake_time_sec") ? handshake.Take(value)
                              : key.Is("rx_bytes")              ? received.Take(value)
                              : key.Is("tx_bytes")              ? sent.Take(value)
                                                                : true;
            if (!read) {
                return false;
            }
        }
        start = static_cast<size_t>(end - data) + 1;
    }
    if (!errnoSeen || peers == 0 || !handshake.seen || !received.seen || !sent.seen ||
        handshake.value > kLatestPossibleHandshake) {
        return false;
    }
    statistics.latestHandshake = static_cast<int64_t>(handshake.value);
    statistics.received = received.value;
    statistics.sent = sent.value;
    return true;
}

void WipeBytes(void* data, size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}
