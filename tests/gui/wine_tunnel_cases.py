"""Windows GUI cases under Wine, mixed into test_windows_wine's WineTunnelTest
and WineAliveTest (a prefix for each): the screen tells the truth about a
tunnel service that starts and stops in its own time, and the window stays
alive while the client waits for it.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import wine_fixture as wf  # noqa: E402
from wine_fixture import CONFIG, LOGIN_ID  # noqa: E402

INSTALL = "/installtunnelservice " + CONFIG
UNINSTALL = "/uninstalltunnelservice Thistlecove"
WAIT_START = "Waiting for the tunnel service to start..."
# The stand-in service's start time for the cases that watch the wait: long
# enough for looks and clicks while it lasts.
SLOW_START = {"THISTLECOVE_WIREGUARD_START_MS": "4000"}
SLOWER_START = {"THISTLECOVE_WIREGUARD_START_MS": "12000"}
# What the watch logs when the tunnel leaves outside the client.
GONE_OR_STOPPED = ("Tunnel service is gone.", "Tunnel service stopped.")


def report_frame_gaps(test, client, since):
    """Prints (never asserts) the longest time without a frame, and the
    longest new one set during the action, for the lead's report."""
    during = client.frame_gaps(since)
    print(f"\n{test.id()}: longest frame gap {max(client.frame_gaps(), default=0)} ms;"
          f" during the action {max(during) if during else 'no new longest'}"
          f"{' ms' if during else ''}", file=sys.stderr)


def waited(log):
    return any(line.startswith("Wait ended after ") for line in log)


class TunnelServiceCases:
    def test_refused_configuration_stays_red_says_why_and_leaves_no_service(self):
        # A well-formed server name that does not resolve: only the tunnel finds out.
        client = self.start("refused", saved_id=LOGIN_ID.encode(),
                            server_ip="nl-1.thistlecove.invalid")
        client.click_on("control", wait=1.0)
        client.wait_log("Failed to connect VPN.", timeout=60)
        log = client.debug_log()
        self.assertIn("Tunnel service did not start.", log)
        self.assertIn("Removed the tunnel service that did not start.", log)
        self.assertNotIn("VPN connected.", log)
        self.assertIn("refused: invalid Endpoint 'nl-1.thistlecove.invalid:51820'",
                      self.wireguard_calls(service=True))
        # WireGuard keeps a tunnel service that stopped on its own, with
        # automatic start: the client uninstalled it. The file stays.
        self.assertEqual(self.wireguard_calls(), [INSTALL, UNINSTALL])
        status, out = self.service_state()
        self.assertNotEqual(status, 0, f"the service is still installed:\n{out}")
        self.assertTrue(os.path.exists(self.config_file))
        gd.check_failure_line(self, client, "refused-line", "The tunnel service did not start.")
        self.assert_colour(client, "refused", "red")
        # The next click takes the line away.
        client.click_on("force", wait=1.0)
        client.wait_log("VPN disconnected.", timeout=60)
        gd.check_failure_line(self, client, "next-click", None)

    def test_starts_connected_when_the_tunnel_runs(self):
        self.install_tunnel("192.0.2.1")
        client = self.start("starts-connected", saved_id=LOGIN_ID.encode())
        # The question is asked before the first frame: no red frame first.
        shows = self.assert_colour(client, "first-frame", "green")
        self.assert_status(shows, "Click carrot to disconnect")
        self.assertIn("Tunnel service is running.", client.debug_log())
        client.click_on("control", wait=1.0)
        client.wait_log("VPN disconnected.", timeout=60)
        self.wait_service(False)
        self.assert_colour(client, "disconnected", "red")
        self.assertEqual(self.standin.requests(), ["GET /motd.txt HTTP/1.1"])

    def test_connect_while_running_restarts_with_the_new_location(self):
        # The reply waits until the test lets it go: meanwhile the tunnel is
        # installed outside, as WireGuard for Windows' own window would.
        release = os.path.join(self.standin.state_dir, "release-reply")
        client = self.start("restart", saved_id=LOGIN_ID.encode(), scenario={
            "routes": {"/motd.txt": {"body": wf.MOTD},
                       "/get_server.php": {"hold": "release-reply",
                                           "body": wf.reply("198.51.100.7")}}})
        self.addCleanup(lambda: open(release, "w").close())
        self.assert_colour(client, "not-running-yet", "red")
        client.click_on("location", wait=0.8)
        client.click(*client.entry(1), wait=0.8)
        client.click_on("control", wait=0.2)
        client.wait_until(lambda: [e for e in client.debug_log() if e.startswith("Requesting")],
                          "the configuration request", timeout=60)
        # Quickly: the client gives its request 10 s.
        self.install_tunnel("192.0.2.1", wait_log=True)
        open(release, "w").close()
        client.wait_until(lambda: {"VPN connected.", "Failed to fetch VPN config."}
                          & set(client.debug_log()), "the connection", timeout=60)
        log = client.debug_log()
        self.assertNotIn("Failed to fetch VPN config.", log,
                         "the tunnel took longer to start outside than the request may last")
        # The action owned the state: the watch left the running tunnel to it.
        self.assertIn("Tunnel already running: restarting it with the new configuration.", log)
        self.assertNotIn("Tunnel service is running.", log)
        self.assertEqual(self.standin.requests()[-1],
                         f"GET /get_server.php?country=UK&code={LOGIN_ID} HTTP/1.1")
        self.assertEqual(self.wireguard_calls(), [INSTALL, UNINSTALL, INSTALL])
        # The service that runs now loaded the new file.
        self.assertEqual(self.wireguard_calls(service=True)[-1], wf.running_line("198.51.100.7"))
        self.wait_service(True)
        self.assert_colour(client, "restarted", "green")

    def test_service_removed_outside_then_a_click_connects(self):
        client = self.start("removed", saved_id=LOGIN_ID.encode())
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.", timeout=60)
        # As WireGuard for Windows' own window removes a tunnel.
        status, _ = self.wine.run("wine", wf.WIREGUARD_EXE, "/uninstalltunnelservice",
                                  "Thistlecove")
        self.assertEqual(status, 0, self.wine.last_stderr())
        client.wait_until(lambda: set(client.debug_log()) & set(GONE_OR_STOPPED),
                          "the watch to see the tunnel go", timeout=30)
        self.wait_service(False)
        self.assert_colour(client, "gone", "red")
        # The window tells the truth, so the click connects (it no longer
        # meets a service already gone: Force Disconnect's case shows that).
        client.click_on("control", wait=1.0)
        client.wait_until(lambda: client.debug_log().count("VPN connected.") == 2,
                          "the second connection", timeout=60)
        log = client.debug_log()
        self.assertNotIn("Disconnecting VPN...", log)
        self.assertNotIn("Tunnel service was already gone.", log)
        self.assertEqual(self.wireguard_calls(), [INSTALL, UNINSTALL, INSTALL])
        self.wait_service(True)
        self.assert_colour(client, "connected-again", "green")

    def test_short_window_scrolled_force_disconnect_sends_no_request(self):
        client = self.start("short-window", saved_id=LOGIN_ID.encode())
        # The open log makes the panel much taller than the window.
        client.click_on("log", wait=1.0)
        unscrolled = client.shows()
        self.assertEqual(client.resize(480, 700), (480, 700), "Wine kept another size")
        client.scroll(240, 400, clicks=15)
        client.move_to(5, 5)
        shows = client.fresh_shows()
        found = client.at("force", shows)
        shift = found[1] - gd.centre(unscrolled["force"]["rect"])[1]
        self.assertEqual(shows["scroll"], -shift, shows)
        # Scrolled far enough that the button lies where the circle was.
        x, y = unscrolled["control"]["centre"]
        self.assertLess(found[1], y + unscrolled["control"]["radius"], f"shift {shift}")
        # The circle is drawn where the panel scrolled it to.
        self.assertEqual(shows["control"]["centre"], [x, y + shift], shows)
        probe = gd.circle_top(shows)
        self.assertGreaterEqual(probe[1], 0, f"shift {shift}")
        shot = client.screenshot("scrolled")
        colour = gd.pixel(shot, *probe)
        self.assertTrue(gd.near(colour, gd.RED), f"circle at {probe} is {colour}")
        client.click(*found, wait=1.0)
        client.wait_log("VPN disconnected.", timeout=60)
        client.settle(2.0)
        log = client.debug_log()
        self.assertNotIn("Preparing to connect VPN...", log)
        self.assertEqual(self.standin.requests(), ["GET /motd.txt HTTP/1.1"])
        self.assertEqual(self.wireguard_calls(), [UNINSTALL])


class WindowAliveCases:
    def test_window_stays_alive_while_the_service_starts(self):
        client = self.start("slow-start", saved_id=LOGIN_ID.encode(), env=SLOWER_START)
        client.click_on("log", wait=1.0)
        before = client.fresh_shows()
        probe, probe_out = self.start_probe(35)
        mark = client.stderr_mark()
        client.click_on("control", wait=0.2)
        client.wait_log(WAIT_START, timeout=60)
        # Neither another click nor typing starts or changes anything
        # ("Force Disconnect" would end the attempt: wine_worker_cases.py).
        client.click_on("control", wait=0.2)
        client.click_on("login", wait=0.2)
        client.type_text("X", delay_ms=50)
        shows, colour = client.circle("waiting")
        _, state = self.service_state()
        self.assertFalse(waited(client.debug_log()), "the wait ended before the frame")
        self.assertIn("START_PENDING", state)
        self.assertEqual(colour, "grey", f"while starting: circle is {colour}")
        self.assert_status(shows, "Connecting...")
        self.assertFalse(shows["control"]["enabled"] or shows["login"]["enabled"], shows)
        self.assertTrue(shows["force"]["enabled"], shows)
        # The log view was redrawn with the lines logged during the action.
        self.assertIn(WAIT_START, client.log_shown(shows), shows)
        self.assertNotEqual(client.log_shown(before), client.log_shown(shows),
                            "the log view stood still")
        client.wait_log("VPN connected.", timeout=60)
        client.settle(2.0)
        log = client.debug_log()
        self.assertEqual(log.count("Preparing to connect VPN..."), 1, log)
        self.assertNotIn("Disconnecting VPN...", log)
        self.assertEqual(self.wireguard_calls(), [INSTALL])
        self.assertEqual(self.saved_id(), LOGIN_ID.encode())
        self.assert_colour(client, "connected", "green")
        report_frame_gaps(self, client, mark)
        self.stop_probe(probe)
        states = wf.probe_lines(probe_out)
        print(f"{self.id()}: {len(states)} hang probes", file=sys.stderr)
        self.assertNotIn("hung", states, probe_out)
        self.assertEqual(probe.returncode, 0, probe_out)

    def test_closing_while_the_service_starts_ends_the_attempt(self):
        client = self.start("close-while-starting", saved_id=LOGIN_ID.encode(), env=SLOW_START)
        mark = client.stderr_mark()
        client.click_on("control", wait=0.2)
        client.wait_log(WAIT_START, timeout=60)
        self.assertFalse(waited(client.debug_log()))
        gd.request_close(int(client.window))
        # The window goes at once; the process once the attempt is undone.
        client.wait_until(lambda: gd.window_hidden(client.window), "the window hidden",
                          timeout=30)
        self.assertEqual(client.process.wait(timeout=90), 0)
        log = client.debug_log()
        self.assertNotIn("VPN connected.", log)
        # The wait ended early, and the clean-up removed the service.
        after = log[log.index(WAIT_START) + 1:]
        self.assertEqual(after[1:3], ["Connection attempt stopped.",
                                      f"Running: {wf.WIREGUARD} {UNINSTALL}"], log)
        self.assertEqual(after[-2:], ["Removed the tunnel service that did not start.",
                                      "Failed to connect VPN."], log)
        self.assertEqual(self.wireguard_calls(), [INSTALL, UNINSTALL])
        self.wait_service(False)
        report_frame_gaps(self, client, mark)
