"""The Linux window follows the tunnel while it is open: the wg-quick unit
stopped, started or taken down outside the client (through the stand-in
systemctl, as an administrator's shell would), and the line under the
control that says whether the server answers (the stand-in wg).

Usage: tests/gui/xvfb.sh 1024x1100x24 python3 test_linux_watch.py \\
           BIN_DIR ARTIFACT_DIR CERTS_DIR CONFIG_DIR

As test_linux_service.py; THISTLECOVE_TEST_SHARD="I/N" runs a share of the
cases.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import service_fixture as sf  # noqa: E402
import call_records  # noqa: E402
import watch_checks as wc  # noqa: E402
from service_fixture import LOGIN_ID, SERVICE, SYSTEMCTL  # noqa: E402

STOPPED = "Tunnel service stopped."
GONE = "Tunnel service is gone."
RUNNING = "Tunnel service is running."

# What happens outside the client, in this order from a connected tunnel, and
# what the window must show afterwards: the circle, the log line, whether the
# login field takes typing again (None: not tried; each try costs many frames).
OUTSIDE = [
    ("systemctl stop", ["stop", SERVICE], "red", STOPPED, True),
    ("systemctl start", ["start", SERVICE], "green", RUNNING, False),
    # wg-quick down run by hand: the oneshot unit stays active, its interface is gone.
    ("interface removed", None, "red", STOPPED, None),
    ("systemctl restart", ["restart", SERVICE], "green", RUNNING, None),
    # Neither enabled nor active: nothing of the tunnel is left.
    ("systemctl disable --now", ["disable", "--now", SERVICE], "red", GONE, None),
    ("systemctl enable --now", ["enable", "--now", SERVICE], "green", RUNNING, None),
]


class WatchTest(sf.ServiceFixture):
    def outside(self, args):
        """Runs the stand-in systemctl as another administrator would, on the
        same units as the client."""
        env = dict(os.environ, THISTLECOVE_SYSTEMCTL_STATE=self.units,
                   THISTLECOVE_WG_CONFIG_DIR=sf.CONFIG_DIR,
                   THISTLECOVE_TEST_INTERFACES=os.path.join(self.units, "interfaces"))
        done = subprocess.run([SYSTEMCTL, *args], env=env, capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)

    def wg_calls(self):
        return call_records.calls(self.units, call_records.WG)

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
        for label, args, colour, line, enabled in OUTSIDE:
            before = client.debug_log().count(line)
            began = time.monotonic()
            if args:
                self.outside(args)
            else:
                os.remove(os.path.join(self.units, "interfaces", SERVICE.split("@")[1]))
            done = time.monotonic()
            client.wait_until(lambda: client.debug_log().count(line) > before,
                              f"{line!r} after {label}", timeout=20)
            seen = time.monotonic()
            latencies.append((label, seen - began, seen - done))
            wc.check_after_outside_change(self, client, label.replace(" ", "-"), colour, enabled,
                                          self.saved_id, LOGIN_ID)
        wc.report_latencies(self, latencies)
        log = client.debug_log()
        self.assertEqual(log.count("VPN connected."), 1, log)
        self.assertNotIn("VPN disconnected.", log)
        # The watch asks, it never acts: the only changes are those made outside.
        calls = [c for c in self.systemctl_calls() if not c.startswith("show ")]
        self.assertEqual(calls, ["--no-block enable --now " + SERVICE] +
                         [" ".join(args) for _, args, *_ in OUTSIDE if args])
        wc.check_statistics_calls(self, self.wg_calls(), "show Thistlecove")

    def test_window_answers_while_the_watch_waits_for_wg(self):
        client = self.start("slow-wg", saved_id=LOGIN_ID.encode())
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.")
        client.park_mouse()
        wc.check_first_handshake(self, client)
        wc.check_input_drawn_while_wg_waits(self, client, os.path.join(self.units, "wg-hold"),
                                            os.path.join(self.units, "wg-held"), self.wg_calls)

    def test_silent_server_warns_and_the_circle_stays_green(self):
        client = self.start("silent", saved_id=LOGIN_ID.encode())
        # Silent from before the start: no handshake ever comes.
        open(os.path.join(self.units, "server-silent"), "w").close()
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.")
        wc.check_silent_then_answering(
            self, client, lambda: os.remove(os.path.join(self.units, "server-silent")))
        self.assertTrue(self.unit_state("active"))
        wc.check_statistics_calls(self, self.wg_calls(), "show Thistlecove")


if __name__ == "__main__":
    sf.run(WatchTest)
