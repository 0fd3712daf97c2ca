// Benchmark builds only: reports drawn frames on standard error so
// bench/bench.py can time the first frame and count frames while idle.
#pragma once

#include <chrono>
#include <cstdio>

// Call after each buffer swap. Prints "bench-frame N T" (T: steady clock in
// nanoseconds, CLOCK_MONOTONIC on Linux) for the first frame and every 50th.
inline void MarkFrameDrawn() {
    static long long frames = 0;
    ++frames;
    if (frames == 1 || frames % 50 == 0) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::fprintf(stderr, "bench-frame %lld %lld\n", frames,
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(stderr);
    }
}
