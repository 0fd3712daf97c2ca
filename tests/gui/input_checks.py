"""Clicks as people give them, for the Linux and the Wine client alike: the
focus goes to another window and comes back, the pointer leaves the window
and returns, and a move, press and release arrive together (a tap). Each
click must act at once, the first time: a test counts the log lines it
causes and waits for one more, never for a second click."""

import subprocess
import time

import guidriver as gd


class OtherWindow:
    """A second X window that takes the focus, as another program does."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["xmessage", "-geometry", "+700+40", "another program"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = gd.xdotool("search", "--sync", "--pid", str(self.process.pid),
                                 "--name", "xmessage").split()[0]

    def take_focus(self):
        gd.xdotool("windowfocus", "--sync", self.window)

    def close(self):
        self.process.kill()
        self.process.wait()


def _outside(client):
    """A point of the screen beside the client's window."""
    ox, oy = client.window_origin()
    w, _ = client.window_size()
    return ox + w + 40, oy + 40


def focus_away_and_back(client, other):
    """Another window takes the focus and gives it back; the pointer rests
    where it was (on the control) the whole time."""
    other.take_focus()
    client.settle(0.3)
    client.focus()
    client.settle(0.3)


def pointer_out_and_back(client, x, y):
    """The pointer leaves the window (and with it the focus, on a display
    without a window manager), then comes back to (x, y) and rests there."""
    gd.xdotool("mousemove", "--sync", *(str(v) for v in _outside(client)))
    client.settle(0.3)
    client.move_to(x, y)
    client.settle(0.5)


def tap(client, x, y):
    """Move, press and release in one go, as a touchpad tap or a quick hand:
    the window reads them together."""
    ox, oy = client.window_origin()
    gd.xdotool("mousemove", str(ox + x), str(oy + y), "click", "1")


def click_acts_once(test, client, line, how, x, y, timeout=20):
    """One click (given `how`), then waits until `line` has been logged once
    more than before: the click acted. A lost click fails here."""
    before = client.debug_log().count(line)
    if how == "tap":
        tap(client, x, y)
    else:
        gd.xdotool("click", "1")
    deadline = time.monotonic() + timeout
    while client.debug_log().count(line) == before:
        test.assertLess(time.monotonic(), deadline,
                        f"{how}: the click at {(x, y)} did nothing ({line!r} not logged again)")
        time.sleep(0.05)


def check_each_click_acts(test, client, other, line, before=None, timeout=20, done=None):
    """After whatever the window last did, a click that follows a focus
    change, one that follows the pointer leaving and coming back, and a tap
    each act the first time. `before` (optional) brings the window to the
    state in which a click on the control logs `line`; `done` (by default
    `line`) is the line that ends the action it starts; `timeout` bounds the
    wait for either (Wine's programs start slowly)."""
    done = done or line
    for how in ("focus", "pointer", "tap"):
        if before:
            before()
        x, y = client.at("control")
        if how == "focus":
            client.move_to(x, y)
            focus_away_and_back(client, other)
        elif how == "pointer":
            pointer_out_and_back(client, x, y)
        ended = client.debug_log().count(done)
        click_acts_once(test, client, line, how, x, y, timeout)
        client.wait_until(lambda: client.debug_log().count(done) > ended,
                          f"{how}: {done!r} after the click", timeout)
        client.wait_drawn(lambda shows: shows["control"]["enabled"],
                          f"{how}: the control ready again", timeout)


def close_during_action(test, client, hide_timeout=10, exit_timeout=60):
    """Closes the window while an action runs: the window goes at once (the
    loop ends without waiting for the attempt, and draws at most the frame
    under way), and the process exits cleanly once the attempt is undone."""
    # Counted from rest: a log line just written is still owed its frames.
    client.settle()
    frames = client.frames()
    gd.request_close(int(client.window))
    client.wait_until(lambda: gd.window_hidden(client.window), "the window hidden",
                      timeout=hide_timeout)
    test.assertLessEqual(client.frames() - frames, 2)
    test.assertEqual(client.process.wait(timeout=exit_timeout), 0)
