"""The Windows client under Wine against the local stand-in service and the
stand-in wireguard.exe: message of the day over Schannel, the saved login ID,
and connecting end to end through Wine's service manager. Every case starts
the client in a working directory holding what a hostile user would plant
there: programs named like the ones it runs, and a CA bundle of another CA.
The tunnel service's timing and the window kept alive meanwhile are in
wine_tunnel_cases.py, the window following a tunnel changed outside it and
the server's handshakes in wine_watch_cases.py, clicks as people give them
and a wireguard.exe that never returns in wine_worker_cases.py, the
keyboard, the clipboard and the one window in wine_keyboard_cases.py, the
notification area's icon in wine_tray_cases.py; the
prefix, the stand-ins and start() in wine_fixture.py.

Usage: tests/gui/xvfb.sh 1280x1200x24 python3 test_windows_wine.py \\
           WINDOWS_BIN_DIR ARTIFACT_DIR CERTS_DIR [CLASS...]

The screen is 1200 pixels high because Wine shrinks a 960-pixel window to fit
a smaller one. Each class (CTest runs them side by side) has a Wine prefix and
a stand-in of its own, shared by its cases; THISTLECOVE_WINE_TEMPLATE makes
the prefix a copy of one made once.
"""

import os
import re
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import wine_fixture as wf  # noqa: E402
from wine_fixture import (CLIENT_KEY, CONFIG, LOGIN_ID, NOT_INSTALLED, SERVER_KEY,  # noqa: E402
                          WIREGUARD)
from wine_tunnel_cases import TunnelServiceCases, WindowAliveCases  # noqa: E402
from wine_keyboard_cases import KeyboardCases  # noqa: E402
from wine_watch_cases import WatchCases  # noqa: E402
from wine_tray_cases import TrayCases  # noqa: E402
from wine_worker_cases import WorkerCases  # noqa: E402


class WineSessionTest(wf.WineFixture):
    def test_window_message_of_the_day_and_typed_login_id(self):
        client = self.start("motd-and-id")
        self.assertEqual(client.window_size(), (480, 960))
        shows, colour = client.circle("start")
        self.assertEqual(colour, "grey", "no login ID")
        # start() saw "MOTD fetched successfully."; the text is on screen too.
        self.assertEqual(shows["motd"], wf.MOTD)
        self.assertEqual(self.standin.requests(), ["GET /motd.txt HTTP/1.1"])

        self.type_login_id(client)
        shows, colour = client.circle("sixteen")
        self.assertEqual(colour, "red", f"16 characters: circle is {colour}")
        self.assertEqual(shows["status"]["text"], "Click the carrot to connect.")
        self.assertEqual(shows["login"]["text"], LOGIN_ID)
        # The text is drawn, and drawn where the report says.
        gd.check_drawn_text(self, client, "sixteen", ("Carrots are ready.",))
        self.assertEqual(self.saved_id(), LOGIN_ID.encode())
        self.assertEqual(client.close(), 0, "the client did not shut down cleanly")

    def test_connect_and_disconnect_through_the_carrot(self):
        client = self.start("connect")
        self.type_login_id(client)
        client.click_on("control", wait=2.0)
        client.wait_log("VPN connected.", timeout=60)

        # The stand-in's keys went into the file, the private key unescaped,
        # with the line ends of a Windows text file.
        with open(self.config_file, "rb") as f:
            data = f.read()
        self.assertIn(b"PrivateKey = " + CLIENT_KEY.replace("\\/", "/").encode() + b"\r\n", data)
        self.assertIn(b"Address = 10.7.0.2\r\n", data)
        self.assertIn(b"PublicKey = " + SERVER_KEY.encode() + b"\r\n", data)
        self.assertIn(b"Endpoint = 192.0.2.1:51820\r\n", data)
        self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), "a line ends without CR")
        status, out = self.service_state()
        self.assertTrue(status == 0 and "RUNNING" in out, f"sc query exited with {status}:\n{out}")
        self.assertEqual(self.wireguard_calls(), ["/installtunnelservice " + CONFIG])
        self.assertTrue(self.wireguard_calls(service=True), "the service program never ran")
        self.assertEqual(self.standin.requests()[-1],
                         f"GET /get_server.php?country=Holland&code={LOGIN_ID} HTTP/1.1")
        log = client.debug_log()
        self.assertIn(f"Running: {WIREGUARD} /installtunnelservice " + CONFIG, log)
        self.assertFalse(any(CLIENT_KEY in line for line in log), "the private key is logged")

        shows, colour = client.circle("connected")
        self.assertEqual(colour, "green", f"connected: circle is {colour}")
        self.assertEqual(shows["status"]["text"], "Click carrot to disconnect")
        self.assertFalse(shows["login"]["enabled"])
        # The field is disabled: typing changes neither it nor the saved file.
        self.assertEqual(self.saved_id(), LOGIN_ID.encode())
        client.click_on("login", wait=0.5)
        client.key("End", "BackSpace", "BackSpace")
        self.assertEqual(self.saved_id(), LOGIN_ID.encode())

        client.click_on("control", wait=2.0)
        client.wait_log("VPN disconnected.", timeout=60)
        # Disconnected means gone: sc query no longer finds it.
        status, out = self.service_state()
        self.assertTrue(status != 0 and "RUNNING" not in out,
                        f"the service is still installed:\n{out}")
        self.assertEqual(self.wireguard_calls()[-1], "/uninstalltunnelservice Thistlecove")
        self.assert_colour(client, "disconnected", "red")

        # At once again: the install finds nothing left of the old service.
        client.click_on("control", wait=0.5)
        client.wait_until(lambda: client.debug_log().count("VPN connected.") == 2,
                          "the second connection", timeout=60)
        self.assertNotIn("Failed to connect VPN.", client.debug_log())
        self.wait_service(True)
        self.assertEqual(self.wireguard_calls(), ["/installtunnelservice " + CONFIG,
                                                  "/uninstalltunnelservice Thistlecove",
                                                  "/installtunnelservice " + CONFIG])
        self.assertEqual(self.wireguard_calls(service=True)[-1], wf.running_line("192.0.2.1"))
        self.assert_colour(client, "connected-again", "green")
        self.assertEqual(self.planted_runs(), [], "a program planted in the working directory ran")

    def test_force_disconnect_while_not_connected_changes_nothing(self):
        client = self.start("force-disconnect", saved_id=LOGIN_ID.encode())
        _, before = client.circle("before-force")
        self.assertEqual(before, "red", f"saved login ID: circle is {before}")
        client.click_on("force", wait=1.5)
        client.wait_log("VPN disconnected.", timeout=60)
        log = client.debug_log()
        at = log.index("Disconnecting VPN...")
        # The stand-in's own failure status (cmd's 9009 would mean it was not
        # found); sc query then finds no service, so nothing is connected.
        self.assertEqual(log[at:at + 6], [
            "Disconnecting VPN...", "Uninstalling tunnel service...",
            f"Running: {WIREGUARD} /uninstalltunnelservice Thistlecove",
            "Command failed with exit code 1", "Tunnel service was already gone.",
            "VPN disconnected."])
        self.assertEqual(self.wireguard_calls(), ["/uninstalltunnelservice Thistlecove"])
        self.assertEqual(self.planted_runs(), [])
        _, after = client.circle("after-force")
        self.assertEqual(after, "red", f"after a failed disconnect: circle is {after}")

    def test_failure_reply_writes_no_file_and_runs_no_command(self):
        client = self.start("failure-reply", saved_id=LOGIN_ID.encode(), scenario={
            "routes": {"/get_server.php": {"body": '{"success":false}'}}})
        client.click_on("control", wait=2.0)
        client.wait_log("Failed to fetch VPN config.", timeout=60)
        log = client.debug_log()
        self.assertIn("Server reported failure.", log)
        self.assertFalse([line for line in log if line.startswith("Running:")], log)
        self.assertFalse(os.path.exists(self.config_file))
        self.assertEqual(self.wireguard_calls(), [])
        _, colour = client.circle("after-failure")
        self.assertEqual(colour, "red")
        gd.check_failure_line(self, client, "refused-id", "The service refused this login ID.")
        # The service closes the connection without a word: another line.
        self.standin.set_scenario({"routes": {"/get_server.php": {"drop": True}}})
        client.click_on("control", wait=2.0)
        client.wait_until(lambda: client.debug_log().count("Failed to fetch VPN config.") == 2,
                          "the second attempt", timeout=60)
        gd.check_failure_line(self, client, "unreachable", "The service cannot be reached.")

    def test_no_tunnel_manager_installed_says_so_and_runs_nothing(self):
        os.rename(self.wireguard_exe, self.wireguard_exe + ".away")
        self.addCleanup(os.rename, self.wireguard_exe + ".away", self.wireguard_exe)
        client = self.start("not-installed", saved_id=LOGIN_ID.encode())
        client.click_on("control", wait=2.0)
        client.wait_log(NOT_INSTALLED, timeout=60)
        client.wait_log("Failed to connect VPN.", timeout=30)
        log = client.debug_log()
        self.assertFalse([line for line in log if line.startswith("Running:")], log)
        self.assertFalse(os.path.exists(self.config_file))
        self.assertEqual(self.wireguard_calls(), [])
        self.assertEqual(self.planted_runs(), [])
        self.assert_colour(client, "not-installed", "red")
        gd.check_failure_line(self, client, "not-installed-line",
                              "WireGuard for Windows is not installed.")

    def test_ca_bundle_only_from_the_program_folder(self):
        # Another CA's bundle beside the exe; the good one only in the working
        # directory, where it must not be read.
        program = gd.program_copy(self.tmp_case, wf.PATHS["bin"], "thistlecove.exe",
                                  cacert=os.path.join(wf.PATHS["certs"], "otherca.pem"))
        real_plant = self.plant

        def plant_good_ca(run_dir):
            real_plant(run_dir)
            shutil.copy(os.path.join(wf.PATHS["bin"], "cacert.pem"),
                        os.path.join(run_dir, "cacert.pem"))
        self.plant = plant_good_ca
        client = self.start("wrong-ca-beside-exe", program=program, motd_ok=False)
        # The window comes first; the transfer ends after it.
        client.wait_until(lambda: any(line.startswith("MOTD fetch failed: ")
                                      for line in client.debug_log()), "the failed transfer")
        shows = client.wait_shows(lambda s: s["motd"] != "Loading message of the day...",
                                  "the message box's new text")
        self.assertEqual(shows["motd"], "Error fetching MOTD.")
        self.assertEqual(self.standin.requests(), [], "the TLS handshake should have failed")
        self.assertEqual(client.close(), 0)


class WineSmallScreenTest(wf.WineFixture):
    """On a 1280x720 screen: shorter than the panel."""

    def test_window_fits_and_the_scrolled_circle_connects(self):
        client = self.start("small-screen", saved_id=LOGIN_ID.encode())
        width, height = client.window_size()
        self.assertEqual(width, 480)
        client.wait_until(lambda: tray_icon_sizes(client), "the tray's pictures drawn")
        self.assertEqual(tray_icon_sizes(client), [16])
        self.assertLessEqual(height, 720, "taller than the screen")
        gd.check_scrolled_circle_connects(self, client, height, log_timeout=60)
        self.wait_service(True)


def tray_icon_sizes(client):
    """The sizes the tray's pictures were drawn at, as the probe reported."""
    with open(client.stderr_path, "rb") as f:
        return [int(n) for n in re.findall(rb"^tray-icon-size (\d+)\r?$", f.read(), re.M)]


class WineScaledScreenTest(wf.WineFixture):
    """At 144 dots per inch (Windows' 150 %), set in the prefix's registry
    as Windows' display settings do."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        status, _ = cls.wine.run("wine", "reg", "add", "HKCU\\Control Panel\\Desktop", "/v",
                                 "LogPixels", "/t", "REG_DWORD", "/d", "144", "/f")
        if status != 0:
            raise AssertionError(f"reg add failed:\n{cls.wine.last_stderr()}")
        # Wine reads it when its processes start.
        cls.wine.kill()

    def test_panel_is_larger_with_the_screen_scale(self):
        client = self.start("scaled", saved_id=LOGIN_ID.encode())
        self.assertEqual(client.window_size(), (720, 1440))
        # The tray's pictures at the small-icon size of 150 % (16 at 100 %).
        client.wait_until(lambda: tray_icon_sizes(client), "the tray's pictures drawn")
        self.assertEqual(tray_icon_sizes(client), [24])
        shows, _ = client.circle("scaled")
        self.assertEqual(shows["control"]["radius"], 195, shows)
        self.assertEqual(shows["status"]["text"], "Click the carrot to connect.")
        shot = client.screenshot("scaled")
        column = gd.region_pixels(shot, (360, 0, 1, 1440))
        rows = [y for y in range(1440) if gd.near(tuple(column[3 * y:3 * y + 3]), gd.RED)]
        self.assertTrue(rows, "no red circle on screen")
        top, bottom = rows[0], rows[-1]
        # Drawn as large as the report says, where it says.
        self.assertAlmostEqual(bottom - top + 1, 2 * shows["control"]["radius"], delta=4)
        self.assertAlmostEqual((top + bottom) / 2, shows["control"]["centre"][1], delta=3)
        # A click inside the larger circle, outside what scale 1 would take.
        x, y = shows["control"]["centre"]
        client.click(x + 130, y + 130, wait=2.0)
        client.park_mouse()
        client.wait_log("VPN connected.", timeout=60)
        self.wait_service(True)


class WineTunnelTest(TunnelServiceCases, wf.WineFixture):
    pass


class WineAliveTest(WindowAliveCases, WorkerCases, wf.WineFixture):
    pass


class WineWatchTest(WatchCases, wf.WineFixture):
    pass


class WineKeyboardTest(KeyboardCases, wf.WineFixture):
    pass


class WineTrayTest(TrayCases, wf.WineFixture):
    pass


CLASSES = (WineSessionTest, WineTunnelTest, WineAliveTest, WineWatchTest, WineKeyboardTest,
           WineTrayTest,
           WineSmallScreenTest, WineScaledScreenTest)


def main():
    wf.configure(*(os.path.abspath(a) for a in sys.argv[1:4]))
    os.makedirs(wf.PATHS["artifacts"], exist_ok=True)
    # A kill ends the run like Ctrl-C, so the prefix's processes and the
    # stand-in still go (unittest skips class cleanups on an interrupt).
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2, testRunner=gd.TimedRunner)
    finally:
        for case_class in CLASSES:
            case_class.doClassCleanups()


if __name__ == "__main__":
    main()
