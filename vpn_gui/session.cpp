/*
 * Holds the state the window and the tunnel's worker share, and the debug log both write to.
 * AppendDebug stores a line and mirrors it under one mutex, then wakes the window through an
 * atomic function pointer.
 */
#include "session.h"

#include "frame_probe.h"

#include <atomic>
#include <mutex>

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
static void (*lineListener)(const std::string&) = nullptr;

void AppendDebug(const std::string& message) {
    {
        // One order for the lines of both threads, in the log and its mirror.
        std::lock_guard<std::mutex> lock(debugLogMutex);
        debugLog += message;
        debugLog += '\n';
        scrollToBottom = true;
        ProbeDebugLog(message);
        // Runs with the non-recursive mutex held: a listener that called AppendDebug or
        // CopyDebugLog would deadlock.
        if (lineListener) {
            lineListener(message);
        }
    }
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

void SetDebugLineListener(void (*listener)(const std::string& line)) {
    std::lock_guard<std::mutex> lock(debugLogMutex);
    lineListener = listener;
}

void SetWindowWake(void (*wake)()) {
    windowWake = wake;
}

void WakeWindow() {
    // Loaded once, so the pointer tested is the one called, even if SetWindowWake stores null in
    // between.
    if (void (*wake)() = windowWake.load()) {
        wake();
    }
}
