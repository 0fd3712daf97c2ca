/*
 * Gathers the lines of every thread into one growing string under one mutex, mirrors each to the
 * probe and the listener, then wakes the window through a stored callback.
 */
#include "debug_log.h"

#include "frame_probe.h"

#include <mutex>

std::string debugLog;
std::atomic<bool> scrollToBottom{false};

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
        // Runs with the log's lock held: a listener that logs or reads the log itself would
        // deadlock, as std::mutex is not recursive.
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
    // Loaded once, so a null stored between the test and the call cannot be called.
    if (void (*wake)() = windowWake.load()) {
        wake();
    }
}
