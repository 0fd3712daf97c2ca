// Fuzzes the reading of wg's statistics: any output the tool (or a program
// in its place) may print. Aborts when a property breaks.
#include "tunnel_health.h"
#include "fuzz_checks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using fuzz_check::kYear9999;
using fuzz_check::Require;
using fuzz_check::Take;

const char kPeer[] = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The two outputs, split at the first NUL (which wg never prints).
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string handshakes = input.substr(0, split);
    const std::string transfer = split == std::string::npos ? "" : input.substr(split + 1);

    PeerStatistics statistics;
    if (ParsePeerStatistics(handshakes, transfer, statistics)) {
        // Every figure read is one the tool printed, in range.
        Require(statistics.latestHandshake >= 0 && statistics.latestHandshake <= kYear9999,
                "a handshake time out of range is taken");
        Require(handshakes.find(std::to_string(statistics.latestHandshake)) != std::string::npos,
                "a handshake time the output does not hold");
        Require(transfer.find(std::to_string(statistics.received)) != std::string::npos &&
                    transfer.find(std::to_string(statistics.sent)) != std::string::npos,
                "a counter the output does not hold");
        const HealthLine line = DescribeHealth(statistics, statistics.latestHandshake + 5, 1);
        Require(!line.text.empty(), "a health line without text");
    }

    // What wg prints for one peer reads back as the figures it printed, in
    // either line end.
    const uint8_t* rest = data;
    size_t left = size;
    PeerStatistics printed;
    printed.latestHandshake = static_cast<int64_t>(Take(rest, left) % (kYear9999 + 1));
    printed.received = Take(rest, left) % 10000000000000000000ULL;
    printed.sent = Take(rest, left) % 10000000000000000000ULL;
    const char* end = (size & 1) ? "\r\n" : "\n";
    const std::string peer = std::string(kPeer) + "\t";
    PeerStatistics read;
    Require(ParsePeerStatistics(
                peer + std::to_string(printed.latestHandshake) + end,
                peer + std::to_string(printed.received) + "\t" + std::to_string(printed.sent) + end,
                read),
            "wg's own output is refused");
    Require(read.latestHandshake == printed.latestHandshake && read.received == printed.received &&
                read.sent == printed.sent,
            "wg's own output reads as other figures");

    const std::string bytes = FormatBytes(printed.received);
    Require(!bytes.empty() && bytes.back() == 'B', "a byte count that does not end in B");
    const std::string age = FormatAge(printed.latestHandshake);
    const bool seconds = age.size() >= 3 && age.compare(age.size() - 2, 2, " s") == 0;
    const bool minutes = age.size() >= 5 && age.compare(age.size() - 4, 4, " min") == 0;
    Require(seconds || minutes, "an age in no unit");
    return 0;
}
