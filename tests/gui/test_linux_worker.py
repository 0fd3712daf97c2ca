"""The Linux client while the tunnel's work runs beside the window: clicks
as people give them act at once, a call to systemd that is never answered
neither freezes the window nor holds it open, "Force Disconnect" ends such an
attempt, and a question that cannot be asked is never taken for an answer.

Run by CTest under tests/gui/xvfb.sh:
    test_linux_worker.py BIN_DIR ARTIFACTS_DIR CERTS_DIR CONFIG_DIR
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import guidriver as gd  # noqa: E402
import input_checks as ic  # noqa: E402
import service_fixture as sf  # noqa: E402
from service_fixture import ASK_ENABLE, LOGIN_ID, UNIT  # noqa: E402

REFUSED = '{"success":false,"error":"no such account"}'
REQUESTED = "Requesting config for code: " + "*" * 12 + LOGIN_ID[-4:]


class WorkerTest(sf.ServiceFixture):
    def setUp(self):
        super().setUp()
        self.other = ic.OtherWindow()
        self.addCleanup(self.other.close)

    def test_clicks_after_a_failure_act_at_once(self):
        client = self.start("clicks-after-failure", saved_id=LOGIN_ID.encode(), scenario={
            "routes": {"/motd.txt": {"body": "Hello.\n"},
                       "/get_server.php": {"body": REFUSED}}})
        client.click_on("control", wait=1.0)
        client.wait_log("The service refused this login ID.")
        # Every click asks the service again, and is refused again.
        ic.check_each_click_acts(self, client, self.other, REQUESTED,
                                 done="Failed to fetch VPN config.")
        self.assertEqual(client.debug_log().count(REQUESTED), 4)

    def test_clicks_after_a_connection_act_at_once(self):
        client = self.start("clicks-after-connection", saved_id=LOGIN_ID.encode())

        def connect():
            if client.shows()["control"]["colour"] != "green":
                connections = client.debug_log().count("VPN connected.")
                client.click_on("control", wait=1.0)
                client.wait_until(lambda: client.debug_log().count("VPN connected.") > connections,
                                  "the connection")
                client.wait_drawn(lambda shows: shows["control"]["colour"] == "green",
                                  "connected")
        # Each way of clicking the green circle disconnects the first time.
        ic.check_each_click_acts(self, client, self.other, "VPN disconnected.", before=connect)
        self.assertEqual(client.debug_log().count("VPN disconnected."), 3)

    def test_force_disconnect_ends_a_start_that_never_returns(self):
        client = self.start("enable-hangs", saved_id=LOGIN_ID.encode(),
                            env={"THISTLECOVE_SYSTEMCTL_HANG": "EnableUnitFiles"})
        client.click_on("control", wait=0.5)
        client.wait_log(ASK_ENABLE)
        # The window answers while systemd does not: the log opens at a click,
        # and "Force Disconnect" can still act.
        shows = client.wait_drawn(lambda s: s["status"]["text"] == "Connecting...", "connecting")
        self.assertTrue(shows["force"]["enabled"], shows)
        self.assertFalse(shows["control"]["enabled"], shows)
        client.click_on("log", wait=1.0)
        client.wait_drawn(lambda s: s["log"]["open"], "the log opened: the window answers")
        client.wait_until(lambda: self.unit_state("enabled"), "the unit enabled by the stand-in")
        client.click_on("force", wait=0.5)
        client.wait_log("Failed to connect VPN.")
        log = client.debug_log()
        self.assertIn("Connection attempt stopped.", log)
        self.assertIn("Removed the tunnel service that did not start.", log)
        self.assertNotIn("VPN connected.", log)
        self.assertFalse(self.unit_state("enabled"), "the unit stays enabled")
        self.assertFalse(self.unit_state("job"), "its start job is still queued")
        shows = client.wait_drawn(lambda s: s["status"]["text"] != "Disconnecting...",
                                  "the attempt's end")
        self.assertEqual(shows["control"]["colour"], "red", shows)
        self.assertEqual(shows["detail"]["rows"], ["", ""], shows)

    def test_closing_during_a_start_that_never_returns(self):
        client = self.start("close-while-hanging", saved_id=LOGIN_ID.encode(),
                            env={"THISTLECOVE_SYSTEMCTL_HANG": "EnableUnitFiles"})
        client.click_on("control", wait=0.5)
        client.wait_log(ASK_ENABLE)
        ic.close_during_action(self, client)
        log = client.debug_log()
        self.assertIn("Connection attempt stopped.", log)
        self.assertFalse(self.unit_state("enabled"), "the unit stays enabled")
        self.assertFalse(self.unit_state("job"), "its start job is still queued")

    def test_a_question_that_fails_is_no_answer(self):
        client = self.start("show-fails", saved_id=LOGIN_ID.encode())
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.")
        # From now on systemd can neither be asked nor obey.
        with open(os.path.join(self.units, "fail"), "w") as f:
            f.write("LoadUnit GetAll DisableUnitFiles\n")
        # An administrator's daemon-reload: told of it, the window asks.
        self.reload_systemd()
        client.wait_log("Cannot ask the tunnel's state; showing the last state known.")
        client.click_on("control", wait=1.0)
        client.wait_log("Disconnect failed.")
        log = client.debug_log()
        self.assertNotIn("Tunnel service was already gone.", log)
        self.assertNotIn("VPN disconnected.", log)
        self.assertEqual(log.count("Cannot ask the tunnel's state; showing the last state known."),
                         1, log)
        gd.check_failure_line(self, client, "not-stopped", "The tunnel service did not stop.")
        _, colour = client.circle("still-connected")
        self.assertEqual(colour, "green")
        self.assertTrue(self.unit_state("active"))


if __name__ == "__main__":
    sf.run(WorkerTest)
