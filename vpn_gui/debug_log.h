// The debug log: one order for the lines of every thread. The window, the
// tunnel's backends and the Linux tunnel service all write to it; it holds
// no window state.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// Appended from either thread under a lock (AppendDebug); read it through
// DebugLogSize and CopyDebugLog while the worker runs.
extern std::string debugLog;
// Set by AppendDebug; the log view scrolls to the end and clears it.
extern std::atomic<bool> scrollToBottom;

// Appends one line to the debug log, from any thread, and wakes the window
// so that it shows it.
void AppendDebug(const std::string& message);
size_t DebugLogSize();
// Also hands each line to `listener` (null: nobody), under the log's lock,
// on the thread that logged it: the tunnel service sends its lines to the
// window that asked for the change.
void SetDebugLineListener(void (*listener)(const std::string& line));
std::string CopyDebugLog();

// How another thread wakes the window's sleeping loop (the frame loop
// installs it; safe from any thread); null before the window exists.
void SetWindowWake(void (*wake)());
void WakeWindow();
