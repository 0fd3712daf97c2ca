"""The Linux window tells the desktop what happened while the user looked
elsewhere: on a session bus of the test's own, python3-dbusmock's stand-in
of a notification server records each Notify. The tunnel stopped outside
the client while the window has the focus gives none (the panel says it);
minimised, exactly one, in the panel's words. With no server on the bus, the
window follows the tunnel as before and logs that once.

Usage: tests/gui/xvfb.sh 1024x1100x24 python3 test_linux_notify.py \\
           BIN_DIR ARTIFACT_DIR CERTS_DIR CONFIG_DIR
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import input_checks  # noqa: E402
import session_bus  # noqa: E402
import service_fixture as sf  # noqa: E402
from service_fixture import LOGIN_ID, SUCCESS, UNIT  # noqa: E402

STOPPED = "Tunnel service stopped."
RUNNING = "Tunnel service is running."
NO_SERVER = "No notification server on the session bus: "


class NotifyTest(sf.ServiceFixture):
    def session_bus(self, with_server):
        """A session bus of the window's account, with the notification
        server stand-in on it when `with_server`; its address."""
        self.session = session_bus.SessionBus(self, "notify-bus", with_server)
        return self.session.address

    def notifications(self):
        return self.session.notifications()

    def outside(self, method):
        """systemctl's call as an administrator would make it."""
        self.as_administrator(method, f"'{UNIT}'", "'replace'")

    def connected_window(self, name, with_server):
        address = self.session_bus(with_server)
        client = self.start(name, saved_id=LOGIN_ID.encode(),
                            env={"DBUS_SESSION_BUS_ADDRESS": address})
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.")
        return client

    def stop_and_wait(self, client, count):
        """Stops the unit outside the client; returns once the window has
        logged its `count`th stop and rested after that."""
        self.outside("StopUnit")
        client.wait_until(lambda: client.debug_log().count(STOPPED) >= count, "the stop seen")
        mark = gd.time.time_ns()
        client.poke()
        client.wait_until(lambda: client.idle_since(mark), "the loop at rest after the stop")

    def minimise(self, client):
        gd.set_minimised(client.window, True)
        client.wait_until(lambda: client.rests_knowing(shown=False), "the loop at rest, minimised")

    def test_drop_while_minimised_is_told_once(self):
        client = self.connected_window("told", with_server=True)
        # Focused: the panel says it, the desktop is told nothing.
        client.focus()
        self.stop_and_wait(client, 1)
        self.outside("StartUnit")
        client.wait_log(RUNNING)
        self.minimise(client)
        self.stop_and_wait(client, 2)
        told = client.wait_until(self.notifications, "a Notify call")
        self.assertEqual(len(told), 1, told)
        self.assertEqual(told[0], '"Thistlecove VPN" 0 "thistlecove" "Thistlecove VPN" '
                                  '"Tunnel service stopped." [] {} -1')
        self.assertFalse([x for x in client.debug_log() if x.startswith(NO_SERVER)])

    def test_action_ended_while_another_window_has_the_focus(self):
        """The user clicks, then turns to another program while the
        configuration request takes its 3 s: the connection's end is told
        once; the disconnection, watched with the focus back, is not."""
        address = self.session_bus(True)
        client = self.start("away", saved_id=LOGIN_ID.encode(),
                            env={"DBUS_SESSION_BUS_ADDRESS": address}, scenario={
                                "routes": {"/motd.txt": {"body": "Slow day.\n"},
                                           "/get_server.php": {"delay": 3, "body": SUCCESS}}})
        other = input_checks.OtherWindow()
        self.addCleanup(other.close)
        client.click_on("control", wait=0.2)
        other.take_focus()
        self.assertNotIn("VPN connected.", client.debug_log(),
                         "connected before the focus went: nothing was checked")
        client.wait_log("VPN connected.")
        told = client.wait_until(self.notifications, "a Notify call")
        self.assertEqual(len(told), 1, told)
        self.assertIn('"VPN connected."', told[0])
        client.focus()
        client.click_on("control", wait=1.0)
        client.wait_log("VPN disconnected.")
        mark = gd.time.time_ns()
        client.poke()
        client.wait_until(lambda: client.idle_since(mark), "the loop at rest after it")
        self.assertEqual(len(self.notifications()), 1, self.notifications())

    def test_no_server_logs_once_and_the_window_follows_the_tunnel(self):
        client = self.connected_window("no-server", with_server=False)
        self.minimise(client)
        self.stop_and_wait(client, 1)
        client.wait_until(lambda: [x for x in client.debug_log() if x.startswith(NO_SERVER)],
                          "the line saying there is no server")
        self.outside("StartUnit")
        client.wait_log(RUNNING)
        self.stop_and_wait(client, 2)
        log = client.debug_log()
        said = [x for x in log if x.startswith(NO_SERVER)]
        self.assertEqual(len(said), 1, log)
        self.assertIn("org.freedesktop.Notifications", said[0])
        self.assertEqual(self.notifications(), [])


if __name__ == "__main__":
    sf.run(NotifyTest)
