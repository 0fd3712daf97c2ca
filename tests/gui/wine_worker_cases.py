"""Windows GUI cases under Wine, mixed into test_windows_wine's WineAliveTest:
the tunnel's work runs beside the window. Clicks as people give them act at
once, and a wireguard.exe that never returns neither freezes the window nor
holds it open: "Force Disconnect" and closing the window end the attempt,
and its clean-up removes the service.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import input_checks as ic  # noqa: E402
import wine_fixture as wf  # noqa: E402
from wine_fixture import CONFIG, LOGIN_ID  # noqa: E402

INSTALL = "/installtunnelservice " + CONFIG
UNINSTALL = "/uninstalltunnelservice Thistlecove"
REFUSED = '{"success":false,"error":"no such account"}'
REQUESTED = "Requesting config for code: " + "*" * 12 + LOGIN_ID[-4:]
# The stand-in's install does its work, starts a child and never returns.
INSTALL_HANGS = {"THISTLECOVE_WIREGUARD_HANG": "installtunnelservice"}
STOPPED = "Connection attempt stopped."


class WorkerCases:
    def hangs(self):
        """How often the stand-in has said it hangs (its service installed)."""
        return len([line for line in self.wireguard_calls(service=True)
                    if line.startswith("hangs: ")])

    def assert_attempt_undone(self, attempts):
        """Every attempt so far installed the service and had it removed by
        the clean-up; no service and no stand-in process is left."""
        self.assertEqual(self.wireguard_calls(), [INSTALL, UNINSTALL] * attempts)
        self.wait_service(False)
        self.wait_processes_gone("wireguard.exe")

    def test_clicks_after_a_failure_and_a_connection_act_at_once(self):
        other = ic.OtherWindow()
        self.addCleanup(other.close)
        client = self.start("clicks", saved_id=LOGIN_ID.encode(), scenario={
            "routes": {"/motd.txt": {"body": wf.MOTD}, "/get_server.php": {"body": REFUSED}}})
        client.click_on("control", wait=1.0)
        client.wait_log("The service refused this login ID.", timeout=60)
        # Every click asks the service again, and is refused again.
        ic.check_each_click_acts(self, client, other, REQUESTED, timeout=60,
                                 done="Failed to fetch VPN config.")
        self.assertEqual(client.debug_log().count(REQUESTED), 4)
        self.assertEqual(self.wireguard_calls(), [])

        self.standin.set_scenario({"routes": {"/motd.txt": {"body": wf.MOTD},
                                              "/get_server.php": {"body": wf.reply()}}})

        def connect():
            if client.shows()["control"]["colour"] != "green":
                connections = client.debug_log().count("VPN connected.")
                client.click_on("control", wait=1.0)
                client.wait_until(lambda: client.debug_log().count("VPN connected.") > connections,
                                  "the connection", timeout=60)
                client.wait_drawn(lambda shows: shows["control"]["colour"] == "green",
                                  "connected")
        # Each way of clicking the green circle disconnects the first time.
        ic.check_each_click_acts(self, client, other, "VPN disconnected.", before=connect,
                                 timeout=60)
        log = client.debug_log()
        self.assertEqual(log.count("VPN disconnected."), 3, log)
        self.assertEqual(log.count("VPN connected."), 3, log)
        self.assertEqual(self.wireguard_calls(), [INSTALL, UNINSTALL] * 3)
        self.wait_service(False)

    def test_force_disconnect_and_closing_end_an_install_that_never_returns(self):
        client = self.start("install-hangs", saved_id=LOGIN_ID.encode(), env=INSTALL_HANGS)
        client.click_on("control", wait=0.5)
        client.wait_until(lambda: self.hangs() == 1, "the install to hang", timeout=60)
        # The window answers while wireguard.exe hangs: the log opens at a
        # click, and "Force Disconnect" can still act.
        shows = client.wait_drawn(lambda s: s["status"]["text"] == "Connecting...", "connecting")
        self.assertTrue(shows["force"]["enabled"], shows)
        self.assertFalse(shows["control"]["enabled"] or shows["login"]["enabled"], shows)
        client.click_on("log", wait=1.0)
        client.wait_drawn(lambda s: s["log"]["open"], "the log opened: the window answers")
        status, out = self.service_state()
        self.assertEqual(status, 0, f"the stand-in did not install the service:\n{out}")

        client.click_on("force", wait=0.5)
        client.wait_log("Failed to connect VPN.", timeout=60)
        log = client.debug_log()
        at = log.index("Command ended: the attempt was stopped.")
        self.assertEqual(log[at + 1:at + 3], [
            STOPPED, f"Running: {wf.WIREGUARD} {UNINSTALL}"], log)
        self.assertIn("Removed the tunnel service that did not start.", log[at:])
        self.assertNotIn("VPN connected.", log)
        self.assertNotIn("Tunnel service did not start.", log)
        self.assert_attempt_undone(1)
        # Back to red, with no failure line: the attempt was ended on purpose.
        shows = client.wait_drawn(lambda s: s["status"]["text"] != "Disconnecting...",
                                  "the attempt's end")
        self.assertEqual(shows["control"]["colour"], "red", shows)
        self.assertTrue(shows["control"]["enabled"], shows)
        self.assertEqual(shows["detail"]["rows"], ["", ""], shows)

        # Again, and this time the window is closed while the install hangs.
        client.click_on("control", wait=0.5)
        client.wait_until(lambda: self.hangs() == 2, "the second install to hang", timeout=60)
        ic.close_during_action(self, client, hide_timeout=30, exit_timeout=90)
        log = client.debug_log()
        self.assertEqual(log.count(STOPPED), 2, log)
        self.assertEqual(log.count("Removed the tunnel service that did not start."), 2, log)
        self.assert_attempt_undone(2)
