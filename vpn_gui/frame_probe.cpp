/*
 * Reports to stderr, as prefixed lines a test can parse, what the window drew and when. The
 * drawing code fills the record handed out by ProbeFrameShows, and ProbeFrameDrawn then turns it
 * into JSON, printing it only when it differs from the last report. The other probes print a line
 * of their own at once, or change state that the next frame's report or gap check picks up. That
 * state has no lock, so the frame and window probes belong on the window's thread.
 */
#include "frame_probe.h"

#include <cmath>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

FrameShows filling;
std::string lastReport;
long long framesDrawn = 0;
// The default value means there is no earlier frame to measure a gap from.
Clock::time_point lastFrameDrawn;
Clock::duration longestGap{};
bool windowFocused = false;
int windowRaised = 0;

long long Nanoseconds(std::chrono::nanoseconds since) {
    return static_cast<long long>(since.count());
}

// One write a line: the worker's lines and the window's never interleave.
void Line(const char* text) {
    const std::string line = std::string(text) + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// JSON's escapes; bytes from 0x80 on pass as they are (the reader replaces
// what is not UTF-8).
void Text(std::string& out, const std::string& text) {
    out += '"';
    // Unsigned, because with a signed char the bytes from 0x80 on would be negative and be escaped
    // as control characters.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Whole pixels: what a test clicks or looks at.
void Number(std::string& out, float value) {
    out += std::to_string(std::lround(value));
}

void Bool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void Rect(std::string& out, const ProbeRect& r) {
    out += '[';
    Number(out, r.x);
    out += ',';
    Number(out, r.y);
    out += ',';
    Number(out, r.w);
    out += ',';
    Number(out, r.h);
    out += ']';
}

// Leaves the object open after its rectangle, so that the caller can add fields such as "text";
// the caller must write the closing brace.
void Control(std::string& out, const char* name, const ProbeControl& c) {
    out += ",\"";
    out += name;
    out += "\":{\"enabled\":";
    Bool(out, c.enabled);
    out += ",\"rect\":";
    Rect(out, c.rect);
}

// Everything but the frame's number, which differs every time.
std::string Report(const FrameShows& s) {
    // Starts and ends without the outer braces: ProbeFrameDrawn adds them together with the
    // frame's number.
    std::string out = "\"window\":[";
    Number(out, s.width);
    out += ',';
    Number(out, s.height);
    out += "],\"scroll\":";
    Number(out, s.scroll);
    out += ",\"motd\":";
    Text(out, s.motd);
    Control(out, "login", s.login);
    out += ",\"text\":";
    Text(out, s.loginText);
    out += "},\"status\":{\"text\":";
    Text(out, s.status);
    out += ",\"rect\":";
    Rect(out, s.statusRect);
    out += "},\"control\":{\"enabled\":";
    Bool(out, s.controlEnabled);
    out += ",\"centre\":[";
    Number(out, s.centreX);
    out += ',';
    Number(out, s.centreY);
    out += "],\"radius\":";
    Number(out, s.radius);
    out += ",\"colour\":";
    Text(out, s.colour);
    out += ",\"hover\":";
    Bool(out, s.hover);
    out += '}';
    Control(out, "force", s.force);
    out += "},\"detail\":{\"rows\":[";
    Text(out, s.detail[0]);
    out += ',';
    Text(out, s.detail[1]);
    out += "],\"warning\":[";
    Bool(out, s.detailWarning[0]);
    out += ',';
    Bool(out, s.detailWarning[1]);
    out += "],\"rect\":";
    Rect(out, s.detailRect);
    out += '}';
    Control(out, "location", s.location);
    out += ",\"text\":";
    Text(out, s.locationText);
    out += ",\"list\":[";
    for (size_t i = 0; i < s.locationList.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        Rect(out, s.locationList[i]);
    }
    out += "]},\"log\":{\"open\":";
    Bool(out, s.logOpen);
    out += ",\"header\":";
    Rect(out, s.logHeader);
    out += ",\"view\":";
    Rect(out, s.logView);
    out += ",\"shown\":[" + std::to_string(s.logFirstShown) + ',' + std::to_string(s.logLastShown) +
           "],\"copy\":";
    Rect(out, s.copy);
    out += ",\"text\":";
    Rect(out, s.logText);
    out += "},\"focus\":{\"item\":";
    Text(out, s.focus);
    out += ",\"shown\":";
    Bool(out, s.focusShown);
    out += "},\"focused\":";
    // Being part of the compared text, a change of focus or a raise alone is enough for the next
    // frame to be reported.
    Bool(out, windowFocused);
    out += ",\"raised\":" + std::to_string(windowRaised);
    return out;
}

// Prints only a new record: frames at 0, 16, 66 and 96 ms report 16 and 50, and the last gap of 30
// passes silently.
void NoteGap(Clock::time_point now) {
    if (lastFrameDrawn != Clock::time_point() && now - lastFrameDrawn > longestGap) {
        longestGap = now - lastFrameDrawn;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count();
        std::fprintf(stderr, "frame-gap| %lld ms\n", static_cast<long long>(ms));
        std::fflush(stderr);
    }
    lastFrameDrawn = now;
}

}  // namespace

// Hands out the same record each time, emptied first, so nothing of the previous frame remains in
// fields the caller leaves unset. Call it before drawing, and fill it before ProbeFrameDrawn.
FrameShows* ProbeFrameShows() {
    filling = FrameShows();
    return &filling;
}

void ProbeFrameDrawn() {
    ++framesDrawn;
    const Clock::time_point now = Clock::now();
    NoteGap(now);
    // Printed for every frame, changed or not, in steady-clock time; the "frame-idle" line uses
    // the system clock, so the two cannot be subtracted.
    std::fprintf(stderr, "bench-frame %lld %lld\n", framesDrawn,
                 Nanoseconds(now.time_since_epoch()));
    std::string report = Report(filling);
    if (report != lastReport) {
        const std::string line =
            "frame-shows| {\"frame\":" + std::to_string(framesDrawn) + ',' + report + '}';
        Line(line.c_str());
        lastReport = std::move(report);
    }
    std::fflush(stderr);
}

void ProbeInputDrawn(std::chrono::system_clock::time_point polledAt) {
    std::fprintf(stderr, "frame-idle %lld\n", Nanoseconds(polledAt.time_since_epoch()));
    std::fflush(stderr);
}

void ProbeLoopIdle() {
    // Forgets the last frame, so the time the loop now spends asleep does not count as a gap
    // between frames.
    lastFrameDrawn = Clock::time_point();
}

void ProbeWindowShown(bool shown) {
    std::fprintf(stderr, "window-shown %d\n", shown ? 1 : 0);
    std::fflush(stderr);
}

void ProbeWindowFocused(bool focused) {
    windowFocused = focused;
}

void ProbeWindowRaised() {
    ++windowRaised;
}

void ProbeWatchRound(bool started) {
    Line(started ? "watch-round start" : "watch-round end");
}

void ProbeDebugLog(const std::string& message) {
    // Every line, prefixed, so a test can tell it from libcurl's trace.
    size_t start = 0;
    // Runs at least once, so an empty message still gives a line with the prefix alone; "a\nb"
    // gives two lines.
    do {
        const size_t end = message.find('\n', start);
        // Without a further newline, `end` is npos and the length is far too large; substr cuts it
        // to what is left.
        const std::string line = "debug-log| " + message.substr(start, end - start);
        Line(line.c_str());
        start = end == std::string::npos ? end : end + 1;
    } while (start != std::string::npos);
}

// Writes a complete object at each call, without comparing it with the one before.
void ProbeTrayShown(const ProbeTray& shown) {
    std::string out = "tray-shows| {\"icon\":";
    Text(out, shown.icon);
    out += ",\"tooltip\":";
    Text(out, shown.tooltip);
    out += ",\"stateLine\":";
    Text(out, shown.stateLine);
    out += ",\"action\":";
    Text(out, shown.action);
    out += ",\"actionEnabled\":";
    Bool(out, shown.actionEnabled);
    out += ",\"forceEnabled\":";
    Bool(out, shown.forceEnabled);
    out += '}';
    Line(out.c_str());
}

void ProbeTrayChoice(const char* name) {
    Line((std::string("tray-choice ") + name).c_str());
}

void ProbeTrayIconSize(int size) {
    Line(("tray-icon-size " + std::to_string(size)).c_str());
}
