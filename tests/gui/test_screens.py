"""The window on smaller and scaled screens (Linux, Xvfb), against the stand-in
service and the systemd stand-in.

Usage: tests/gui/xvfb.sh SCREEN python3 test_screens.py BIN_DIR ARTIFACT_DIR CERTS_DIR CONFIG_DIR CLASS
    SmallScreenTest   on a 1280x720 screen
    ScaledScreenTest  on a 1280x1600 screen, at scale 1 and at Xft.dpi 144 (1.5)
"""

import os
import ctypes
import ctypes.util
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import service_fixture as sf  # noqa: E402
from service_fixture import EMPTY_SPOT, LOGIN_ID  # noqa: E402


def set_xft_dpi(dpi):
    """Sets Xft.dpi in the screen's resource database (the root window's
    RESOURCE_MANAGER property, as xrdb -merge does), which GLFW reads the
    content scale from (dpi / 96) when a program starts."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                    ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the X display")
    data = f"Xft.dpi:\t{dpi}\n".encode()
    x11.XChangeProperty(display, x11.XDefaultRootWindow(display),
                        x11.XInternAtom(display, b"RESOURCE_MANAGER", 0),
                        31, 8, 0, data, len(data))  # XA_STRING, PropModeReplace
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)


def red_rows(shot, x, height):
    """The first and last row of column x that show the red of a ready
    control, or None."""
    column = gd.region_pixels(shot, (x, 0, 1, height))
    rows = [y for y in range(height)
            if gd.near(tuple(column[3 * y:3 * y + 3]), gd.RED)]
    return (rows[0], rows[-1]) if rows else None


def text_width(shot, box):
    """How wide the bright text inside box (x, y, w, h) is, in pixels."""
    x, y, w, h = box
    data = gd.region_pixels(shot, box)
    columns = [c for c in range(w)
               if any(min(data[3 * (r * w + c):3 * (r * w + c) + 3]) > 200 for r in range(h))]
    return columns[-1] - columns[0] + 1 if columns else 0


class SmallScreenTest(sf.ServiceFixture):
    def test_window_fits_and_every_control_is_reachable(self):
        client = self.start("small-screen", saved_id=LOGIN_ID.encode())
        width, height = client.window_size()
        self.assertEqual(width, 480)
        self.assertLessEqual(height, 720, "taller than the screen's work area")
        self.assertGreaterEqual(height, 700, "shorter than it needs to be")
        gd.check_scrolled_circle_connects(self, client, height)
        self.assertTrue(self.unit_state("active"))
        # The log opens below the last control and is read by scrolling on.
        client.click_on("log", wait=1.0)
        client.scroll(*EMPTY_SPOT, clicks=10)
        shows = client.fresh_shows()
        self.assertTrue(shows["log"]["open"], shows)
        self.assertIn("VPN connected.", client.log_shown(shows), shows)


class ScaledScreenTest(sf.ServiceFixture):
    def start_fresh(self, name):
        # Each client a working directory and profile of its own; the
        # test's system bus, tunnel service and unit stay.
        self.tmp = tempfile.mkdtemp(prefix="thistlecove-gui-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        return self.start(name, saved_id=LOGIN_ID.encode())

    def test_panel_is_larger_with_the_screen_scale(self):
        plain = self.start_fresh("scale-1")
        self.assertEqual(plain.window_size(), (480, 960))
        plain_shows, _ = plain.circle("scale-1")
        plain_shot = plain.screenshot("scale-1")
        self.assertEqual(plain.close(), 0)
        set_xft_dpi(144)

        client = self.start_fresh("scale-1.5")
        self.assertEqual(client.window_size(), (720, 1440))
        shows, _ = client.circle("scale-1.5")
        shot = client.screenshot("scale-1.5")
        circles = []
        for picture, scale, width in ((plain_shot, 1.0, 480), (shot, 1.5, 720)):
            rows = red_rows(picture, width // 2, int(960 * scale))
            self.assertIsNotNone(rows, f"no red circle at scale {scale}")
            circles.append(rows)
        # The circle: 260 pixels across at scale 1, 390 at 1.5, where the
        # layout puts it, and drawn so.
        (top1, bottom1), (top15, bottom15) = circles
        radius, (_, y1) = plain_shows["control"]["radius"], plain_shows["control"]["centre"]
        self.assertEqual(radius, 130)
        self.assertEqual(shows["control"]["radius"], 195)
        # Half as far down again, but for the font's rounding of the rows above.
        self.assertEqual(shows["control"]["centre"][0], 360)
        self.assertAlmostEqual(shows["control"]["centre"][1], 1.5 * y1, delta=2)
        self.assertAlmostEqual(bottom1 - top1 + 1, 2 * radius, delta=3)
        self.assertAlmostEqual(bottom15 - top15 + 1, 3 * radius, delta=4)
        self.assertAlmostEqual((top15 + bottom15) / 2, shows["control"]["centre"][1], delta=4)
        # The text: the status line half as wide again.
        for report in (plain_shows, shows):
            self.assertEqual(report["status"]["text"], "Click the carrot to connect.")
        lines = []
        for report in (plain_shows, shows):
            x, y, w, h = report["status"]["rect"]
            lines.append((0, y - 2, report["window"][0], h + 4))
        self.assertAlmostEqual(shows["status"]["rect"][2] / plain_shows["status"]["rect"][2], 1.5,
                               delta=0.03)
        ratio = text_width(shot, lines[1]) / text_width(plain_shot, lines[0])
        self.assertAlmostEqual(ratio, 1.5, delta=0.08)
        # A click inside the larger circle, outside what scale 1 would take.
        centre = (360, (top15 + bottom15) // 2)
        client.click(centre[0] + 130, centre[1] + 130, wait=2.0)
        client.park_mouse()
        client.wait_log("VPN connected.")
        self.assertTrue(self.unit_state("active"))


def main():
    sf.BIN_DIR, sf.ARTIFACTS, sf.CERTS, sf.CONFIG_DIR = (os.path.abspath(a) for a in sys.argv[1:5])
    os.makedirs(sf.ARTIFACTS, exist_ok=True)
    gd.run_tests(globals()[sys.argv[5]])


if __name__ == "__main__":
    main()
