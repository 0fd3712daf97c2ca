// Session state shared by the whole client, and the debug log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kLocationCount = 3;
// A login ID is exactly this many bytes; the buffer below is larger.
constexpr size_t kLoginIdLength = 16;

extern char loginId[64];
extern bool connected;
extern int32_t selectedLocation;
extern const char* const locations[kLocationCount];
extern std::string motdText;
extern std::string debugLog;
extern bool scrollToBottom;
extern uint32_t carrotTex;

// Appends one line to the debug log and asks the log view to scroll to it.
void AppendDebug(const std::string& message);

// Long waits call KeepWindowAlive between their steps, so the window reads
// its events and redraws while a connection is made or removed. The short
// questions the watch asks every second call KeepWindowResponsive while
// they wait, which draws only for input: typing and clicks never wait for
// a program, and the window at rest stays at rest. The frame loop installs
// the hooks; before the window exists they do nothing.
void SetWindowHooks(void (*keepAlive)(), void (*keepResponsive)());
void KeepWindowAlive();
void KeepWindowResponsive();
