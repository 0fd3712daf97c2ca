// Fuzzes the reading of wireguard-go's reply to "get=1": whatever a program
// serving the control socket may send. Aborts when a property breaks.
#include "wireguard_uapi.h"
#include "fuzz_checks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using fuzz_check::kYear9999;
using fuzz_check::Require;
using fuzz_check::Take;

// Spreads a seed into 64 hex digits, the length of a 32-byte key. The multiplication wraps modulo
// 2^64, and the top four bits of each step (0 to 15) pick the digit. The same seed gives the same
// text, so an input that breaks a property breaks it again when replayed.
std::string Hex(uint64_t seed) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 64; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        text += kDigits[seed >> 60];
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const std::string input(text, size);
    const size_t length = UapiReplyLength(text, size);
    Require(length <= size, "a reply longer than what was read");

    // Read piece by piece as the reader does, the end is found at the same place.
    const size_t split = size ? data[0] % (size + 1) : 0;
    // A first piece that already holds a whole reply is passed over. Otherwise the search resumes
    // one byte before the split, so that an end of two newlines cut between two reads is still
    // seen: with split 10 it starts at 9.
    if (UapiReplyLength(text, split) == 0) {
        Require(UapiReplyLength(text, size, split > 0 ? split - 1 : 0) == length,
                "the end found depends on how the reads split the reply");
    }

    PeerStatistics statistics;
    if (length != 0 && ParseUapiReply(text, length, statistics)) {
        const std::string reply = input.substr(0, length);
        Require(statistics.latestHandshake >= 0 && statistics.latestHandshake <= kYear9999,
                "a handshake time out of range is taken");
        Require(reply.find(std::to_string(statistics.latestHandshake)) != std::string::npos &&
                    reply.find(std::to_string(statistics.received)) != std::string::npos &&
                    reply.find(std::to_string(statistics.sent)) != std::string::npos,
                "a figure the reply does not hold");
        // The reply's last two bytes are newlines, so the search for the start of the last line
        // begins before them. For "a=1\nerrno=0\n\n" (length 13) it finds the newline at 3, the
        // line starts at 4, and the first byte after the zero is at 11, which is length - 2.
        const size_t newline = reply.rfind('\n', length - 3);
        const size_t last = newline == std::string::npos ? 0 : newline + 1;
        Require(reply.compare(last, 6, "errno=") == 0 &&
                    reply.find_first_not_of('0', last + 6) == length - 2,
                "a reply not ended by errno=0 is taken");
    }

    // What wireguard-go sends for figures of its own reads back as them,
    // whatever peers follow the first.
    const uint8_t* rest = data;
    size_t left = size;
    const int64_t handshake = static_cast<int64_t>(Take(rest, left) % (kYear9999 + 1));
    const uint64_t received = Take(rest, left) % 10000000000000000000ULL;
    const uint64_t sent = Take(rest, left) % 10000000000000000000ULL;
    // One number shapes the rest of the reply: 0x203 gives three allowed_ip lines (0x203 % 4) and
    // two more peers (2 % 3). Once the input has run out Take gives zeros, so short inputs are
    // tested too.
    const uint64_t shape = Take(rest, left);
    std::string peer = "public_key=" + Hex(shape) + "\npreshared_key=" + std::string(64, '0') +
                       "\nprotocol_version=1\nendpoint=127.0.0.1:9\nlast_handshake_time_sec=" +
                       std::to_string(handshake) +
                       "\nlast_handshake_time_nsec=" + std::to_string(shape % 1000000000) +
                       "\ntx_bytes=" + std::to_string(sent) +
                       "\nrx_bytes=" + std::to_string(received) +
                       "\npersistent_keepalive_interval=0\n";
    for (uint64_t i = 0; i < shape % 4; ++i) {
        peer += "allowed_ip=10.0." + std::to_string(i) + ".0/24\n";
    }
    std::string reply = "private_key=" + Hex(~shape) +
                        "\nlisten_port=" + std::to_string(shape % 65536) + "\n" + peer;
    // The later peers carry small figures of their own, so a reader that added the peers up or
    // kept the last one would fail the comparison below.
    for (uint64_t i = 0; i < (shape >> 8) % 3; ++i) {
        reply += "public_key=" + Hex(shape + i) + "\nrx_bytes=1\ntx_bytes=2\n";
    }
    reply += "errno=0\n\n";
    PeerStatistics read;
    Require(UapiReplyLength(reply.data(), reply.size()) == reply.size(),
            "a well-formed reply does not end where it should");
    Require(ParseUapiReply(reply.data(), reply.size(), read), "a well-formed reply is refused");
    Require(read.latestHandshake == handshake && read.received == received && read.sent == sent,
            "a well-formed reply reads as other figures");

    // Comes last because it destroys the reply. The string keeps its size, and each of its bytes
    // must now be zero.
    WipeBytes(reply.data(), reply.size());
    Require(reply.find_first_not_of('\0') == std::string::npos, "a wiped buffer keeps bytes");
    return 0;
}
