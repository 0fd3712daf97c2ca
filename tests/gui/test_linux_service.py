"""The Linux client against the local stand-in service and the systemd
stand-in: message of the day, the saved login ID, and connecting end to end.

Usage: tests/gui/xvfb.sh 1024x1100x24 python3 test_linux_service.py \\
           BIN_DIR ARTIFACT_DIR CERTS_DIR CONFIG_DIR

CONFIG_DIR is the client's tunnel configuration directory for this run (a test
build takes it from THISTLECOVE_TEST_CONFIG_DIR); it is replaced.
THISTLECOVE_TEST_SHARD="I/N" runs a share of the cases (guidriver.run_tests).
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import service_fixture as sf  # noqa: E402
import watch_checks as wc  # noqa: E402
from service_fixture import (ASK_START, CLIENT_KEY, EMPTY_SPOT, INSTALL, LOGIN_ID,  # noqa: E402
                             REMOVE, SERVER_KEY, SUCCESS, UNIT)


class ServiceTest(sf.ServiceFixture):
    def test_message_of_the_day_is_shown(self):
        # A CA bundle planted in the working directory is not trusted: the
        # client keeps to the one beside it and still gets its message.
        client = self.start("motd", plant={"cacert.pem": os.path.join(sf.CERTS, "otherca.pem")})
        # The first frame knows the tunnel already; the message comes when
        # its transfer ends.
        shows = client.wait_shows(lambda s: s["motd"] != "Loading message of the day...",
                                  "the message of the day")
        self.assertEqual(shows["motd"], "Carrots are ready. 100% organic tunnels!\n")
        self.assertIn("MOTD fetched successfully.", client.debug_log())
        self.assertEqual(self.standin.requests(), ["GET /motd.txt HTTP/1.1"])

    def test_good_ca_only_in_the_working_directory_is_not_used(self):
        client = self.start("motd-wrong-ca", cacert=os.path.join(sf.CERTS, "otherca.pem"),
                            plant={"cacert.pem": os.path.join(sf.CERTS, "ca.pem")})
        client.wait_until(lambda: [e for e in client.debug_log() if e.startswith("MOTD")],
                          "the message of the day")
        shows, _ = client.circle("motd-error")
        self.assertEqual(shows["motd"].strip(), "Error fetching MOTD.")
        self.assertIn("MOTD fetch failed: SSL peer certificate or SSH remote key was not OK",
                      client.debug_log())
        self.assertEqual(self.standin.requests(), [])

    def test_saved_login_id_is_ready_at_once_and_typing_saves(self):
        client = self.start("saved-id", saved_id=(LOGIN_ID + "\nsecond line\n").encode())
        shows, colour = client.circle("first-frame")
        self.assertEqual(colour, "red", f"saved 16-character ID: circle is {colour}")
        self.assertEqual(shows["status"]["text"], "Click the carrot to connect.")
        self.assertIn("Loaded saved login ID.", client.debug_log())

        # Deleting one character rewrites the file at once.
        client.click_on("login", wait=0.5)
        client.key("End", "BackSpace")
        path = os.path.join(self.home, ".thistlecove_loginid")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), LOGIN_ID[:-1].encode())
        self.assertIn("Saved login ID.", client.debug_log())
        _, colour = client.circle("fifteen")
        self.assertEqual(colour, "grey")

    def test_connect_and_disconnect_through_the_carrot(self):
        client = self.start("connect")
        self.type_login_id(client)
        client.click_on("location", wait=0.8)
        client.click(*client.entry(2), wait=0.8)
        client.click_on("control", wait=2.0)
        client.wait_log("VPN connected.")

        # The stand-in's keys went into the file, the private key unescaped.
        with open(self.config_file(), "rb") as f:
            text = f.read().decode()
        self.assertIn("PrivateKey = " + CLIENT_KEY.replace("\\/", "/") + "\n", text)
        self.assertIn("PublicKey = " + SERVER_KEY + "\n", text)
        self.assertIn("Endpoint = 192.0.2.1:51820\n", text)
        self.assertEqual(os.stat(self.config_file()).st_mode & 0o777, 0o600)
        self.assertTrue(self.unit_state("active"))
        # systemd was asked to enable, reload and start, and nothing else;
        # the connection is said only after the start's wait.
        self.assertEqual(self.systemd_calls(), INSTALL)
        log = client.debug_log()
        asked = [f"Asking systemd: EnableUnitFiles {UNIT}", "Asking systemd: Reload", ASK_START]
        self.assertEqual([line for line in log if line.startswith("Asking systemd: ")], asked, log)
        self.assertLess(log.index(ASK_START), log.index("Waiting for the tunnel service to start..."))
        self.assertLess(log.index("Waiting for the tunnel service to start..."),
                        log.index("VPN connected."))
        request = self.standin.requests()[-1]
        self.assertEqual(request, f"GET /get_server.php?country=Sweden&code={LOGIN_ID} HTTP/1.1")
        log = client.debug_log()
        self.assertIn("Requesting config for code: " + "*" * 12 + LOGIN_ID[-4:], log)
        self.assertFalse(any(LOGIN_ID in line for line in log), "the login ID is logged in full")
        self.assertFalse(any(CLIENT_KEY in line for line in log), "the private key is logged")

        shows, colour = client.circle("connected")
        self.assertEqual(colour, "green", f"connected: circle is {colour}")
        self.assertEqual(shows["status"]["text"], "Click carrot to disconnect")
        # The log has grown past its view while closed: opening it shows the end.
        self.assertGreater(len(log), 20)
        client.click_on("log", wait=1.0)
        shows = client.fresh_shows()
        self.assertIn("VPN tunnel started successfully.", client.log_shown(shows), shows)
        self.assertFalse(shows["login"]["enabled"], "the field takes typing while connected")
        # The field is disabled: typing changes neither it nor the saved file.
        saved = os.path.join(self.home, ".thistlecove_loginid")
        before = open(saved, "rb").read()
        self.assertEqual(before, LOGIN_ID.encode())
        self.assertEqual(os.stat(saved).st_mode & 0o777, 0o600, "a new login file is private")
        client.click_on("login", wait=0.5)
        client.key("BackSpace", "BackSpace")
        self.assertEqual(open(saved, "rb").read(), before)

        client.click_on("control", wait=2.0)
        client.wait_log("VPN disconnected.")
        self.assertFalse(self.unit_state("active"))
        self.assertFalse(self.unit_state("enabled"))
        self.assertEqual(self.systemd_calls(), INSTALL + REMOVE)
        self.assertFalse(os.path.exists(self.hostile_mark), "the systemctl on PATH ran")
        _, colour = client.circle("disconnected")
        self.assertEqual(colour, "red", f"disconnected: circle is {colour}")

    def test_closing_while_connected_leaves_the_tunnel_up(self):
        client = self.start("close-connected", saved_id=LOGIN_ID.encode())
        client.click_on("control", wait=2.0)
        client.wait_log("VPN connected.")
        self.assertEqual(client.close(), 0)
        self.assertTrue(self.unit_state("active"))
        self.assertEqual(self.systemd_calls(), INSTALL)

    def test_force_disconnect_while_not_connected_changes_nothing(self):
        client = self.start("force-disconnect")
        client.click_on("force", wait=1.5)
        client.wait_log("VPN disconnected.")
        log = client.debug_log()
        at = log.index("Disconnecting VPN...")
        # systemd disables and stops a unit that was never enabled without
        # a complaint.
        self.assertEqual(log[at:at + 6], [
            "Disconnecting VPN...", "Uninstalling tunnel service...",
            f"Asking systemd: DisableUnitFiles {UNIT}", "Asking systemd: Reload",
            f"Asking systemd: StopUnit {UNIT} replace",
            "Waiting for the tunnel service to stop..."])
        self.assertRegex(log[at + 6], r"^Wait ended after \d+\.\d s\.$")
        self.assertEqual(log[at + 7], "VPN disconnected.")
        self.assertEqual(self.systemd_calls(), REMOVE)
        _, colour = client.circle("after-force")
        self.assertEqual(colour, "grey")

    def test_window_shows_before_a_slow_message_of_the_day(self):
        client = self.start("motd-slow", scenario={
            # 4 s of the 5-second time-out from the moment the connection
            # opens: the client's TLS set-up, slow on a loaded test machine,
            # falls inside it as it does inside the time-out.
            "routes": {"/motd.txt": {"delay": 4, "delay_from": "connect",
                                     "body": "Slow carrots today.\n"},
                       "/get_server.php": {"body": SUCCESS}}})
        loading = client.shows()
        self.assertNotIn("MOTD fetched successfully.", client.debug_log(),
                         "the message came before the window was checked")
        client.wait_log("MOTD fetched successfully.", timeout=30)
        fetched = client.wait_shows(lambda s: s["motd"] != loading["motd"], "the message shown")
        self.assertEqual(loading["motd"], "Loading message of the day...")
        self.assertEqual(fetched["motd"].strip(), "Slow carrots today.")
        # Frames were drawn before the message arrived, not only after it.
        with open(client.stderr_path, "rb") as f:
            err = f.read().decode("utf-8", "replace")
        self.assertLess(err.find("bench-frame 1 "), err.find("MOTD fetched successfully."))
        self.assertEqual(self.standin.requests(), ["GET /motd.txt HTTP/1.1"])

    def start_connected(self, name):
        """A client that has connected and logged its first handshake, with
        the pointer off the control."""
        client = self.start(name, saved_id=LOGIN_ID.encode())
        client.click_on("control", wait=2.0)
        client.wait_log("VPN connected.")
        client.wait_until(lambda: [e for e in client.debug_log() if e.startswith("Handshake")],
                          "the first handshake")
        client.park_mouse()
        return client

    def test_connected_window_draws_about_once_a_second(self):
        client = self.start_connected("connected-frames")
        # The statistics' reads are the clock: about one a second while
        # shown; the unit's state is not asked meanwhile (systemd tells).
        asked = len(self.statistics_reads())
        client.wait_until(lambda: len(self.statistics_reads()) >= asked + 1, "a read",
                          timeout=60)
        frames, reads, began = client.frames(), self.systemd_reads(), time.monotonic()
        client.wait_until(lambda: len(self.statistics_reads()) >= asked + 6,
                          "five more reads", timeout=60)
        took = time.monotonic() - began
        drawn = client.frames() - frames
        # Five of the watch's seconds, however late a busy machine reads.
        self.assertGreaterEqual(took, 4.0, "the statistics are read more often than once a second")
        self.assertEqual(self.systemd_reads(), reads, "the unit's state asked at rest")
        self.assertEqual(set(self.statistics_reads()), {sf.STATISTICS_READ})
        # The handshake's age changes every second: about a frame each, and
        # nowhere near a frame per display refresh.
        self.assertGreaterEqual(drawn, 2, "the health line stood still")
        self.assertLessEqual(drawn, 3 * took, f"{drawn} frames over {took:.1f} s at rest")
        shows = client.shows()
        self.assertRegex(shows["detail"]["rows"][0], r"^Handshake at \d\d:\d\d:\d\d$", shows)

    def test_minimised_window_draws_nothing_and_reads_statistics_rarely(self):
        client = self.start_connected("minimised")
        wc.check_minimised_window_rests(
            self, client, lambda: (len(self.systemd_reads()), len(self.statistics_reads())))

    def test_scrolled_panel_acts_where_it_is_drawn(self):
        # A window shorter than the panel, as a maximised one on a small
        # laptop screen, scrolled down with the wheel over an empty spot.
        client = self.start("scrolled", saved_id=LOGIN_ID.encode())
        gd.xdotool("windowsize", "--sync", client.window, "480", "700")
        client.settle(1.0)
        self.assertEqual(client.window_size(), (480, 700))
        unscrolled = client.shows()
        client.scroll(*EMPTY_SPOT, clicks=6)
        shows = client.fresh_shows()
        scroll = unscrolled["control"]["centre"][1] - shows["control"]["centre"][1]
        self.assertEqual(shows["scroll"], scroll, shows)
        # Far enough that a control left at its unscrolled place would cover
        # where "Force Disconnect" and the top of the circle now are.
        x, y = unscrolled["control"]["centre"]
        unscrolled_bottom = y + unscrolled["control"]["radius"]
        self.assertLess(gd.centre(shows["force"]["rect"])[1], unscrolled_bottom - 10, shows)
        # Drawn where the report says: red at its top, not above it.
        shot = client.screenshot("scrolled")
        top = gd.circle_top(shows)[1] - 1
        self.assertTrue(gd.near(gd.pixel(shot, x, top + 1), gd.RED))
        self.assertFalse(gd.near(gd.pixel(shot, x, top - 3), gd.RED))

        client.click_on("force", wait=1.5)
        client.move_to(*EMPTY_SPOT)
        client.wait_log("VPN disconnected.")
        log = client.debug_log()
        self.assertFalse([line for line in log if line.startswith("Requesting config")], log)
        self.assertEqual(self.standin.requests(), ["GET /motd.txt HTTP/1.1"])
        self.assertEqual(self.systemd_calls(), REMOVE)

        # Inside the drawn circle, above where it would be unscrolled.
        self.assertLess(top + 15, y - unscrolled["control"]["radius"])
        client.click(x, top + 15, wait=2.0)
        client.move_to(*EMPTY_SPOT)
        client.wait_log("VPN connected.")
        self.assertTrue(self.unit_state("active"))
        # The frame that shows it comes after the watch's first look, which
        # reads the unit and the statistics first.
        shows = client.wait_shows(lambda s: s["control"]["colour"] == "green", "a green circle")
        self.assertEqual(shows["scroll"], scroll)
        shot = client.screenshot("scrolled-connected")
        self.assertTrue(gd.near(gd.pixel(shot, x, top + 1), gd.GREEN))

    def test_clicks_during_a_connection_start_nothing(self):
        # "Force Disconnect" is the one control that acts then (it ends the
        # attempt): test_linux_worker.py has it.
        client, requesting, starting = self.begin_slow_connection("busy-clicks")
        client.click_on("control", wait=0)
        client.click_on("login", wait=0)
        client.key("BackSpace")
        self.assertNotIn("VPN connected.", client.debug_log(),
                         "the unit started before the clicks: nothing was checked")
        client.wait_log("VPN connected.")
        client.settle(1.5)
        log = client.debug_log()
        self.assertNotIn("Disconnecting VPN...", log)
        self.assertEqual(log.count("Preparing to connect VPN..."), 1)
        self.assertEqual(self.systemd_calls(), INSTALL)
        self.assertEqual(len([r for r in self.standin.requests() if "get_server" in r]), 1)
        with open(os.path.join(self.home, ".thistlecove_loginid"), "rb") as f:
            self.assertEqual(f.read(), LOGIN_ID.encode())
        _, colour = client.circle("connected")
        self.assertEqual(colour, "green", f"after the action: circle is {colour}")
        self.check_busy_screens(client, requesting, starting)

    def test_closing_during_a_connection_ends_it_and_leaves_no_unit(self):
        client, requesting, starting = self.begin_slow_connection("busy-close")
        gd.request_close(int(client.window))
        self.assertEqual(client.close(timeout=60), 0)
        log = client.debug_log()
        self.assertIn("Connection attempt stopped.", log)
        self.assertNotIn("VPN connected.", log)
        self.assertFalse(self.unit_state("active"))
        self.assertFalse(self.unit_state("enabled"))
        self.check_busy_screens(client, requesting, starting)

    def test_starts_connected_when_the_tunnel_runs(self):
        self.set_unit(enabled=True, active=True)
        client = self.start("start-connected")
        shows, colour = client.circle("first-frame")
        self.assertEqual(colour, "green", f"tunnel up at start: circle is {colour}")
        self.assertEqual(shows["status"]["text"], "Click carrot to disconnect")
        self.assertIn("Tunnel service is running.", client.debug_log())
        # So one click takes it down.
        client.click_on("control", wait=2.0)
        client.wait_log("VPN disconnected.")
        self.assertFalse(self.unit_state("active"))
        self.assertEqual(self.standin.requests(), ["GET /motd.txt HTTP/1.1"])

    def test_refused_configuration_stays_red_says_why_and_leaves_no_unit(self):
        # A well-formed server name that does not resolve: only the tunnel finds out.
        reply = SUCCESS.replace('"serverIp":"192.0.2.1"', '"serverIp":"nl-1.thistlecove.invalid"')
        client = self.start("refused", saved_id=LOGIN_ID.encode(), scenario={
            "routes": {"/get_server.php": {"body": reply}}})
        client.click_on("control", wait=2.0)
        client.wait_log("Failed to connect VPN.")
        log = client.debug_log()
        self.assertIn("Tunnel service did not start.", log)
        self.assertIn("Removed the tunnel service that did not start.", log)
        self.assertNotIn("VPN connected.", log)
        # systemd keeps a unit enabled whose start failed: it would fail again
        # at every boot. The attempt takes back what it did; the file stays.
        self.assertFalse(self.unit_state("active"))
        self.assertFalse(self.unit_state("enabled"), "the failed unit is still enabled")
        self.assertFalse(self.unit_state("failed"))
        self.assertIn(f"systemd's job for {UNIT} ended: failed.", log)
        # Stopped, the failed unit would stay "failed": the attempt forgets it.
        self.assertEqual(self.systemd_calls(), INSTALL + REMOVE + [f"ResetFailedUnit {UNIT}"])
        self.assertTrue(os.path.exists(self.config_file()))
        gd.check_failure_line(self, client, "refused-line", "The tunnel service did not start.")
        _, colour = client.circle("refused")
        self.assertEqual(colour, "red", f"refused file: circle is {colour}")
        # The next click takes the line away.
        client.click_on("force", wait=1.5)
        client.wait_log("VPN disconnected.")
        gd.check_failure_line(self, client, "next-click", None)

    def test_start_refused_by_systemd_is_logged_and_leaves_no_unit(self):
        # systemd answers the start with an error (as its polkit check or a
        # broken unit file would): the service says what systemd said.
        client = self.start("systemd-refuses", saved_id=LOGIN_ID.encode(),
                            env={"THISTLECOVE_SYSTEMCTL_FAIL": "StartUnit"})
        client.click_on("control", wait=2.0)
        client.wait_log("Failed to connect VPN.")
        log = client.debug_log()
        self.assertIn("systemd refused: org.freedesktop.DBus.Error.Failed: "
                      "StartUnit failed (injected failure)", log)
        self.assertNotIn("VPN connected.", log)
        self.assertFalse(self.unit_state("enabled"), "the unit stays enabled")
        self.assertFalse(self.unit_state("active"))
        # The refusal is the attempt's end: what it did is taken back.
        self.assertEqual(self.systemd_calls(), INSTALL + REMOVE)
        self.assertLess(log.index("Tunnel service did not start."),
                        log.index("Removed the tunnel service that did not start."))
        gd.check_failure_line(self, client, "systemd-refused-line",
                              "The tunnel service did not start.")
        _, colour = client.circle("systemd-refused")
        self.assertEqual(colour, "red")

    def test_missing_resolvconf_says_so_and_runs_nothing(self):
        # wg-quick is there, the resolvconf it needs for the DNS line is not.
        tools = os.path.join(self.tmp, "system-bin")
        os.makedirs(tools)
        with open(os.path.join(tools, "wg-quick"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(tools, "wg-quick"), 0o755)
        # Not a program: only a directory of that name.
        os.makedirs(os.path.join(tools, "resolvconf"))
        client = self.start("no-resolvconf", saved_id=LOGIN_ID.encode(),
                            env={"THISTLECOVE_TEST_SYSTEM_PATH": tools})
        client.click_on("control", wait=2.0)
        client.wait_log("Failed to connect VPN.")
        log = client.debug_log()
        self.assertIn(f"wg-quick needs resolvconf: not installed (none in {tools}).", log)
        self.assertEqual(self.systemd_calls(), [])
        self.assertFalse(os.path.exists(self.config_file()))
        gd.check_failure_line(self, client, "no-resolvconf",
                              "wg-quick needs resolvconf: not installed.")

    def test_unusable_value_writes_no_file_and_runs_no_command(self):
        reply = SUCCESS.replace('"serverIp":"192.0.2.1"', '"serverIp":""')
        client = self.start("unusable", saved_id=LOGIN_ID.encode(), scenario={
            "routes": {"/get_server.php": {"body": reply}}})
        client.click_on("control", wait=2.0)
        client.wait_log("Failed to fetch VPN config.")
        log = client.debug_log()
        self.assertIn("Unusable serverIp in the reply.", log)
        self.assertEqual(log[log.index("Unusable serverIp in the reply.") + 1],
                         "Failed to fetch VPN config.", log)
        self.assertFalse(os.path.exists(self.config_file()))
        self.assertEqual(self.systemd_calls(), [])
        _, colour = client.circle("unusable")
        self.assertEqual(colour, "red")
        gd.check_failure_line(self, client, "unusable-line", "The service's reply was unusable.")

    def test_address_taking_over_a_network_is_refused_on_screen(self):
        # The cloud's metadata address: this computer would answer for it.
        reply = SUCCESS.replace('"clientIp":"10.7.0.2"', '"clientIp":"169.254.169.254"')
        self.assertNotEqual(reply, SUCCESS)
        client = self.start("address-refused", saved_id=LOGIN_ID.encode(), scenario={
            "routes": {"/get_server.php": {"body": reply}}})
        client.click_on("control", wait=2.0)
        client.wait_log("Failed to fetch VPN config.")
        log = client.debug_log()
        why = ("The tunnel's address 169.254.169.254 lies in 169.254.0.0/16, the link-local "
               "addresses of the networks this computer is on.")
        self.assertIn(why, log)
        self.assertEqual(log[log.index(why) + 1], "Failed to fetch VPN config.", log)
        self.assertFalse(os.path.exists(self.config_file()))
        self.assertEqual(self.systemd_calls(), [])
        gd.check_failure_line(self, client, "address-refused-line",
                              "The service's reply was unusable.")

    def test_failure_reply_writes_no_file_and_runs_no_command(self):
        # A zero byte in the reply must not cut the log view short.
        client = self.start("failure-reply", saved_id=LOGIN_ID.encode(), scenario={
            "routes": {"/get_server.php": {
                "body": '{"success":false,"error":"no such\u0000 account"}'}}})
        client.click_on("control", wait=2.0)
        client.wait_log("Failed to fetch VPN config.")
        log = client.debug_log()
        self.assertIn("Server reported failure.", log)
        self.assertIn("The service refused this login ID.", log)
        gd.check_failure_line(self, client, "refused-id", "The service refused this login ID.")
        client.click_on("log", wait=1.0)
        client.park_mouse()
        shows = client.fresh_shows()
        self.assertIn("Failed to fetch VPN config.", client.log_shown(shows), shows)
        self.assertFalse(os.path.exists(self.config_file()))
        # Only questions: start-up's and the watch's.
        self.assertEqual(self.systemd_calls(), [])
        _, colour = client.circle("after-failure")
        self.assertEqual(colour, "red")

        # The service closes the connection without a word: another line.
        self.standin.set_scenario({"routes": {"/get_server.php": {"drop": True}}})
        client.click_on("control", wait=2.0)
        client.wait_until(lambda: client.debug_log().count("Failed to fetch VPN config.") == 2,
                          "the second attempt")
        gd.check_failure_line(self, client, "unreachable", "The service cannot be reached.")


if __name__ == "__main__":
    sf.run(ServiceTest)
