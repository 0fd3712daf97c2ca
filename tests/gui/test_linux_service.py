"""The Linux client against the local stand-in service and the stand-in
systemctl: message of the day, the saved login ID, and connecting end to end.

Usage: xvfb-run -a -s "-screen 0 1024x1100x24" python3 test_linux_service.py \\
           BIN_DIR ARTIFACT_DIR CERTS_DIR CONFIG_DIR
"""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
import guidriver as gd  # noqa: E402
import standin_ctl  # noqa: E402

BIN_DIR = ARTIFACTS = CERTS = CONFIG_DIR = None
# The dev build runs the stand-in systemctl by its absolute path.
SYSTEMCTL = os.path.normpath(os.path.join(HERE, "..", "standins", "systemctl"))
LOGIN_ID = "TCV7Q2MXW9ZK4HPA"
SERVICE = "wg-quick@Thistlecove"
# Left of the round control, on the panel itself: the mouse wheel scrolls the
# panel there, and a pointer parked there changes nothing.
EMPTY_SPOT = (12, 420)

# Keys in WireGuard's format; the private one carries a JSON-escaped slash.
SERVER_KEY = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0="
CLIENT_KEY = "aIaO3k\\/Pz8mQ1vTn6Yr0bLc5Hd2Wf9Ej7gKs4Ux2Vkg="
SUCCESS = ('{"success":true,"serverPublicKey":"%s","privateKey":"%s",'
           '"clientIp":"10.7.0.2","serverIp":"192.0.2.1"}' % (SERVER_KEY, CLIENT_KEY))


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="thistlecove-standin-")
        cls.standin = standin_ctl.Standin(cls.state, certs_dir=CERTS)
        cls.standin.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.standin.__exit__(None, None, None)
        shutil.rmtree(cls.state, ignore_errors=True)

    def setUp(self):
        self.standin.clear_requests()
        self.tmp = tempfile.mkdtemp(prefix="thistlecove-gui-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.units = os.path.join(self.tmp, "systemd")
        shutil.rmtree(CONFIG_DIR, ignore_errors=True)

    def start(self, name, saved_id=None, scenario=None, plant=None, cacert=None,
              start_seconds=0):
        """Starts the client in an empty working directory (with `plant`ed
        files); with `cacert`, from a copy of its folder with that bundle;
        the tunnel unit takes `start_seconds` to start."""
        self.standin.set_scenario(scenario or {
            "routes": {"/motd.txt": {"body": "Carrots are ready. 100% organic tunnels!\n"},
                       "/get_server.php": {"body": SUCCESS}}})
        self.run_dir, self.home = gd.prepare_run(self.tmp, BIN_DIR, plant)
        if saved_id is not None:
            with open(os.path.join(self.home, ".thistlecove_loginid"), "wb") as f:
                f.write(saved_id)
        program = os.path.join(BIN_DIR, "thistlecove")
        if cacert:
            program = gd.program_copy(self.tmp, BIN_DIR, "thistlecove", cacert=cacert)
        # A systemctl first on PATH that would leave a mark: the client runs
        # the one it was built with (the stand-in) by its full path.
        self.hostile = os.path.join(self.tmp, "hostile-bin")
        os.makedirs(self.hostile)
        self.hostile_mark = os.path.join(self.tmp, "hostile-systemctl-ran")
        with open(os.path.join(self.hostile, "systemctl"), "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> '{self.hostile_mark}'\nexit 0\n")
        os.chmod(os.path.join(self.hostile, "systemctl"), 0o755)
        env = dict(os.environ, HOME=self.home, ASAN_OPTIONS="detect_leaks=0",
                   PATH=self.hostile + os.pathsep + os.environ["PATH"],
                   THISTLECOVE_SYSTEMCTL_STATE=self.units, THISTLECOVE_WG_CONFIG_DIR=CONFIG_DIR,
                   THISTLECOVE_SYSTEMCTL_START_SECONDS=str(start_seconds))
        client = gd.Client([program], self.run_dir, env, os.path.join(ARTIFACTS, name), name)
        self.addCleanup(client.close)
        client.wait_window()
        return client

    def unit_state(self, what):
        return os.path.exists(os.path.join(self.units, "units", SERVICE, what))

    def systemctl_calls(self):
        try:
            with open(os.path.join(self.units, "calls.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def config_file(self):
        return os.path.join(CONFIG_DIR, "Thistlecove.conf")

    def type_login_id(self, client, text=LOGIN_ID):
        client.click(*gd.LOGIN_FIELD, wait=0.5)
        client.type_text(text)

    def test_message_of_the_day_is_shown(self):
        # A CA bundle planted in the working directory is not trusted: the
        # client keeps to the one beside it and still gets its message.
        client = self.start("motd", plant={"cacert.pem": os.path.join(CERTS, "otherca.pem")})
        shot, _ = client.circle("motd")
        self.assertTrue(gd.shows_text(shot, gd.MOTD_BOX, "Carrots are ready. 100% organic"),
                        gd.read_text(shot, gd.MOTD_BOX))
        self.assertIn("MOTD fetched successfully.", client.debug_log())
        self.assertEqual(self.standin.requests(), ["GET /motd.txt HTTP/1.1"])

    def test_good_ca_only_in_the_working_directory_is_not_used(self):
        client = self.start("motd-wrong-ca", cacert=os.path.join(CERTS, "otherca.pem"),
                            plant={"cacert.pem": os.path.join(CERTS, "ca.pem")})
        client.wait_until(lambda: [e for e in client.debug_log() if e.startswith("MOTD")],
                          "the message of the day")
        shot, _ = client.circle("motd-error")
        self.assertTrue(gd.shows_text(shot, gd.MOTD_BOX, "Error fetching MOTD."),
                        gd.read_text(shot, gd.MOTD_BOX))
        self.assertIn("MOTD fetch failed: SSL peer certificate or SSH remote key was not OK",
                      client.debug_log())
        self.assertEqual(self.standin.requests(), [])

    def test_saved_login_id_is_ready_at_once_and_typing_saves(self):
        client = self.start("saved-id", saved_id=(LOGIN_ID + "\nsecond line\n").encode())
        shot, colour = client.circle("first-frame")
        self.assertTrue(gd.near(colour, gd.RED), f"saved 16-character ID: circle is {colour}")
        self.assertTrue(gd.shows_text(shot, gd.STATUS_LINE, "Click the carrot to connect."))
        self.assertIn("Loaded saved login ID.", client.debug_log())

        # Deleting one character rewrites the file at once.
        client.click(*gd.LOGIN_FIELD, wait=0.5)
        client.key("End", "BackSpace")
        path = os.path.join(self.home, ".thistlecove_loginid")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), LOGIN_ID[:-1].encode())
        self.assertIn("Saved login ID.", client.debug_log())
        _, colour = client.circle("fifteen")
        self.assertTrue(gd.near(colour, gd.GREY))

    def test_connect_and_disconnect_through_the_carrot(self):
        client = self.start("connect")
        self.type_login_id(client)
        client.click(*gd.LOCATION_BOX, wait=0.8)
        client.click(*gd.LOCATION_ENTRIES[2], wait=0.8)
        client.click(*gd.CONTROL_CENTRE, wait=2.0)
        client.wait_log("VPN connected.")

        # The stand-in's keys went into the file, the private key unescaped.
        with open(self.config_file(), "rb") as f:
            text = f.read().decode()
        self.assertIn("PrivateKey = " + CLIENT_KEY.replace("\\/", "/") + "\n", text)
        self.assertIn("PublicKey = " + SERVER_KEY + "\n", text)
        self.assertIn("Endpoint = 192.0.2.1:51820\n", text)
        self.assertEqual(os.stat(self.config_file()).st_mode & 0o777, 0o600)
        self.assertTrue(self.unit_state("active"))
        # Start-up asked once; connected only once the unit was active.
        self.assertEqual(self.systemctl_calls(), ["is-active --quiet " + SERVICE,
                                                  "is-enabled --quiet " + SERVICE,
                                                  "enable --now " + SERVICE,
                                                  "is-active --quiet " + SERVICE])
        request = self.standin.requests()[-1]
        self.assertEqual(request, f"GET /get_server.php?country=Sweden&code={LOGIN_ID} HTTP/1.1")
        log = client.debug_log()
        self.assertIn("Requesting config for code: " + "*" * 12 + LOGIN_ID[-4:], log)
        self.assertFalse(any(LOGIN_ID in line for line in log), "the login ID is logged in full")
        self.assertFalse(any(CLIENT_KEY in line for line in log), "the private key is logged")

        shot, colour = client.circle("connected")
        self.assertTrue(gd.near(colour, gd.GREEN), f"connected: circle is {colour}")
        self.assertTrue(gd.shows_text(shot, gd.STATUS_LINE, "Click carrot to disconnect"))
        # The log has grown past its view while closed: opening it shows the end.
        self.assertGreater(len(log), 20)
        client.click(*gd.DEBUG_LOG_HEADER, wait=1.0)
        shot = client.screenshot("log-open")
        self.assertTrue(gd.shows_text(shot, gd.DEBUG_LOG_VIEW, "VPN tunnel started successfully."),
                        gd.read_text(shot, gd.DEBUG_LOG_VIEW))
        # The field is disabled: typing changes neither it nor the saved file.
        saved = os.path.join(self.home, ".thistlecove_loginid")
        before = open(saved, "rb").read()
        self.assertEqual(before, LOGIN_ID.encode())
        self.assertEqual(os.stat(saved).st_mode & 0o777, 0o600, "a new login file is private")
        client.click(*gd.LOGIN_FIELD, wait=0.5)
        client.key("BackSpace", "BackSpace")
        self.assertEqual(open(saved, "rb").read(), before)

        client.click(*gd.CONTROL_CENTRE, wait=2.0)
        client.wait_log("VPN disconnected.")
        self.assertFalse(self.unit_state("active"))
        self.assertFalse(self.unit_state("enabled"))
        self.assertEqual(self.systemctl_calls()[-2:], ["disable --now " + SERVICE,
                                                       "is-active --quiet " + SERVICE])
        self.assertFalse(os.path.exists(self.hostile_mark), "the systemctl on PATH ran")
        _, colour = client.circle("disconnected")
        self.assertTrue(gd.near(colour, gd.RED), f"disconnected: circle is {colour}")

    def test_closing_while_connected_leaves_the_tunnel_up(self):
        client = self.start("close-connected", saved_id=LOGIN_ID.encode())
        client.click(*gd.CONTROL_CENTRE, wait=2.0)
        client.wait_log("VPN connected.")
        self.assertEqual(client.close(), 0)
        self.assertTrue(self.unit_state("active"))
        self.assertNotIn("disable --now " + SERVICE, self.systemctl_calls())

    def test_force_disconnect_while_not_connected_changes_nothing(self):
        client = self.start("force-disconnect")
        client.click(*gd.FORCE_DISCONNECT, wait=1.5)
        client.wait_log("VPN disconnected.")
        log = client.debug_log()
        at = log.index("Disconnecting VPN...")
        # systemd disables a unit that was never enabled with status 0.
        self.assertEqual(log[at:at + 4], [
            "Disconnecting VPN...", "Uninstalling tunnel service...",
            f"Running: {SYSTEMCTL} disable --now " + SERVICE,
            "Waiting for the tunnel service to stop..."])
        self.assertRegex(log[at + 4], r"^Wait ended after \d+\.\d s\.$")
        self.assertEqual(log[at + 5], "VPN disconnected.")
        _, colour = client.circle("after-force")
        self.assertTrue(gd.near(colour, gd.GREY))

    def test_scrolled_panel_acts_where_it_is_drawn(self):
        # A window shorter than the panel, as a maximised one on a small
        # laptop screen, scrolled down with the wheel over an empty spot.
        client = self.start("scrolled", saved_id=LOGIN_ID.encode())
        gd.xdotool("windowsize", "--sync", client.window, "480", "700")
        client.settle(1.0)
        self.assertEqual(client.window_size(), (480, 700))
        client.scroll_down(*EMPTY_SPOT, 6)
        shot = client.screenshot("scrolled")
        top = gd.first_row(shot, gd.CONTROL_CENTRE[0], gd.RED, 0, 700)
        self.assertIsNotNone(top, "no red circle on screen")
        scroll = gd.CONTROL_CENTRE[1] - gd.CONTROL_RADIUS - top
        # Far enough that a control left at its unscrolled place would cover
        # where "Force Disconnect" and the top of the circle now are.
        unscrolled_bottom = gd.CONTROL_CENTRE[1] + gd.CONTROL_RADIUS
        self.assertGreater(scroll, max(20, gd.FORCE_DISCONNECT[1] - unscrolled_bottom + 10),
                           f"the panel scrolled by {scroll} px only")
        self.assertTrue(gd.near(gd.pixel(shot, gd.CONTROL_CENTRE[0], top + 1), gd.RED))
        self.assertFalse(gd.near(gd.pixel(shot, gd.CONTROL_CENTRE[0], top - 3), gd.RED))

        client.click(gd.FORCE_DISCONNECT[0], gd.FORCE_DISCONNECT[1] - scroll, wait=1.5)
        client.move_to(*EMPTY_SPOT)
        client.wait_log("VPN disconnected.")
        log = client.debug_log()
        self.assertFalse([line for line in log if line.startswith("Requesting config")], log)
        self.assertEqual(self.standin.requests(), ["GET /motd.txt HTTP/1.1"])
        self.assertNotIn("enable --now " + SERVICE, self.systemctl_calls())

        # Inside the drawn circle, above where it would be unscrolled.
        client.click(gd.CONTROL_CENTRE[0], top + 15, wait=2.0)
        client.move_to(*EMPTY_SPOT)
        client.wait_log("VPN connected.")
        self.assertTrue(self.unit_state("active"))
        shot = client.screenshot("scrolled-connected")
        self.assertTrue(gd.near(gd.pixel(shot, gd.CONTROL_CENTRE[0], top + 1), gd.GREEN))

    def begin_slow_connection(self, name):
        """Clicks the control with the log view open, against a configuration
        request that takes 3 s and a unit that takes 6 s to start; returns
        while the unit is still starting, with a screenshot from each wait."""
        client = self.start(name, saved_id=LOGIN_ID.encode(), start_seconds=6, scenario={
            "routes": {"/motd.txt": {"body": "Slow day.\n"},
                       "/get_server.php": {"delay": 3, "body": SUCCESS}}})
        client.click(*gd.DEBUG_LOG_HEADER, wait=1.0)
        client.click(*gd.CONTROL_CENTRE, wait=0.2)
        client.wait_until(lambda: [e for e in client.debug_log() if e.startswith("Requesting")],
                          "the configuration request")
        requesting = client.circle("requesting")
        self.assertNotIn("Installing tunnel service...", client.debug_log(),
                         "the request ended before the screenshot: nothing was checked")
        client.wait_log(f"Running: {SYSTEMCTL} enable --now {SERVICE}")
        starting = client.circle("starting")
        self.assertNotIn("VPN connected.", client.debug_log(),
                         "the unit started before the screenshot: nothing was checked")
        return client, requesting, starting

    def check_busy_screens(self, client, requesting, starting):
        """Both waits showed "Connecting..." over a grey control, and the
        window was drawn anew between them: the log view shows its new lines."""
        for (shot, colour), when in ((requesting, "requesting"), (starting, "starting")):
            self.assertTrue(gd.near(colour, gd.GREY), f"while {when}: circle is {colour}")
            self.assertTrue(gd.shows_text(shot, gd.STATUS_LINE, "Connecting..."),
                            f"while {when}: " + gd.read_text(shot, gd.STATUS_LINE))
        self.assertTrue(gd.differs(requesting[0], starting[0], gd.DEBUG_LOG_VIEW))
        self.assertTrue(gd.shows_text(starting[0], gd.DEBUG_LOG_VIEW, "Installing tunnel service"),
                        gd.read_text(starting[0], gd.DEBUG_LOG_VIEW))
        self.assertFalse(gd.shows_text(requesting[0], gd.DEBUG_LOG_VIEW,
                                       "Installing tunnel service"))
        print(f"\n{client.name}: longest time between frames {client.longest_frame_gap()} ms",
              file=sys.stderr)

    def test_clicks_during_a_connection_start_nothing(self):
        client, requesting, starting = self.begin_slow_connection("busy-clicks")
        client.click(*gd.CONTROL_CENTRE, wait=0)
        client.click(*gd.FORCE_DISCONNECT, wait=0)
        client.click(*gd.LOGIN_FIELD, wait=0)
        client.key("BackSpace")
        self.assertNotIn("VPN connected.", client.debug_log(),
                         "the unit started before the clicks: nothing was checked")
        client.wait_log("VPN connected.")
        client.settle(1.5)
        log = client.debug_log()
        self.assertNotIn("Disconnecting VPN...", log)
        self.assertEqual(log.count("Preparing to connect VPN..."), 1)
        calls = self.systemctl_calls()
        self.assertEqual(calls.count("enable --now " + SERVICE), 1, calls)
        self.assertFalse([c for c in calls if c.startswith("disable")], calls)
        self.assertEqual(len([r for r in self.standin.requests() if "get_server" in r]), 1)
        with open(os.path.join(self.home, ".thistlecove_loginid"), "rb") as f:
            self.assertEqual(f.read(), LOGIN_ID.encode())
        _, colour = client.circle("connected")
        self.assertTrue(gd.near(colour, gd.GREEN), f"after the action: circle is {colour}")
        self.check_busy_screens(client, requesting, starting)

    def test_closing_during_a_connection_finishes_it_first(self):
        client, requesting, starting = self.begin_slow_connection("busy-close")
        gd.request_close(int(client.window))
        self.assertEqual(client.close(timeout=30), 0)
        self.assertTrue(self.unit_state("active"))
        self.assertIn("VPN connected.", client.debug_log())
        self.check_busy_screens(client, requesting, starting)

    def set_unit(self, enabled, active):
        unit = os.path.join(self.units, "units", SERVICE)
        os.makedirs(unit, exist_ok=True)
        for flag, on in (("enabled", enabled), ("active", active)):
            if on:
                open(os.path.join(unit, flag), "w").close()

    def test_starts_connected_when_the_tunnel_runs(self):
        self.set_unit(enabled=True, active=True)
        client = self.start("start-connected")
        shot, colour = client.circle("first-frame")
        self.assertTrue(gd.near(colour, gd.GREEN), f"tunnel up at start: circle is {colour}")
        self.assertTrue(gd.shows_text(shot, gd.STATUS_LINE, "Click carrot to disconnect"))
        self.assertIn("Tunnel service is running.", client.debug_log())
        # So one click takes it down.
        client.click(*gd.CONTROL_CENTRE, wait=2.0)
        client.wait_log("VPN disconnected.")
        self.assertFalse(self.unit_state("active"))
        self.assertEqual(self.standin.requests(), ["GET /motd.txt HTTP/1.1"])

    def test_refused_configuration_stays_red(self):
        reply = SUCCESS.replace('"serverIp":"192.0.2.1"', '"serverIp":""')
        client = self.start("refused", saved_id=LOGIN_ID.encode(), scenario={
            "routes": {"/get_server.php": {"body": reply}}})
        client.click(*gd.CONTROL_CENTRE, wait=2.0)
        client.wait_log("Failed to connect VPN.")
        log = client.debug_log()
        self.assertIn("Tunnel service did not start.", log)
        self.assertNotIn("VPN connected.", log)
        self.assertFalse(self.unit_state("active"))
        _, colour = client.circle("refused")
        self.assertTrue(gd.near(colour, gd.RED), f"refused file: circle is {colour}")

    def test_failure_reply_writes_no_file_and_runs_no_command(self):
        # A zero byte in the reply must not cut the log view short.
        client = self.start("failure-reply", saved_id=LOGIN_ID.encode(), scenario={
            "routes": {"/get_server.php": {
                "body": '{"success":false,"error":"no such\u0000 account"}'}}})
        client.click(*gd.CONTROL_CENTRE, wait=2.0)
        client.wait_log("Failed to fetch VPN config.")
        log = client.debug_log()
        self.assertIn("Server reported failure.", log)
        client.click(*gd.DEBUG_LOG_HEADER, wait=1.0)
        client.park_mouse()
        shot = client.screenshot("log-open")
        self.assertTrue(gd.shows_text(shot, gd.DEBUG_LOG_VIEW, "Failed to fetch VPN config."),
                        gd.read_text(shot, gd.DEBUG_LOG_VIEW))
        self.assertFalse(os.path.exists(self.config_file()))
        # Only start-up's question.
        self.assertEqual(self.systemctl_calls(), ["is-active --quiet " + SERVICE])
        _, colour = client.circle("after-failure")
        self.assertTrue(gd.near(colour, gd.RED))


def main():
    global BIN_DIR, ARTIFACTS, CERTS, CONFIG_DIR
    BIN_DIR, ARTIFACTS, CERTS, CONFIG_DIR = (os.path.abspath(a) for a in sys.argv[1:5])
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
