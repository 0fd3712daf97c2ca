// Benchmark and test builds only: reports drawn frames on standard error so
// bench/bench.py can time the first frame and count frames while idle.
#pragma once

#include <chrono>
#include <cstdio>

#ifdef THISTLECOVE_FRAME_MARK_EVERY
// Test builds: the frame loop has drawn everything it read from the window
// up to `polledAt` and waits for more. Prints "frame-idle T" (T: wall clock
// in nanoseconds since the epoch, which a test's own clock can be compared
// with, under Wine too): a test that sent input before T knows its frame is
// on screen.
inline void MarkInputDrawn(std::chrono::system_clock::time_point polledAt) {
    std::fprintf(stderr, "frame-idle %lld\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            polledAt.time_since_epoch())
                                            .count()));
    std::fflush(stderr);
}

// Test builds: the window was minimised ("window-shown 0") or shown again
// ("window-shown 1"), as the loop learnt it; a test then knows a later
// "frame-idle" was written by a loop that knew.
inline void MarkWindowShown(bool shown) {
    std::fprintf(stderr, "window-shown %d\n", shown ? 1 : 0);
    std::fflush(stderr);
}
#else
inline void MarkInputDrawn(std::chrono::system_clock::time_point) {}
inline void MarkWindowShown(bool) {}
#endif

// Call after each buffer swap. Prints "bench-frame N T" (T: steady clock in
// nanoseconds, CLOCK_MONOTONIC on Linux) for the first frame and every 50th;
// test builds (THISTLECOVE_FRAME_MARK_EVERY) print every frame, so that the GUI
// tests wait for drawn frames rather than for a time.
inline void MarkFrameDrawn() {
    static long long frames = 0;
    ++frames;
#ifdef THISTLECOVE_FRAME_MARK_EVERY
    constexpr long long kEvery = 1;
#else
    constexpr long long kEvery = 50;
#endif
    if (frames == 1 || frames % kEvery == 0) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::fprintf(stderr, "bench-frame %lld %lld\n", frames,
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(stderr);
    }
}
