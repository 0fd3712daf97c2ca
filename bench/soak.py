"""Connects and disconnects the client through its window, again and again,
against a real WireGuard tunnel; run by bench/soak.sh inside the client's
network namespace, with the tunnel's surroundings set up.

Each cycle: a click on the control, "VPN connected." in the debug log, a
green circle, a ping through the tunnel to the far end (10.7.0.1); a click,
"VPN disconnected.", a red circle, no interface left. The driver waits for
drawn frames and log lines, never for a fixed time. The client's memory
(VmRSS, VmHWM) is printed at the start, every 100 cycles and at the end.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import guidriver  # noqa: E402

LOGIN_ID = "WIREGUARD0TEST16"


class LogTail:
    """The debug-log entries the client mirrors to standard error, read on
    from where the last call stopped (the file grows by a line a frame)."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.counts = {}

    def update(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        data = data[:data.rfind(b"\n") + 1]
        self.offset += len(data)
        for line in data.decode("utf-8", "replace").splitlines():
            if line.startswith("debug-log| "):
                entry = line[len("debug-log| "):]
                self.counts[entry] = self.counts.get(entry, 0) + 1

    def count(self, entry):
        self.update()
        return self.counts.get(entry, 0)


def memory(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def tunnel_exists():
    return subprocess.run(["ip", "link", "show", "Thistlecove"], capture_output=True).returncode == 0


def ping():
    """One echo through the tunnel; up to three tries (the first may wait
    for the handshake)."""
    for attempt in range(3):
        if subprocess.run(["ping", "-c", "1", "-W", "3", "10.7.0.1"],
                          capture_output=True).returncode == 0:
            return attempt + 1
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--cycles", type=int, default=500)
    ap.add_argument("--log-dir", required=True)
    args = ap.parse_args()

    bin_dir = os.path.join(args.build, "bin")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    client = guidriver.Client([os.path.join(bin_dir, "thistlecove")], bin_dir, env, args.log_dir,
                              name="soak-client", reports_frames=True, niceness=10)
    log = LogTail(client.stderr_path)

    def circle_is(colour, timeout=20):
        """Whether the frames come to show the circle in `colour` ("red",
        "green") within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            if client.fresh_shows()["control"]["colour"] == colour:
                return True
            if time.monotonic() > deadline:
                return False
            client.settle(0.2)

    def wait_entry(entry, before, timeout=60):
        deadline = time.monotonic() + timeout
        while log.count(entry) <= before:
            if client.process.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def report(label):
        m = memory(client.process.pid)
        print(f"{label}: VmRSS {mib(m['VmRSS'])}, VmHWM {mib(m['VmHWM'])}", flush=True)
        return m

    try:
        client.wait_window()
        with open(client.stderr_path, "rb") as f:
            if b"\nbench-frame 2 " not in f.read():
                raise SystemExit(f"{args.build} does not report every drawn frame (see bench/soak.sh)")
        client.focus()
        client.click_on("login", wait=0.3)
        client.type_text(LOGIN_ID)
        client.park_mouse()
        if not circle_is("red"):
            raise SystemExit("the circle did not turn red after the login ID")
        start_memory = report("start (cycle 0)")
        started = time.monotonic()
        failures = []
        ping_retries = 0
        for cycle in range(1, args.cycles + 1):
            problems = []
            connected = log.count("VPN connected.")
            client.click_on("control", wait=0.3)
            client.park_mouse()
            if not wait_entry("VPN connected.", connected):
                problems.append("no \"VPN connected.\"")
            elif not circle_is("green"):
                problems.append("circle not green")
            else:
                tries = ping()
                if not tries:
                    problems.append("no ping answer through the tunnel")
                ping_retries += max(0, tries - 1)
            disconnected = log.count("VPN disconnected.")
            if circle_is("green", timeout=0):
                client.click_on("control", wait=0.3)
                client.park_mouse()
                if not wait_entry("VPN disconnected.", disconnected):
                    problems.append("no \"VPN disconnected.\"")
            if not circle_is("red"):
                problems.append("circle not red after the disconnection")
            if tunnel_exists():
                problems.append("interface Thistlecove left behind")
            if client.process.poll() is not None:
                problems.append(f"the client exited ({client.process.returncode})")
            if problems:
                failures.append((cycle, problems))
                print(f"cycle {cycle}: FAILED: {'; '.join(problems)}", flush=True)
                if client.process.poll() is not None:
                    break
            if cycle % 100 == 0:
                elapsed = time.monotonic() - started
                report(f"cycle {cycle} ({elapsed:.0f} s, {len(failures)} failed)")
        elapsed = time.monotonic() - started
        end_memory = report(f"end (cycle {cycle})")
        print(f"cycles: {cycle}, failed: {len(failures)}, ping retries: {ping_retries}, "
              f"time: {elapsed:.0f} s ({elapsed / cycle:.2f} s a cycle)")
        print(f"memory: VmRSS {mib(start_memory['VmRSS'])} -> {mib(end_memory['VmRSS'])}, "
              f"VmHWM {mib(start_memory['VmHWM'])} -> {mib(end_memory['VmHWM'])}")
        return 1 if failures else 0
    finally:
        client.close()


if __name__ == "__main__":
    sys.exit(main())
