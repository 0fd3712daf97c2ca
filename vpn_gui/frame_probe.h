// The test build's probe (THISTLECOVE_PROBE, test and benchmark builds): it
// reports on standard error when frames are drawn, when the loop rests, the
// debug log, and what each frame shows, so that the GUI tests and
// bench/bench.py wait for and read the window rather than a clock or its
// pixels. Other builds compile every call to nothing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// A rectangle in window pixels, as drawn (after the panel's scroll).
struct ProbeRect {
    float x = 0, y = 0, w = 0, h = 0;
};

struct ProbeControl {
    bool enabled = false;
    ProbeRect rect;
};

// What one frame shows, filled in by the panel while it draws.
struct FrameShows {
    float width = 0, height = 0, scroll = 0;
    std::string motd;
    ProbeControl login;
    std::string loginText;
    std::string status;
    ProbeRect statusRect;
    // The round control as drawn: "grey", "red" or "green", and the tint
    // over it while the pointer is on a control that can act.
    bool controlEnabled = false;
    float centreX = 0, centreY = 0, radius = 0;
    const char* colour = "";
    bool hover = false;
    ProbeControl force;
    std::string detail[2];
    bool detailWarning[2] = {false, false};
    ProbeRect detailRect;
    ProbeControl location;
    std::string locationText;
    // The open list's entries, in order; empty while it is closed.
    std::vector<ProbeRect> locationList;
    ProbeRect logHeader;
    bool logOpen = false;
    ProbeRect logView;
    // The log lines (0 the first) wholly inside its view; -1 when none.
    int logFirstShown = -1, logLastShown = -1;
    ProbeRect copy;
    // The log's text field, as tall as its text.
    ProbeRect logText;
    // The item with the keyboard's focus ("login", "control", "force",
    // "location", "log", "copy", "logText"; empty for none), and whether
    // the focus is drawn.
    std::string focus;
    bool focusShown = false;
};

// What the tray's icon shows, as the probe reports it.
struct ProbeTray {
    const char* icon = "";
    std::string tooltip, stateLine, action;
    bool actionEnabled = false, forceEnabled = false;
};

#ifdef THISTLECOVE_PROBE
// The report the panel fills for the frame it draws now.
FrameShows* ProbeFrameShows();
// After each buffer swap: "bench-frame N T" (T: steady clock in ns, which
// bench/bench.py compares with its own), then "frame-shows| {json}" when
// the frame shows anything else than the one before, and "frame-gap| N ms"
// at each new longest time between two frames drawn while the loop had work.
void ProbeFrameDrawn();
// Everything read from the window up to `polledAt` has been drawn:
// "frame-idle T" (wall clock in ns, which a test's own clock can be
// compared with, under Wine too).
void ProbeInputDrawn(std::chrono::system_clock::time_point polledAt);
// The loop goes to sleep at rest: the time until the next frame is no gap
// in drawing.
void ProbeLoopIdle();
// The window was minimised ("window-shown 0") or shown again ("window-shown 1").
void ProbeWindowShown(bool shown);
// Every line of a debug log entry, prefixed "debug-log| ".
void ProbeDebugLog(const std::string& message);
// Whether the window has the system's focus, in every report from now on.
void ProbeWindowFocused(bool focused);
// A later start asked the window to show itself and it did: counted in
// every report from now on ("raised").
void ProbeWindowRaised();
// The tunnel's worker began ("watch-round start") or finished ("watch-round
// end") a round of the watch: a test knows when none is under way.
void ProbeWatchRound(bool started);
// The tray's icon now shows `shown` ("tray-shows| {json}": the picture's
// state, the tooltip, the state line and the menu's items).
void ProbeTrayShown(const ProbeTray& shown);
// The window took a choice of the tray's ("tray-choice NAME").
void ProbeTrayChoice(const char* name);
// The tray's pictures are now drawn at `size` pixels ("tray-icon-size N").
void ProbeTrayIconSize(int size);
#else
inline void ProbeTrayShown(const ProbeTray&) {}
inline void ProbeTrayChoice(const char*) {}
inline void ProbeTrayIconSize(int) {}
inline FrameShows* ProbeFrameShows() {
    return nullptr;
}
inline void ProbeFrameDrawn() {}
inline void ProbeInputDrawn(std::chrono::system_clock::time_point) {}
inline void ProbeLoopIdle() {}
inline void ProbeWindowShown(bool) {}
inline void ProbeDebugLog(const std::string&) {}
inline void ProbeWindowFocused(bool) {}
inline void ProbeWindowRaised() {}
inline void ProbeWatchRound(bool) {}
#endif
