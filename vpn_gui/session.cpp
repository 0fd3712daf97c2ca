#include "session.h"

#include <atomic>
#include <mutex>

#ifdef THISTLECOVE_MIRROR_DEBUG_LOG
#include <chrono>
#include <cstdio>
#endif

char loginId[64] = {};
bool connected = false;
int32_t selectedLocation = 0;
const char* const locations[kLocationCount] = {"Holland", "UK", "Sweden"};
std::string motdText = "Loading message of the day...";
std::string debugLog;
std::atomic<bool> scrollToBottom{false};
uint32_t carrotTex = 0;

static std::mutex debugLogMutex;
static std::atomic<void (*)()> windowWake{nullptr};

void AppendDebug(const std::string& message) {
    std::lock_guard<std::mutex> lock(debugLogMutex);
    debugLog += message;
    debugLog += '\n';
    scrollToBottom = true;
#ifdef THISTLECOVE_MIRROR_DEBUG_LOG
    // Test builds: every line, prefixed, so a test can tell it from libcurl's trace.
    size_t start = 0;
    do {
        size_t end = message.find('\n', start);
        std::fprintf(stderr, "debug-log| %s\n", message.substr(start, end - start).c_str());
        start = end == std::string::npos ? end : end + 1;
    } while (start != std::string::npos);
    std::fflush(stderr);
#endif
    WakeWindow();
}

size_t DebugLogSize() {
    std::lock_guard<std::mutex> lock(debugLogMutex);
    return debugLog.size();
}

std::string CopyDebugLog() {
    std::lock_guard<std::mutex> lock(debugLogMutex);
    return debugLog;
}

void SetWindowWake(void (*wake)()) {
    windowWake = wake;
}

void WakeWindow() {
    if (void (*wake)() = windowWake.load()) {
        wake();
    }
}

#ifdef THISTLECOVE_MIRROR_DEBUG_LOG
namespace {
using FrameClock = std::chrono::steady_clock;
FrameClock::time_point lastFrameDrawn;
}  // namespace
#endif

void NoteFrameLoopIdle() {
#ifdef THISTLECOVE_MIRROR_DEBUG_LOG
    lastFrameDrawn = FrameClock::time_point();
#endif
}

void NoteFrameDrawn() {
#ifdef THISTLECOVE_MIRROR_DEBUG_LOG
    using Clock = FrameClock;
    Clock::time_point& last = lastFrameDrawn;
    static Clock::duration longest{};
    const Clock::time_point now = Clock::now();
    if (last != Clock::time_point() && now - last > longest) {
        longest = now - last;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
        std::fprintf(stderr, "frame-gap| %lld ms\n", static_cast<long long>(ms));
        std::fflush(stderr);
    }
    last = now;
#endif
}
