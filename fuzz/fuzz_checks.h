// What the fuzzers share: a property that must hold, and figures taken from
// the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz_check {

// Stops the run, as a crash does, when `holds` is false.
inline void Require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// The end of the year 9999, in seconds since the epoch: no later handshake
// time is taken.
constexpr int64_t kYear9999 = 253402300799;

// The next 8 bytes (fewer at the end, the rest zero) as a number.
inline uint64_t Take(const uint8_t*& data, size_t& size) {
    uint64_t value = 0;
    const size_t n = size < sizeof(value) ? size : sizeof(value);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

}  // namespace fuzz_check
