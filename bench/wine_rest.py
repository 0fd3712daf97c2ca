"""The Windows client at rest, minimised, under Wine: the processor time of
every process of its private prefix (the client, wineserver, services,
explorer, and the wg.exe and sc runs they reap) over a span, as a share of
one core; connected (the watch asks the service manager once a second and
runs wg.exe every 10 s) and disconnected. Then what one wg.exe run costs.
Prints figures, asserts nothing.

    tests/gui/xvfb.sh 1280x1200x24 python3 bench/wine_rest.py \\
        WINDOWS_BIN_DIR CERTS_DIR [SECONDS]

WINDOWS_BIN_DIR is a windows-dev build's bin/ (the stand-in service and
wireguard.exe); THISTLECOVE_WINE_TEMPLATE makes the prefix a copy of one
made once, as for the tests.
"""

import os
import resource
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))
import guidriver as gd  # noqa: E402
import wine_fixture as wf  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
SPAN = 30.0
WG_EXE = "C:\\Program Files\\WireGuard\\wg.exe"


def prefix_times(prefix):
    """pid -> (own, reaped children's) processor seconds, for every process
    of the prefix."""
    times = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if ("WINEPREFIX=" + prefix).encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        # utime, stime, cutime, cstime: fields 14 to 17 of stat.
        own = (int(fields[11]) + int(fields[12])) / TICKS
        reaped = (int(fields[13]) + int(fields[14])) / TICKS
        times[pid] = (own, reaped)
    return times


def used(before, after):
    """Processor seconds the prefix used between the two readings: what the
    processes alive at the end used since the first reading (all of it for
    new ones), their children reaped meanwhile included."""
    total = 0.0
    for pid, (own, reaped) in after.items():
        start = before.get(pid, (0.0, 0.0))
        total += (own - start[0]) + (reaped - start[1])
    return total


def shares(before, after, seconds):
    """(command, share of a core) of each process that used any, most first."""
    rows = []
    for pid in after:
        used_here = used({pid: before.get(pid, (0.0, 0.0))}, {pid: after[pid]})
        if used_here > 0:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    name = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            except OSError:
                name = pid
            rows.append((name[-60:], used_here / seconds))
    return sorted(rows, key=lambda row: -row[1])


def wg_runs(calls_log):
    try:
        with open(calls_log, "rb") as f:
            return len(f.read().splitlines())
    except FileNotFoundError:
        return 0


class WineRest(wf.WineFixture):
    def measure(self, label):
        before = prefix_times(self.wine.path)
        runs = wg_runs(self.wg_calls_log)
        began = time.monotonic()
        time.sleep(SPAN)  # the span measured, nothing waited for
        after = prefix_times(self.wine.path)
        seconds = time.monotonic() - began
        cpu = used(before, after)
        print(f"{label}: {100 * cpu / seconds:.3f} % of a core over {seconds:.1f} s "
              f"({cpu:.2f} s of processor time, {len(after)} processes, "
              f"{wg_runs(self.wg_calls_log) - runs} wg.exe runs)", flush=True)
        for name, share in shares(before, after, seconds):
            print(f"    {100 * share:.3f} %  {name}", flush=True)
        return cpu / seconds

    def wg_run_cost(self, count=5):
        """One `wg show` as the watch runs it, with wineserver's share."""
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        before = prefix_times(self.wine.path)
        began = time.monotonic()
        for _ in range(count):
            self.wine.run("wine", WG_EXE, "show", "Thistlecove", "transfer")
        wall = (time.monotonic() - began) / count
        after = prefix_times(self.wine.path)
        now = resource.getrusage(resource.RUSAGE_CHILDREN)
        own = (now.ru_utime + now.ru_stime - children.ru_utime - children.ru_stime) / count
        others = used(before, after) / count
        print(f"one wg.exe run: {own:.3f} s of processor time in its own processes, "
              f"{others:.3f} s in the prefix's others (wineserver, services), "
              f"{wall:.2f} s wall", flush=True)

    def test_rest_minimised(self):
        client = self.start("wine-rest", saved_id=wf.LOGIN_ID.encode())
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.", timeout=60)
        client.park_mouse()
        gd.set_minimised(client.window, True)
        client.wait_until(lambda: client.rests_knowing(shown=False), "the loop at rest")
        self.measure("minimised, connected")
        self.wg_run_cost()
        gd.set_minimised(client.window, False)
        client.wait_until(lambda: client.rests_knowing(shown=True), "the window shown")
        client.click_on("control", wait=1.0)
        client.wait_log("VPN disconnected.", timeout=60)
        client.park_mouse()
        gd.set_minimised(client.window, True)
        client.wait_until(lambda: client.rests_knowing(shown=False), "the loop at rest")
        self.measure("minimised, disconnected")
        gd.set_minimised(client.window, False)
        client.wait_until(lambda: client.rests_knowing(shown=True), "the window shown")
        self.measure("shown, disconnected (for comparison)")
        client.close()
        self.measure("no client, the prefix's own processes (for comparison)")


if __name__ == "__main__":
    if len(sys.argv) > 3:
        SPAN = float(sys.argv.pop(3))
    artifacts = tempfile.mkdtemp(prefix="thistlecove-wine-rest-")
    wf.configure(os.path.abspath(sys.argv[1]), artifacts, os.path.abspath(sys.argv[2]))
    print(f"logs in {artifacts}", flush=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
