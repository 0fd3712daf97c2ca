// The window's session state, shared by the panel and the tunnel's worker;
// the debug log is its own (debug_log.h), so the tunnel service links none
// of this.
#pragma once

#include "debug_log.h"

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
