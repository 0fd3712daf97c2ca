"""The Linux window as an ordinary account, changing the tunnel through the
root tunnel service on the test's system bus: what polkit was asked and for
whom, its refusal, a second account's window, a change while another runs,
and a service that cannot be reached.

Usage: tests/gui/xvfb.sh 1024x1100x24 python3 test_linux_tunnel_service.py \\
           BIN_DIR ARTIFACT_DIR CERTS_DIR CONFIG_DIR
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import service_fixture as sf  # noqa: E402
from service_fixture import ASK_START, INSTALL, LOGIN_ID, REMOVE  # noqa: E402

ACTION = "org.thistlecove.tunnel.change"
STATISTICS = "org.thistlecove.tunnel.statistics"
NOT_ALLOWED = "Not allowed to change the VPN tunnel."
UNREACHABLE = "The tunnel service cannot be reached."
BUSY = "Another change of the tunnel is under way."


def process_uid(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Uid:"))


def colour_is(colour):
    return lambda shows: shows["control"]["colour"] == colour


class TunnelServiceTest(sf.ServiceFixture):
    def test_an_ordinary_account_connects_and_disconnects_without_a_password(self):
        client = self.start("allowed")
        self.assertEqual(process_uid(client.process.pid), self.uid, "the window runs as root")
        self.type_login_id(client)
        # The login ID is the account's own, in its own home.
        saved = os.path.join(self.home, ".thistlecove_loginid")
        client.wait_until(lambda: os.path.exists(saved), "the login ID saved")
        self.assertEqual(os.stat(saved).st_uid, self.uid)
        client.click_on("control", wait=2.0)
        client.wait_log("VPN connected.")
        client.wait_shows(colour_is("green"), "the control green")
        # The service wrote the file, as root, for root alone.
        info = os.stat(self.config_file())
        self.assertEqual((info.st_uid, info.st_mode & 0o777), (0, 0o600))
        client.click_on("control", wait=2.0)
        client.wait_log("VPN disconnected.")
        client.wait_shows(colour_is("red"), "the control red")
        self.assertEqual(self.systemd_calls(), INSTALL + REMOVE)
        # polkit decided each change for the window's own bus name, which
        # no other process can come to hold, and each read of the
        # statistics meanwhile (for the person at the computer, without a
        # password); the state is systemd's, which needs nobody's leave.
        asked = self.bus.polkit_calls()
        changes = [call for call in asked if call["action"] == ACTION]
        self.assertEqual(len(changes), 2, asked)
        self.assertEqual({call["action"] for call in asked}, {ACTION, STATISTICS}, asked)
        for call in asked:
            self.assertEqual((call["subject_kind"], call["uid"]),
                             ("system-bus-name", self.uid), call)
            self.assertTrue(call["subject_name"].startswith(":"), call)
            self.assertEqual(call["answer"][:2], [True, False], call)
        self.assertEqual({call["subject_name"] for call in asked}, {changes[0]["subject_name"]})

    def test_refused_by_polkit_says_so_and_changes_nothing(self):
        # Not at the computer (an inactive session): an administrator would
        # have to authenticate, and no agent can ask one.
        client = self.start("refused", saved_id=LOGIN_ID.encode(),
                            rules={str(self.uid): {"session": "inactive"}})
        client.click_on("control", wait=2.0)
        client.wait_log("Failed to connect VPN.")
        self.assertIn("Not allowed to change the VPN tunnel: polkit did not allow it.",
                      client.debug_log())
        gd.check_failure_line(self, client, "refused-line", NOT_ALLOWED)
        client.wait_shows(colour_is("red"), "the control red")
        self.assertFalse(os.path.exists(self.config_file()), "a refused change wrote the file")
        self.assertEqual(self.systemd_calls(), [])
        asked = self.bus.polkit_calls()
        self.assertEqual([(c["uid"], c["answer"][:2]) for c in asked], [(self.uid, [False, True])])
        gd.check_drawn_text(self, client, "refused-drawn", (NOT_ALLOWED,))

    def test_statistics_only_for_the_person_at_the_computer(self):
        # A tunnel up, seen from a session that is not at the computer: the
        # state is systemd's to tell anyone, its figures are not.
        self.set_unit(enabled=True, active=True)
        client = self.start("statistics-refused", saved_id=LOGIN_ID.encode(),
                            rules={str(self.uid): {"session": "inactive"}})
        client.park_mouse()
        shows = client.wait_shows(lambda s: s["detail"]["rows"][0] != "", "the line under it")
        self.assertEqual(shows["control"]["colour"], "green", shows)
        self.assertEqual(shows["detail"]["rows"], ["Tunnel statistics unavailable.", ""], shows)
        self.assertEqual(shows["detail"]["warning"], [False, False], shows)
        asked = self.bus.polkit_calls()
        self.assertTrue(asked, "polkit was never asked")
        self.assertEqual({(c["uid"], c["action"], tuple(c["answer"][:2])) for c in asked},
                         {(self.uid, STATISTICS, (False, False))}, asked)
        self.assertEqual(self.statistics_reads(), [], "the socket was read for a refused caller")

    def test_another_account_sees_the_change_and_cannot_change_it_meanwhile(self):
        first = self.start("first", saved_id=LOGIN_ID.encode(), start_seconds=4)
        other = self.start_other("other", first)
        self.assertEqual(process_uid(other.process.pid), self.other_uid)
        # Side by side: without a window manager both would open at the
        # same place, and a click on one would land on the other.
        gd.xdotool("windowmove", "--sync", other.window, "520", "0")
        other.wait_until(lambda: other.window_origin()[0] >= 520, "the other window moved")
        first.click_on("control", wait=0.5)
        first.wait_log(ASK_START)
        # The unit is still starting: a second change waits its turn.
        other.click_on("control", wait=0.5)
        other.wait_log("Failed to connect VPN.")
        gd.check_failure_line(self, other, "busy-line", BUSY)
        first.wait_log("VPN connected.")
        shows = other.wait_shows(colour_is("green"), "the other window following the connection")
        # The state changed: the refusal's line gave way to the tunnel's.
        self.assertNotEqual(gd.detail_text(shows), BUSY, shows)
        first.click_on("control", wait=2.0)
        first.wait_log("VPN disconnected.")
        other.wait_shows(colour_is("red"), "the other window following the disconnection")
        self.assertEqual(self.systemd_calls(), INSTALL + REMOVE)

    def test_missing_service_is_said_and_the_window_still_works(self):
        self.start_bus().remove_service()
        # The state is systemd's: the window knows it without the service,
        # and says nothing of a service it had no need to ask.
        client = self.start("missing", saved_id=LOGIN_ID.encode())
        shows = gd.check_failure_line(self, client, "missing-unasked", None)
        self.assertEqual(shows["status"]["text"], "Click the carrot to connect.")
        self.assertEqual(shows["control"]["colour"], "red", shows)
        # A change is the service's to make: the click finds it missing.
        client.click_on("control", wait=1.0)
        client.wait_log("Failed to connect VPN.")
        gd.check_failure_line(self, client, "missing-line", UNREACHABLE)
        self.assertTrue(any(line.startswith("The tunnel service cannot be reached: ")
                            for line in client.debug_log()), client.debug_log())
        self.assertEqual(self.systemd_calls(), [])
        # The window still answers the person.
        client.click_on("log", wait=1.0)
        client.wait_shows(lambda s: s["log"]["open"], "the log view open")

    def test_service_gone_during_a_connection_is_said(self):
        client = self.start("gone", saved_id=LOGIN_ID.encode(), start_seconds=30)
        client.click_on("control", wait=0.5)
        client.wait_log(ASK_START)
        # Uninstalled and ended while it waits for the unit.
        self.bus.remove_service()
        self.bus.stop_service()
        client.wait_log("Failed to connect VPN.")
        gd.check_failure_line(self, client, "gone-line", UNREACHABLE)
        client.wait_shows(lambda s: s["force"]["enabled"], "the window answering again")


if __name__ == "__main__":
    sf.run(TunnelServiceTest)
