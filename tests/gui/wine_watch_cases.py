"""Windows GUI cases under Wine, mixed into test_windows_wine's WineWatchTest
(a prefix of its own): the window follows a tunnel service stopped, deleted
or started outside the client with Wine's own sc and the stand-in
wireguard.exe, and the line under the control shows what the stand-in wg.exe
says of the server's handshakes.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import watch_checks as wc  # noqa: E402
import wine_fixture as wf  # noqa: E402
from wine_fixture import LOGIN_ID, SERVICE  # noqa: E402

STOPPED = "Tunnel service stopped."
GONE = "Tunnel service is gone."
RUNNING = "Tunnel service is running."
WG_EXE = "C:\\Program Files\\WireGuard\\wg.exe"
NO_STATISTICS = f"Tunnel statistics unavailable: {WG_EXE} not found."
WG_SHOW = "show Thistlecove"

# What another administrator does, in this order from a connected tunnel, and
# what the window must show afterwards: the circle, the log lines either of
# which may say so (a stop followed by a delete may be seen at either step),
# whether the login field takes typing again (None: not tried, since each
# try costs seconds under Wine).
OUTSIDE = [
    ("sc stop", [["sc", "stop", SERVICE]], "red", {STOPPED}, True),
    ("sc start", [["sc", "start", SERVICE]], "green", {RUNNING}, None),
    ("sc stop and sc delete", [["sc", "stop", SERVICE], ["sc", "delete", SERVICE]], "red",
     {STOPPED, GONE}, None),
    # As WireGuard for Windows' own window, or the boot, brings a tunnel up.
    ("wireguard.exe /installtunnelservice", None, "green", {RUNNING}, False),
]


def count_of(client, lines):
    log = client.debug_log()
    return sum(log.count(line) for line in lines)


class WatchCases:
    def wg_calls(self):
        try:
            with open(self.wg_calls_log, "rb") as f:
                return f.read().decode("utf-8", "replace").splitlines()
        except FileNotFoundError:
            return []

    def test_service_changed_outside_the_client(self):
        client = self.start("outside", saved_id=LOGIN_ID.encode())
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.", timeout=60)
        client.park_mouse()
        wc.check_first_handshake(self, client)
        latencies = []
        for label, commands, colour, lines, enabled in OUTSIDE:
            before = count_of(client, lines)
            began = time.monotonic()
            if commands:
                done = None
                for command in commands:
                    status, out = self.wine.run("wine", *command)
                    self.assertEqual(status, 0, f"{label}: {out}{self.wine.last_stderr()}")
                    # From the first command's return: the service is on its way.
                    done = done or time.monotonic()
            else:
                # From the service's own "running" line.
                self.install_tunnel("192.0.2.1", wait_log=True)
                done = time.monotonic()
            client.wait_until(lambda: count_of(client, lines) > before,
                              f"one of {sorted(lines)} after {label}", timeout=30)
            seen = time.monotonic()
            latencies.append((label, seen - began, seen - done))
            self.assertEqual(count_of(client, lines), before + 1, client.debug_log())
            wc.check_after_outside_change(self, client, label.replace(" ", "-").replace("/", ""),
                                          colour, enabled, self.saved_id, LOGIN_ID)
        wc.report_latencies(self, latencies)
        status, _ = self.service_state()
        self.assertEqual(status, 0, "the service installed outside is not there")
        # The window was right: the click disconnects what runs.
        client.click_on("control", wait=1.0)
        client.wait_log("VPN disconnected.", timeout=60)
        client.park_mouse()
        self.wait_service(False)
        wc.check_circle(self, client, "disconnected", "red")
        log = client.debug_log()
        self.assertEqual(log.count("VPN connected."), 1, log)
        self.assertEqual(self.wireguard_calls(), [INSTALL_CALL, INSTALL_CALL, UNINSTALL_CALL])
        wc.check_statistics_calls(self, self.wg_calls(), WG_SHOW)

    def test_silent_server_warns_and_the_circle_stays_green(self):
        client = self.start("silent", saved_id=LOGIN_ID.encode())
        # Silent from before the start: no handshake ever comes.
        open(self.silent_file, "w").close()
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.", timeout=60)
        wc.check_silent_then_answering(self, client, lambda: os.remove(self.silent_file))
        # wg.exe under Wine takes long to start: the window answers meanwhile.
        base = self.wg_calls_log[:-len(".wg-calls")]
        wc.check_input_drawn_while_wg_waits(self, client, base + ".hold", base + ".held",
                                            self.wg_calls)
        # The service manager's answers leave no trace; wg.exe's calls do.
        wc.check_minimised_window_rests(self, client, lambda: len(self.wg_calls()))
        status, out = self.service_state()
        self.assertTrue(status == 0 and "RUNNING" in out, out)
        wc.check_statistics_calls(self, self.wg_calls(), WG_SHOW)

    def test_no_statistics_tool_and_the_circle_still_works(self):
        wg_exe = self.wine.unix_path(WG_EXE)
        os.rename(wg_exe, wg_exe + ".away")
        self.addCleanup(os.rename, wg_exe + ".away", wg_exe)
        client = self.start("no-wg", saved_id=LOGIN_ID.encode())
        unavailable = (lambda shows: gd.detail_text(shows) == "Tunnel statistics unavailable.")
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.", timeout=60)
        client.park_mouse()
        client.wait_shows(unavailable, "Tunnel statistics unavailable.")
        wc.check_circle(self, client, "connected", "green")
        # The watch still follows the service.
        status, _ = self.wine.run("wine", "sc", "stop", SERVICE)
        self.assertEqual(status, 0, self.wine.last_stderr())
        client.wait_log(STOPPED, timeout=30)
        wc.check_circle(self, client, "stopped-outside", "red")
        # The clicks still connect and disconnect.
        client.click_on("control", wait=1.0)
        client.wait_until(lambda: client.debug_log().count("VPN connected.") == 2,
                          "the second connection", timeout=60)
        client.park_mouse()
        client.wait_shows(unavailable, "Tunnel statistics unavailable.")
        wc.check_circle(self, client, "connected-again", "green")
        client.click_on("control", wait=1.0)
        client.wait_log("VPN disconnected.", timeout=60)
        client.park_mouse()
        self.wait_service(False)
        shows = wc.check_circle(self, client, "disconnected", "red")
        self.assertEqual(shows["detail"]["rows"], ["", ""], shows)
        log = client.debug_log()
        # Said once in the log, however often the watch looked.
        self.assertEqual(log.count(NO_STATISTICS), 1, log)
        self.assertEqual(self.wg_calls(), [])


INSTALL_CALL = "/installtunnelservice " + wf.CONFIG
UNINSTALL_CALL = "/uninstalltunnelservice Thistlecove"
