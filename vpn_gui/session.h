// Session state shared by the whole client, and the debug log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kLocationCount = 3;
// A login ID is exactly this many bytes; the buffer below is larger.
constexpr size_t kLoginIdLength = 16;

// The window's thread owns these; the tunnel's worker gets copies with
// each request.
extern char loginId[64];
extern int32_t selectedLocation;
extern const char* const locations[kLocationCount];
extern std::string motdText;
extern uint32_t carrotTex;
// The tunnel's worker owns this; the window draws the snapshot it publishes
// (connection.h).
extern bool connected;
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
