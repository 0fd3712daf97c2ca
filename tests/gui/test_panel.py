"""The main panel of the real client window, without the service.

Usage: tests/gui/xvfb.sh 1024x1100x24 python3 test_panel.py BIN_DIR ARTIFACT_DIR
"""

import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))
import system_bus  # noqa: E402

BIN_DIR = ARTIFACTS = None


def refused_port(test):
    """A port on which nobody listens while the test runs: bound here on both
    loopback addresses the client tries, but never listening."""
    held = []
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        sock = socket.socket(family, socket.SOCK_STREAM)
        test.addCleanup(sock.close)
        sock.bind((address, held[0] if held else 0))
        held.append(sock.getsockname()[1])
    return held[0]


def silent_port(test):
    """A port that accepts connections (the kernel completes them) but never
    answers: a server that has stopped, or a network that swallows replies."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    test.addCleanup(sock.close)
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    return sock.getsockname()[1]


class PanelTest(unittest.TestCase):
    def start(self, name, drop=(), plant=None, port=None):
        """Starts the client in a fresh, empty run directory and profile; with
        `drop`, from a copy of the program's folder without those files. The
        test build asks its service on `port`; by default nobody listens
        there."""
        self.tmp = tmp = tempfile.mkdtemp(prefix="thistlecove-gui-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        self.run_dir, self.home = gd.prepare_run(tmp, BIN_DIR, plant)
        program = os.path.join(BIN_DIR, "thistlecove")
        if drop:
            program = gd.program_copy(tmp, BIN_DIR, "thistlecove", drop)
        # The systemd stand-in, on a system bus of the test's own, records
        # every read of the unit, whoever asks.
        # The window runs as root here: the files it must leave alone are
        # then files it could write.
        self.units = os.path.join(tmp, "systemd")
        bus = system_bus.SystemBus(tmp, BIN_DIR, dict(
            os.environ, ASAN_OPTIONS="detect_leaks=0", THISTLECOVE_SYSTEMCTL_STATE=self.units,
            THISTLECOVE_TEST_INTERFACES=os.path.join(self.units, "interfaces")))
        bus.__enter__()
        self.addCleanup(bus.close)
        env = dict(os.environ, HOME=self.home, ASAN_OPTIONS="detect_leaks=0",
                   DBUS_SYSTEM_BUS_ADDRESS=bus.address,
                   THISTLECOVE_STANDIN_PORT=str(port or refused_port(self)))
        client = gd.Client([program], self.run_dir, env, os.path.join(ARTIFACTS, name), name,
                           reports_frames=True, niceness=10)
        self.addCleanup(client.close)
        client.wait_window()
        client.wait_shows(lambda shows: shows["status"]["text"] != "Checking the tunnel...",
                          "the tunnel's state known")
        return client

    def test_window_and_waiting_state(self):
        client = self.start("waiting")
        self.assertEqual(client.window_size(), (480, 960))
        client.wait_shows(lambda s: s["motd"] != "Loading message of the day...",
                          "the message box's text")
        shows, colour = client.circle("start")
        self.assertEqual(colour, "grey")
        self.assertEqual(shows["status"]["text"], "Please enter login ID above.")
        self.assertFalse(shows["control"]["enabled"])
        self.assertTrue(shows["login"]["enabled"] and shows["force"]["enabled"], shows)
        # No service is running here: the message box says so.
        self.assertEqual(shows["motd"], "Error fetching MOTD.")
        # The text is drawn, and drawn where the report says.
        shot = gd.check_drawn_text(self, client, "start", (
            "Login ID:", "Location:", "Force Disconnect", "Debug Log", "Error fetching MOTD."))
        # Started from a directory without them, it found its pictures in its
        # own folder: the carrot covers the circle's centre.
        self.assertEqual(os.listdir(self.run_dir), [])
        self.assertNotEqual(gd.pixel(shot, *client.at("control")), gd.BLACK)
        self.assertFalse([line for line in client.debug_log() if "Could not load" in line])
        self.assertEqual(client.close(), 0)
        # Nothing is remembered between runs: no settings file anywhere.
        self.assertEqual(os.listdir(self.run_dir), [])
        self.assertFalse(os.path.exists(os.path.join(BIN_DIR, "imgui.ini")))

    def test_planted_settings_link_is_neither_followed_nor_written(self):
        target = os.path.join(tempfile.mkdtemp(prefix="thistlecove-owned-"), "precious.txt")
        self.addCleanup(shutil.rmtree, os.path.dirname(target), ignore_errors=True)
        with open(target, "w") as f:
            f.write("[Window][Debug##Default]\nPos=300,300\nSize=100,100\n")
        os.chmod(target, 0o644)
        # A read shows as a newer access time (relatime updates one older than
        # the modification): make sure this file system records it, then
        # make the access time old again.
        stat = os.stat(target)
        os.utime(target, ns=(stat.st_mtime_ns - 10**10, stat.st_mtime_ns))
        with open(target) as f:
            f.read()
        self.assertGreater(os.stat(target).st_atime_ns, stat.st_mtime_ns - 10**10,
                           "this file system does not record reads")
        os.utime(target, ns=(stat.st_mtime_ns - 10**10, stat.st_mtime_ns))
        before = os.stat(target)
        client = self.start("settings-link", plant={"imgui.ini": ("symlink", target)})
        client.click_on("log", wait=1.0)
        self.assertTrue(client.shows()["log"]["open"])
        self.assertEqual(client.close(), 0)
        link = os.path.join(self.run_dir, "imgui.ini")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), target)
        after = os.stat(target)  # before this test reads it itself
        with open(target) as f:
            self.assertEqual(f.read(), "[Window][Debug##Default]\nPos=300,300\nSize=100,100\n")
        self.assertEqual((after.st_mtime_ns, after.st_size, after.st_ino),
                         (before.st_mtime_ns, before.st_size, before.st_ino), "written")
        self.assertEqual(after.st_atime_ns, before.st_atime_ns, "read")
        self.assertEqual(sorted(os.listdir(self.run_dir)), ["imgui.ini"])
        self.assertFalse(os.path.exists(os.path.join(BIN_DIR, "imgui.ini")))

    def test_sixteenth_character_makes_it_ready_and_seventeenth_is_refused(self):
        client = self.start("typing")
        client.click_on("login", wait=0.5)
        client.type_text("ABCDEFGHJKLMNPQ")
        shows, colour = client.circle("fifteen")
        self.assertEqual(colour, "grey", "15 characters")
        self.assertEqual(shows["status"]["text"], "Please enter login ID above.")
        self.assertFalse(shows["control"]["enabled"])

        client.click_on("login", wait=0.5)
        client.key("End")
        client.type_text("R")
        shows, colour = client.circle("sixteen")
        self.assertEqual(colour, "red", "16 characters")
        self.assertEqual(shows["status"]["text"], "Click the carrot to connect.")
        self.assertTrue(shows["control"]["enabled"])

        client.click_on("login", wait=0.5)
        client.key("End")
        client.type_text("Z")
        shows, colour = client.circle("seventeen")
        self.assertEqual(colour, "red")
        # The saved file follows the field: still the sixteen characters.
        with open(os.path.join(self.home, ".thistlecove_loginid"), "rb") as f:
            self.assertEqual(f.read(), b"ABCDEFGHJKLMNPQR")
        self.assertEqual(shows["login"]["text"], "ABCDEFGHJKLMNPQR")

    def test_hover_shows_tint_only_when_ready(self):
        client = self.start("hover")
        spot = gd.circle_top(client.shows())
        client.move_to(*spot)
        shows = client.fresh_shows()
        self.assertEqual((shows["control"]["colour"], shows["control"]["hover"]), ("grey", False),
                         "a control that cannot act shows no hover tint")
        shot = client.screenshot("hover-grey")
        self.assertTrue(gd.near(gd.pixel(shot, *spot), gd.GREY), "a hover tint is drawn")
        client.click_on("login", wait=0.5)
        client.type_text("ABCDEFGHJKLMNPQR")
        client.move_to(*spot)
        shows = client.fresh_shows()
        self.assertEqual((shows["control"]["colour"], shows["control"]["hover"]), ("red", True))
        shot = client.screenshot("hover-red")
        # Translucent white over red, drawn under the pointer.
        r, g, b = gd.pixel(shot, *spot)
        self.assertTrue(r > 240 and 40 < g < 100 and 40 < b < 100, (r, g, b))

    def reads(self):
        """What anyone asked systemd's stand-in of the unit."""
        path = os.path.join(self.units, "reads.log")
        return open(path).read().splitlines() if os.path.exists(path) else []

    def assert_no_frames_while_watched(self, client, what):
        """At rest the window is told, not asking: woken three times by an
        event that is not input, it draws nothing, and nobody asks systemd
        anything."""
        client.settle()
        frames, reads = client.frames(), self.reads()
        for _ in range(3):
            poked = time.time_ns()
            gd.poke(client.window)
            client.wait_until(lambda: client.idle_since(poked), "the loop woken")
        self.assertEqual(client.frames(), frames, f"frames drawn at rest {what}")
        self.assertEqual(self.reads(), reads, f"systemd asked at rest {what}")

    def test_draws_only_when_something_changes(self):
        client = self.start("quiet")
        self.assert_no_frames_while_watched(client, "after start")
        # Each input is on screen at once, with a few frames and no more.
        inputs = []

        def drawn(label):
            before = client.frames()
            client.settle()
            inputs.append((label, client.frames() - before))
            return client.shows()

        client.click_on("login", wait=0.5)
        client.type_text("ABCDEFGHJKLMNPQR")
        shows = drawn("typed")
        self.assertEqual(shows["status"]["text"], "Click the carrot to connect.")
        spot = gd.circle_top(shows)
        client.move_to(*spot)
        self.assertTrue(drawn("hover")["control"]["hover"], "no hover tint")
        frames = client.frames()
        client.click_on("location", wait=0.5)
        self.assertEqual(len(client.shows()["location"]["list"]), 3,
                         "the location list did not open")
        # A click is a few frames: the press, the release, a popup to measure.
        self.assertLessEqual(client.frames() - frames, 12)
        client.click(*client.entry(1), wait=0.5)
        shows = client.shows()
        self.assertEqual(shows["location"]["list"], [], "choosing did not close the list")
        self.assertEqual(shows["location"]["text"], "UK")
        client.park_mouse()
        self.assert_no_frames_while_watched(client, "after the input")

    def test_window_alive_while_the_message_of_the_day_times_out(self):
        client = self.start("motd-timeout", port=silent_port(self))
        loading = client.shows()
        client.click_on("log", wait=1.0)
        alive = client.shows()
        self.assertFalse([line for line in client.debug_log() if line.startswith("MOTD")],
                         "the transfer ended before the window was checked")
        self.assertEqual(loading["motd"], "Loading message of the day...")
        self.assertEqual(alive["motd"], "Loading message of the day...")
        # The header opened the log's view below it.
        self.assertFalse(loading["log"]["open"])
        self.assertTrue(alive["log"]["open"], "the log did not open")
        client.wait_log("MOTD fetch failed: Timeout was reached", timeout=30)
        # The line is logged before the frame that shows the box's new text.
        shows = client.wait_shows(lambda s: s["motd"] != "Loading message of the day...",
                                  "the message box's new text")
        self.assertEqual(shows["motd"], "Error fetching MOTD.")
        shows = client.wait_shows(
            lambda s: "MOTD fetch failed: Timeout was reached" in client.log_shown(s),
            "the log's view showing the failure")
        self.assertEqual(shows["log"]["shown"][1], len(client.debug_log()) - 1, shows)

    def test_missing_carrot_draws_black_square_and_logs(self):
        # A copy of the program's folder without it; one in the working
        # directory is not looked at.
        plant = {"carrot.png": os.path.join(BIN_DIR, "carrot.png")}
        client = self.start("no-carrot", drop=("carrot.png",), plant=plant)
        shows, colour = client.circle("no-carrot")
        self.assertEqual(colour, "grey")
        shot = client.screenshot("no-carrot")
        self.assertTrue(gd.near(gd.pixel(shot, *gd.circle_top(shows)), gd.GREY),
                        "the circle still shows beside the square")
        x, y = client.at("control")
        self.assertEqual(gd.pixel(shot, x, y), gd.BLACK)
        self.assertEqual(gd.pixel(shot, x - 127, y - 127), gd.BLACK)
        self.assertIn("Could not load carrot.png", client.debug_log())
        self.assertNotIn("Could not load logo.png", client.debug_log())

    def test_debug_log_opens_at_its_end(self):
        client = self.start("debug-log", drop=("carrot.png", "logo.png"))
        client.click_on("log", wait=1.0)
        client.park_mouse()
        shows = client.fresh_shows()
        log = client.debug_log()
        self.assertEqual(shows["log"]["shown"][1], len(log) - 1, f"not at its end: {shows}")
        self.assertIn("Could not load carrot.png", client.log_shown(shows), (shows, log))

    def test_narrower_window_moves_the_control_with_it(self):
        client = self.start("narrow")
        wide_x = client.shows()["control"]["centre"][0]
        gd.xdotool("windowsize", "--sync", client.window, "400", "960")
        client.settle(1.0)
        self.assertEqual(client.window_size(), (400, 960))
        shows, colour = client.circle("narrow")
        # The centre follows the width (200 instead of 240), the height stays.
        self.assertEqual(shows["control"]["centre"], [200, 456])
        self.assertEqual(shows["window"], [400, 960])
        self.assertEqual(shows["status"]["text"], "Please enter login ID above.")
        x, y, w, _ = shows["status"]["rect"]
        self.assertAlmostEqual(x + w / 2, 200, delta=1)
        # Drawn there too.
        shot = client.screenshot("narrow")
        x, y = shows["control"]["centre"]
        edge = shows["control"]["radius"] - 1
        self.assertTrue(gd.near(gd.pixel(shot, x, y - edge), gd.GREY))
        self.assertFalse(gd.near(gd.pixel(shot, wide_x + edge, y), gd.GREY),
                         "the circle should have moved left")
        self.assertTrue(gd.near(gd.pixel(shot, x - edge, y), gd.GREY))


def main():
    global BIN_DIR, ARTIFACTS
    BIN_DIR = os.path.abspath(sys.argv[1])
    ARTIFACTS = os.path.abspath(sys.argv[2])
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2, testRunner=gd.TimedRunner)


if __name__ == "__main__":
    main()
