"""Drives the real client window on an X display (Xvfb) with xdotool.

The test builds' probe reports on standard error what each frame shows
(frame_shows.py: where the controls are, the texts, the circle's colour),
which the tests click and check against; screenshots (ImageMagick's
`import`, tesseract) remain for what is about drawing itself. The probe
mirrors every debug-log entry with the prefix "debug-log| ", which
`debug_log` reads back. It also prints "bench-frame N T" after every drawn
frame, and "frame-idle T" when the frame
loop has drawn everything it read from the window up to T (wall clock, in
nanoseconds) and waits for more: the client draws only when something
changes, so after sending input the driver waits for the first such report
from after the input, which comes once its frames are on screen, not for a
fixed time.
"""

import ctypes
import ctypes.util
import os
import pwd
import re
import shutil
import subprocess
import time
import unittest

# The screenshot helpers, for the tests that use guidriver alone.
from screenshots import (  # noqa: F401
    run, pixel, first_row, differs, near, read_text, squash, shows_text, region_pixels, find_text,
    reads_as)
from frame_shows import REPORT, ShowsReader, centre, detail_text  # noqa: F401

TITLE = "Thistlecove VPN Client"

# The colour of the line that says why the last action failed.
WARNING = (255, 176, 0)
# Left of the round control, on the panel itself: the mouse wheel scrolls the
# panel there, and a pointer parked there changes nothing.
EMPTY_SPOT = (12, 420)
# Where the pointer rests off every control.
PARKED = (470, 950)
# Release builds carry no probe: the packaging tests find the round control
# where the panel puts it at its start size.
CONTROL_CENTRE = (240, 456)
MOTD_BOX = (20, 10, 340, 192)  # x, y, width, height

GREY = (128, 128, 128)
RED = (255, 0, 0)
GREEN = (0, 255, 0)
BLACK = (0, 0, 0)
# The circle's colours as drawn, by the names the report gives them.
COLOURS = {"grey": GREY, "red": RED, "green": GREEN}


def circle_top(shows):
    """A point inside the round control, just above its 256-pixel carrot
    picture (at scale 1), where the circle's own colour shows."""
    x, y = shows["control"]["centre"]
    return x, y - shows["control"]["radius"] + 1


def check_failure_line(test, client, label, text):
    """With the pointer parked: the rows under "Force Disconnect" show
    `text` in the warning colour, or, for None, nothing at all."""
    client.park_mouse()
    shows = client.fresh_shows()
    detail = shows["detail"]
    if text is None:
        test.assertEqual(detail["rows"], ["", ""], f"{label}: the rows still say {detail}")
        test.assertEqual(detail["warning"], [False, False], f"{label}: {detail}")
    else:
        test.assertEqual(detail_text(shows), text, f"{label}: {detail}")
        test.assertEqual(detail["warning"], [True, True], f"{label}: not in the warning colour")
    return shows


def check_drawn_text(test, client, label, texts=()):
    """The one look at the drawn text itself (the rest of the tests read
    the probe's report): a screenshot where OCR reads, in the reported
    rectangles, the status line and the rows under the control (nothing,
    when they are empty) as reported, no other text of the panel matching
    better, and finds each of `texts` on the window."""
    client.park_mouse()
    shows = client.fresh_shows()
    shot = client.screenshot(label)
    for text, rect in ((shows["status"]["text"], shows["status"]["rect"]),
                       (detail_text(shows), shows["detail"]["rect"])):
        x, y, w, h = rect
        seen = read_text(shot, (max(0, x - 8), max(0, y - 4), w + 16, h + 8))
        test.assertTrue(reads_as(seen, text), f"{label}: {text!r} reads {seen!r}")
    if texts:
        # One reading of the whole window serves every text looked for.
        w, h = shows["window"]
        seen = read_text(shot, (0, 0, w, h))
        for text in texts:
            test.assertTrue(reads_as(seen, text), f"{label}: {text!r} not drawn")
    return shot


def check_scrolled_circle_connects(test, client, height, log_timeout=20):
    """On a window shorter than the panel: the wheel scrolls it so that the
    controls below the circle come on screen, and a click inside the drawn
    (scrolled) circle connects."""
    unscrolled = client.shows()
    client.scroll(*EMPTY_SPOT, clicks=6)
    shows = client.fresh_shows()
    shift = unscrolled["control"]["centre"][1] - shows["control"]["centre"][1]
    test.assertGreater(shift, 20, f"the panel scrolled by {shift} px only")
    test.assertEqual(shows["scroll"], shift, shows)
    test.assertEqual(shows["control"]["colour"], "red", shows)
    for name in ("force", "location", "log"):
        x, y, w, h = client.rect(name, shows)
        test.assertTrue(y >= 0 and y + h <= height, f"{name} not on screen: {shows}")
    # The circle is drawn where the report says: red at its top, not above.
    shot = client.screenshot("scrolled")
    x, top = circle_top(shows)
    test.assertTrue(near(pixel(shot, x, top), RED), f"no red circle drawn at {(x, top)}")
    test.assertFalse(near(pixel(shot, x, top - 4), RED), f"the circle is drawn above {top}")
    # Inside the drawn circle, above where it would be unscrolled.
    client.click(x, top + 15, wait=2.0)
    client.move_to(*EMPTY_SPOT)
    client.wait_log("VPN connected.", timeout=log_timeout)


def as_account(uid):
    """subprocess's arguments that run a program as `uid`, with its own
    group and no others, as a person logged in would be."""
    return dict(user=uid, group=pwd.getpwuid(uid).pw_gid, extra_groups=[])


def wait_until(predicate, what, timeout=20, pause=0.05):
    """The first true value of `predicate`, asked every `pause` seconds for
    at most `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(pause)


def xdotool(*args, timeout=30):
    return run("xdotool", *args, timeout=timeout).stdout.strip()


def pointer_position():
    out = xdotool("getmouselocation", "--shell")
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"])


class Client(ShowsReader):
    """One running client process and its window."""

    def __init__(self, command, run_dir, env, log_dir, name="client", reports_frames=False,
                 niceness=0, user=None):
        os.makedirs(log_dir, exist_ok=True)
        self.stdout_path = os.path.join(log_dir, name + ".stdout")
        self.stderr_path = os.path.join(log_dir, name + ".stderr")
        self.log_dir = log_dir
        self.name = name
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.started = time.monotonic()
        # The client draws frame after frame (Xvfb has no vsync): at a lower
        # priority it leaves the processor to the X server, the driver and the
        # tests beside it first; the driver waits for frames, not for a time.
        # `user`: the uid to run as (its own group, no others), as a person
        # logged in would be.
        accounts = as_account(user) if user is not None else {}
        self.process = subprocess.Popen(
            command, cwd=run_dir, env=env, stdout=self._out, stderr=self._err,
            stdin=subprocess.DEVNULL, preexec_fn=(lambda: os.nice(niceness)) if niceness else None,
            **accounts)
        self.window = None
        self.shots = 0
        # A test build reports every drawn frame; others are given time.
        self.reports_frames = reports_frames
        self._frames = 0  # the last frame reported so far
        self._idle = 0  # the latest "frame-idle" time reported so far, in ns
        self._frames_read = 0  # how far standard error has been read for them

    def wait_window(self, timeout=60, exclude=()):
        """Waits for the client's window: the first of the title, not one of
        `exclude` (another client's on the same display)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(
                    f"client exited with {self.process.returncode} before its window showed;"
                    f" see {self.stderr_path}")
            found = run("xdotool", "search", "--name", "^" + re.escape(TITLE) + "$",
                        check=False).stdout.split()
            for wid in (w for w in found if w not in exclude):
                # Wine also maps helper windows; the client's is the 480-wide one.
                w, _ = self.window_size(wid)
                if w >= 300:
                    self.window = wid
                    if self.reports_frames:
                        # Input sent before the first frames lay the panel
                        # out would land on nothing.
                        self.wait_until(lambda: self.frames() >= 1, "the first drawn frame",
                                        timeout)
                    self.settle()
                    return wid
            time.sleep(0.1)
        raise AssertionError(f"no window titled {TITLE!r} within {timeout} s")

    def poke(self):
        if self.window:
            poke(self.window)

    def window_size(self, wid=None):
        out = run("xdotool", "getwindowgeometry", "--shell", wid or self.window, check=False).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))

    def window_origin(self):
        out = xdotool("getwindowgeometry", "--shell", self.window)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"])

    def frames(self):
        """How many frames the client has drawn (0 before its first report)."""
        with open(self.stderr_path, "rb") as f:
            f.seek(self._frames_read)
            data = f.read()
        # Only whole lines; a line still being written is read next time.
        data = data[:data.rfind(b"\n") + 1]
        self._frames_read += len(data)
        for m in re.finditer(rb"^bench-frame (\d+) ", data, re.M):
            self._frames = int(m.group(1))
        for m in re.finditer(rb"^frame-idle (\d+)\r?$", data, re.M):
            self._idle = max(self._idle, int(m.group(1)))
        reports = REPORT.findall(data)
        if reports:
            self._shows = reports[-1]
        return self._frames

    def idle_since(self, ns):
        """True once the client has reported that it drew everything it read
        from the window at a time after `ns` (time.time_ns())."""
        self.frames()
        return self._idle > ns

    def settle(self, seconds=0.6):
        """Lets the frame loop apply what was just sent and draw it. A test
        build reports when it has drawn all it read from the window: input
        sent before this call is on screen once it reports so for a time
        after the call (one queued input event is applied per frame, and a
        few frames follow the last). A window at rest reports only when
        something wakes it: it is poked, which reaches it after the input.
        Gives up after max(5 s, 3 x seconds) without a report or a new frame
        (input the window never sees). Other builds are given the time
        itself."""
        if seconds <= 0:
            return
        if not self.reports_frames:
            time.sleep(seconds)
            return
        sent = time.time_ns()
        self.poke()
        patience = max(5.0, 3 * seconds)
        deadline = time.monotonic() + patience
        frames = self.frames()
        # A window that never rests must not hold the test for good.
        cap = time.monotonic() + 12 * patience
        while (not self.idle_since(sent) and time.monotonic() < deadline
               and time.monotonic() < cap):
            time.sleep(0.01)
            # Still drawing (a loaded machine, a long queue of typed keys):
            # it has not stopped, so keep waiting.
            if self.frames() != frames:
                frames = self.frames()
                deadline = time.monotonic() + patience

    def focus(self):
        xdotool("windowfocus", "--sync", self.window)

    def _input_pace(self, events):
        """Milliseconds between keys, and the settle after `events` of them.
        Dear ImGui queues what comes faster than its frames and applies one
        event per frame: with drawn frames reported, send quickly and wait for
        a few frames per key (a shifted character makes four events); without,
        send slowly enough for the loop."""
        if self.reports_frames:
            return 50, 0.4 * events + 0.4
        return 150, 0.6

    def type_text(self, text, delay_ms=None):
        delay, settle = self._input_pace(len(text))
        self.focus()
        xdotool("type", "--delay", str(delay_ms or delay), text, timeout=60 + len(text))
        self.settle(settle)

    def key(self, *keys):
        delay, settle = self._input_pace(len(keys))
        self.focus()
        xdotool("key", "--delay", str(delay), *keys)
        self.settle(settle)

    def move_to(self, x, y):
        ox, oy = self.window_origin()
        # --sync waits for a motion that never comes when the pointer is
        # already there (left parked by the previous client): seconds lost.
        if pointer_position() != (ox + x, oy + y):
            xdotool("mousemove", "--sync", str(ox + x), str(oy + y))
        self.settle(0.3)

    def click(self, x, y, wait=1.0):
        self.move_to(x, y)
        xdotool("click", "1")
        self.settle(wait)

    def park_mouse(self):
        """Moves the pointer off the control so its hover tint does not show."""
        self.move_to(*PARKED)

    def circle(self, label=None):
        """With the pointer off the control: the report of a frame drawn
        after this call, and the circle's colour in it ("grey", "red",
        "green")."""
        self.park_mouse()
        shows = self.fresh_shows()
        return shows, shows["control"]["colour"]

    def parked_screenshot(self, label):
        """For a release build, which reports nothing: the window with the
        pointer off the control, once it has had the time to draw."""
        self.park_mouse()
        return self.screenshot(label)

    def screenshot(self, label):
        self.shots += 1
        path = os.path.join(self.log_dir, f"{self.name}-{self.shots:02d}-{label}.png")
        ox, oy = self.window_origin()
        w, h = self.window_size()
        run("import", "-window", "root", "-crop", f"{w}x{h}+{ox}+{oy}", "+repage", path)
        return path

    def wait_until(self, predicate, what, timeout=20):
        return wait_until(predicate, what, timeout)

    def debug_log(self):
        with open(self.stderr_path, "rb") as f:
            data = f.read().decode("utf-8", "replace")
        return [line[len("debug-log| "):] for line in data.splitlines()
                if line.startswith("debug-log| ")]

    def wait_log(self, entry, timeout=20):
        return self.wait_until(lambda: entry in self.debug_log(), f"log entry {entry!r}", timeout)

    def resize(self, width, height):
        """Asks for a new window size; returns the size the window got (Wine
        and window managers may adjust it)."""
        xdotool("windowsize", "--sync", self.window, str(width), str(height), timeout=30)
        self.settle()
        return self.window_size()

    def scroll(self, x, y, down=True, clicks=10):
        """Turns the mouse wheel over (x, y), one notch per frame (Dear ImGui
        applies one queued input event per frame)."""
        self.move_to(x, y)
        xdotool("click", "--repeat", str(clicks), "--delay", "50", "5" if down else "4")
        self.settle(0.2 * clicks + 0.4)

    def rests_knowing(self, shown):
        """True once the test build has reported the window minimised
        (`shown` False) or shown again, as its loop learnt it, and its loop
        has drawn all it read and rested after that report."""
        with open(self.stderr_path, "rb") as f:
            data = f.read()
        # Lines end in CRLF under Wine.
        marks = list(re.finditer(rb"^window-shown %d\r?$" % int(shown), data, re.M))
        return bool(marks) and re.search(rb"^frame-idle ", data[marks[-1].end():], re.M) is not None

    def stderr_mark(self):
        """Where standard error ends now, for frame_gaps(since=...)."""
        return os.path.getsize(self.stderr_path)

    def frame_gaps(self, since=0):
        """Every new longest time between two drawn frames, in milliseconds,
        as test builds print them ("frame-gap| N ms"), from byte `since` of
        standard error on."""
        with open(self.stderr_path, "rb") as f:
            f.seek(since)
            data = f.read().decode("utf-8", "replace")
        return [int(m.group(1)) for m in re.finditer(r"^frame-gap\| (\d+) ms\r?$", data, re.M)]

    def close(self, timeout=15):
        if self.process.poll() is None:
            if self.window:
                request_close(int(self.window))
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._out.close()
        self._err.close()
        return self.process.returncode


class _TimedResult(unittest.TextTestResult):
    """Says how long each case took, to see where a run's time goes."""

    def startTest(self, test):
        self._started = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        self.stream.writeln(f"    {time.monotonic() - self._started:.1f} s")


class TimedRunner(unittest.TextTestRunner):
    resultclass = _TimedResult


def run_tests(case_class):
    """Runs the cases of `case_class`; THISTLECOVE_TEST_SHARD="I/N" runs every
    Nth of them from the Ith (sorted by name), so that CTest runs a long class
    as several tests side by side; THISTLECOVE_TEST_ONLY=TEXT runs only the
    cases whose names hold TEXT (a developer's rerun). Exits with the
    outcome."""
    cases = unittest.defaultTestLoader.loadTestsFromTestCase(case_class)
    only = os.environ.get("THISTLECOVE_TEST_ONLY")
    if only:
        cases = unittest.TestSuite(case for case in cases if only in case.id())
    shard = os.environ.get("THISTLECOVE_TEST_SHARD")
    if shard:
        index, count = (int(part) for part in shard.split("/"))
        cases = unittest.TestSuite(sorted(cases, key=lambda case: case.id())[index::count])
    result = TimedRunner(verbosity=2).run(cases)
    if not result.testsRun:
        raise SystemExit("no test ran")
    raise SystemExit(0 if result.wasSuccessful() else 1)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


# Xlib's own handler ends the process at the first error. A window can go
# between a test's look at it and a request for it (Wine replaces its X
# windows, a client exits): the request then does nothing, and the test
# waits for its effect and says what did not happen.
_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
    lambda display, event: 0)


def _open_x11():
    """Xlib with the calls used here declared, and a display connection."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
    x11.XSetErrorHandler(ctypes.cast(_X_ERROR_HANDLER, ctypes.c_void_p))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_Event)]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                    ctypes.POINTER(ctypes.c_long), ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the X display")
    return x11, display


def _set_property(x11, display, window, name, type_name, values):
    data = (ctypes.c_long * len(values))(*values)
    x11.XChangeProperty(display, window, x11.XInternAtom(display, name, 0),
                        x11.XInternAtom(display, type_name, 0), 32, 0,  # PropModeReplace
                        data, len(values))


def set_minimised(window, minimised):
    """Minimises or restores the window the way an X window manager says so
    (there is none under Xvfb): ICCCM's WM_STATE, Iconic or Normal, which
    GLFW reads, and which Wine turns into the Windows minimise and restore.
    Minimising first says Normal, as a manager does when it maps a window
    (Wine takes no action on the first state a window gets). The unmapping a
    manager also does to a minimised window is left out: Wine would take it
    for its own window going away."""
    x11, display = _open_x11()
    window = int(window)
    states = [1, 3] if minimised else [1]  # NormalState, IconicState
    for state in states:
        _set_property(x11, display, window, b"WM_STATE", b"WM_STATE", [state, 0])
        x11.XFlush(display)
    x11.XCloseDisplay(display)


def poke(window):
    """Changes a property of the window that no program reads: an event that
    wakes its loop and is not input."""
    x11, display = _open_x11()
    _set_property(x11, display, int(window), b"THISTLECOVE_TEST_POKE", b"CARDINAL",
                  [time.monotonic_ns() & 0x7FFFFFFF])
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def window_hidden(window):
    """True once the window is unmapped, or gone with its program (which may
    end before anyone looks)."""
    info = run("xwininfo", "-id", str(window), check=False)
    return info.returncode != 0 or "IsUnMapped" in info.stdout


def request_close(window):
    """Asks the window to close the way a window manager's close button does
    (WM_DELETE_WINDOW), so the program shuts down normally."""
    x11, display = _open_x11()
    event = _Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


RUN_TIME_FILES = ("logo.png", "carrot.png", "cacert.pem")


def prepare_run(tmp, bin_dir=None, plant=None):
    """A fresh, empty working directory and a fresh profile directory. The
    client reads its run-time files from its own folder, never from here;
    `plant` maps names to files (or ("symlink", target)) that a hostile user
    left in the working directory."""
    run_dir = os.path.join(tmp, "run")
    home = os.path.join(tmp, "home")
    os.makedirs(run_dir)
    os.makedirs(home)
    for name, source in (plant or {}).items():
        if isinstance(source, tuple) and source[0] == "symlink":
            os.symlink(source[1], os.path.join(run_dir, name))
        else:
            shutil.copy(source, os.path.join(run_dir, name))
    return run_dir, home


def program_copy(tmp, bin_dir, program, drop=(), cacert=None):
    """A folder of its own holding a copy of the program and its run-time
    files, less those in `drop`, with `cacert` as its CA bundle when given.
    Returns the copied program's path."""
    folder = os.path.join(tmp, "program")
    os.makedirs(folder)
    shutil.copy2(os.path.join(bin_dir, program), folder)
    for name in RUN_TIME_FILES:
        if name not in drop:
            shutil.copy(os.path.join(bin_dir, name), folder)
    if cacert:
        shutil.copy(cacert, os.path.join(folder, "cacert.pem"))
    return os.path.join(folder, program)


class WinePrefix:
    """A private Wine prefix. Wine's output always goes to files: the services
    it starts in the background inherit pipes and would hold them open."""

    def __init__(self, path, log_dir):
        self.path = os.path.abspath(path)
        self.log_dir = log_dir
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDLLOVERRIDES="mscoree,mshtml=",
                        WINEDEBUG="-all")
        self.runs = 0
        os.makedirs(log_dir, exist_ok=True)

    def run(self, *args, timeout=120):
        """Runs a command with the prefix's environment; returns its exit
        status and standard output."""
        self.runs += 1
        self._last = base = os.path.join(self.log_dir, f"wine-{self.runs:03d}")
        with open(base + ".cmd", "w") as f:
            f.write(" ".join(args) + "\n")
        with open(base + ".stdout", "wb") as out, open(base + ".stderr", "wb") as err:
            status = subprocess.run(args, env=self.env, stdout=out, stderr=err,
                                    stdin=subprocess.DEVNULL, timeout=timeout).returncode
        with open(base + ".stdout", "rb") as f:
            return status, f.read().decode("utf-8", "replace")

    def last_stderr(self):
        with open(self._last + ".stderr", "rb") as f:
            return f.read().decode("utf-8", "replace")

    def unix_path(self, windows_path):
        """Where C:\\some\\file lies inside the prefix."""
        drive, _, rest = windows_path.partition(":")
        return os.path.join(self.path, "drive_" + drive.lower(),
                            *(part for part in rest.split("\\") if part))

    def kill(self):
        """Ends every process of the prefix, wineserver included."""
        self.run("wineserver", "-k", timeout=60)
