"""What the client's frames show, as its probe reports them on standard error.

After every drawn frame whose content differs from the frame before, a test
build prints one line

    frame-shows| {"frame": N, "window": [w, h], "scroll": y, "motd": TEXT,
                  "login": {"enabled": B, "rect": R, "text": TEXT},
                  "status": {"text": TEXT, "rect": R},
                  "control": {"enabled": B, "centre": [x, y], "radius": r,
                              "colour": "grey"|"red"|"green", "hover": B},
                  "force": {"enabled": B, "rect": R},
                  "detail": {"rows": [TEXT, TEXT], "warning": [B, B], "rect": R},
                  "location": {"enabled": B, "rect": R, "text": TEXT, "list": [R...]},
                  "log": {"open": B, "header": R, "view": R, "shown": [first, last],
                          "copy": R, "text": R},
                  "focus": {"item": NAME, "shown": B}, "focused": B, "raised": N}

R is [x, y, width, height] in window pixels as drawn (after the panel's
scroll); "list" holds the open location list's entries (empty when closed);
"shown" the indices of the debug log lines (as debug_log() returns them) its
view shows whole, [-1, -1] for none; "copy" the "Copy log" button and "text"
the log's text field. "focus" names the control with the keyboard's focus
("login", "control", "force", "location", "log", "copy", "logText"; "" for
none) and whether the focus is drawn; "focused" whether the window has the
system's focus; "raised" how many times a later start had the window shown.
The last report printed is what the
window shows now; "bench-frame N T" still counts every frame.
"""

import json
import re
import time

REPORT = re.compile(rb"^frame-shows\| (\{.*\})\r?$", re.M)
# Names of the rectangles a test may click, and where each lies in a report.
CONTROLS = {"login": ("login", "rect"), "force": ("force", "rect"),
            "location": ("location", "rect"), "log": ("log", "header"),
            "copy": ("log", "copy")}


def centre(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


def detail_text(shows):
    """The two rows under "Force Disconnect" read as one line."""
    return " ".join(row for row in shows["detail"]["rows"] if row)


class ShowsReader:
    """Mixed into guidriver.Client: its frames() keeps `_shows`, the text of
    the last report read."""

    _shows = None

    def poke(self):
        """Wakes the window's loop without input; readers without a window
        of their own wait for the window to wake by itself."""

    def shows(self):
        """What the window shows now: the last report."""
        self.frames()
        if self._shows is None:
            raise AssertionError(f"no frame-shows report yet in {self.stderr_path}")
        return json.loads(self._shows)

    def fresh_shows(self, timeout=30):
        """The report once the window has gone round its loop after this call:
        it has then drawn every change it knew of (a line just logged, a
        watch's result). A window at rest waits for an event: it is woken by
        one that is not input (poke), so this comes even when nothing
        changes."""
        since = time.time_ns()
        frames = self.frames() + 2
        self.poke()
        self.wait_until(lambda: self.idle_since(since) or self.frames() >= frames,
                        "a frame after the change", timeout=timeout)
        return self.shows()

    def wait_shows(self, predicate, what, timeout=30):
        """Fresh reports until `predicate(report)` holds; returns that report."""
        found = []

        def holds():
            shows = self.fresh_shows(timeout)
            if predicate(shows):
                found.append(shows)
                return True
            return False
        self.wait_until(holds, what, timeout=timeout)
        return found[0]

    def wait_drawn(self, predicate, what, timeout=30):
        """Until the last frame drawn holds `predicate(report)`; returns that
        report. Asks for no further frame: a window at rest after a change
        draws none until something wakes it."""
        found = []

        def holds():
            self.frames()
            if self._shows is not None and predicate(json.loads(self._shows)):
                found.append(json.loads(self._shows))
                return True
            return False
        self.wait_until(holds, what, timeout=timeout)
        return found[0]

    def rect(self, name, shows=None):
        """The rectangle of a control: "login", "force", "location", "log"
        (the debug log's header)."""
        part, key = CONTROLS[name]
        return (shows or self.shows())[part][key]

    def at(self, name, shows=None):
        """Where to click a control: the centre of its rectangle, or of the
        round control ("control"), on the window as drawn now."""
        shows = shows or self.shows()
        if name == "control":
            point = tuple(shows["control"]["centre"])
        else:
            point = centre(self.rect(name, shows))
        width, height = shows["window"]
        if not (0 <= point[0] < width and 0 <= point[1] < height):
            raise AssertionError(f"{name} is drawn off the window, at {point}: {shows}")
        return point

    def entry(self, index):
        """Where the open location list shows entry `index` (Holland, UK, Sweden)."""
        entries = self.shows()["location"]["list"]
        if len(entries) <= index:
            raise AssertionError(f"the location list is not open: {entries}")
        return centre(entries[index])

    def click_on(self, name, wait=1.0):
        self.click(*self.at(name), wait=wait)

    def log_shown(self, shows=None):
        """The debug log lines its view shows whole in the report."""
        first, last = (shows or self.shows())["log"]["shown"]
        return self.debug_log()[first:last + 1] if first >= 0 else []
