"""The Linux window follows the tunnel while it is open: the wg-quick unit
stopped, started or taken down outside the client (through systemd's bus
API as root, as an administrator's systemctl would), and the line under
the control that says whether the server answers (the statistics read from
WireGuard's socket).

Usage: tests/gui/xvfb.sh 1024x1100x24 python3 test_linux_watch.py \\
           BIN_DIR ARTIFACT_DIR CERTS_DIR CONFIG_DIR

As test_linux_service.py; THISTLECOVE_TEST_SHARD="I/N" runs a share of the
cases.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_fixture as sf  # noqa: E402
import watch_checks as wc  # noqa: E402
from service_fixture import INSTALL, LOGIN_ID, REMOVE, SERVICE, UNIT  # noqa: E402

STOPPED = "Tunnel service stopped."
GONE = "Tunnel service is gone."
RUNNING = "Tunnel service is running."
TUNNEL_LINES = (STOPPED, GONE, RUNNING)

# What happens outside the client, in this order from a connected tunnel, and
# what the window must show afterwards: the calls systemctl makes of systemd
# (as the stand-in records them), the circle, the log line, whether the
# login field takes typing again (None: not tried; each try costs many frames).
OUTSIDE = [
    ("systemctl stop", [f"StopUnit {UNIT} replace"], "red", STOPPED, True),
    ("systemctl start", [f"StartUnit {UNIT} replace"], "green", RUNNING, False),
    # wg-quick down run by hand: the oneshot unit stays active, its interface is gone.
    ("interface removed", [], "red", STOPPED, None),
    ("systemctl restart", [f"RestartUnit {UNIT} replace"], "green", RUNNING, None),
    # Neither enabled nor active: nothing of the tunnel is left.
    ("systemctl disable --now", REMOVE, "red", GONE, None),
    ("systemctl enable --now", INSTALL, "green", RUNNING, None),
]


def call_arguments(record):
    """A call as the stand-in records it, as a method and gdbus's arguments."""
    method, *words = record.split()
    if method in ("EnableUnitFiles", "DisableUnitFiles"):
        return method, [f"['{words[0]}']", *words[1:]]
    return method, [f"'{word}'" for word in words]


class WatchTest(sf.ServiceFixture):
    def outside(self, calls):
        """Makes `calls` of systemd as another administrator would, on the
        same units as the client."""
        for call in calls:
            method, arguments = call_arguments(call)
            self.as_administrator(method, *arguments)

    def check_statistics_reads(self):
        """The statistics were read, each time with WireGuard's get."""
        self.assertEqual(set(self.statistics_reads()), {sf.STATISTICS_READ})

    def saved_id(self):
        with open(os.path.join(self.home, ".thistlecove_loginid"), "rb") as f:
            return f.read()

    def test_tunnel_changed_outside_the_client(self):
        client = self.start("outside", saved_id=LOGIN_ID.encode())
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.")
        client.park_mouse()
        wc.check_first_handshake(self, client)
        latencies = []
        for label, calls, colour, line, enabled in OUTSIDE:
            before = len(client.debug_log())
            began = time.monotonic()
            if calls:
                self.outside(calls)
            else:
                os.remove(os.path.join(self.interfaces, SERVICE.split("@")[1]))
            done = time.monotonic()
            # The window's first word on the change is the one looked at;
            # a wrong one is said, and the changes after it still checked.
            said = client.wait_until(
                lambda: [x for x in client.debug_log()[before:] if x in TUNNEL_LINES],
                f"the tunnel's line after {label}", timeout=20)
            seen = time.monotonic()
            latencies.append((label, seen - began, seen - done))
            with self.subTest(label):
                self.assertEqual(said[0], line, f"after {label}")
            wc.check_after_outside_change(self, client, label.replace(" ", "-"), colour, enabled,
                                          self.saved_id, LOGIN_ID)
        wc.report_latencies(self, latencies)
        log = client.debug_log()
        self.assertEqual(log.count("VPN connected."), 1, log)
        self.assertNotIn("VPN disconnected.", log)
        # The watch asks, it never acts: the only changes are those made outside.
        self.assertEqual(self.systemd_calls(),
                         INSTALL + [call for _, calls, *_ in OUTSIDE for call in calls])
        self.check_statistics_reads()

    def test_window_answers_while_the_watch_waits_for_the_statistics(self):
        client = self.start("slow-statistics", saved_id=LOGIN_ID.encode())
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.")
        client.park_mouse()
        wc.check_first_handshake(self, client)
        wc.check_input_drawn_while_wg_waits(self, client, os.path.join(self.units, "wg-hold"),
                                            os.path.join(self.units, "wg-held"),
                                            self.statistics_reads)

    def test_silent_server_warns_and_the_circle_stays_green(self):
        client = self.start("silent", saved_id=LOGIN_ID.encode())
        # Silent from before the start: no handshake ever comes.
        open(os.path.join(self.units, "server-silent"), "w").close()
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.")
        wc.check_silent_then_answering(
            self, client, lambda: os.remove(os.path.join(self.units, "server-silent")))
        self.assertTrue(self.unit_state("active"))
        self.check_statistics_reads()


if __name__ == "__main__":
    sf.run(WatchTest)
