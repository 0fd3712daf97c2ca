"""Measures the client against its floor (bench/floor.cpp) side by side on
an X display (bench/run.sh starts Xvfb) and prints medians and ratios.

    bench.py BUILD_DIR CERTS_DIR [--runs N] [--rest S] [--windows-exe EXE]

At rest, the processor time the program itself used over S seconds (30 by
default) with nothing happening, as a share of one core: the client not
connected, and connected with its once-a-second health line (the tunnel
service reads the stand-in's WireGuard socket); the floor waits for events
as the client does. The tunnel service's time is counted apart, and what
it asked the systemd stand-in (systemd_standin.py on the private bus: its
calls.log, reads.log and wg-calls.log) is counted per minute.

BUILD_DIR is a Linux build with the stand-in URLs and THISTLECOVE_BENCH (the
bench preset), whose programs print "bench-frame N T" after drawn frames.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "gui"))
sys.path.insert(0, os.path.join(TESTS, "standins"))
import call_records  # noqa: E402
import guidriver as gd  # noqa: E402
import standin_ctl  # noqa: E402
import system_bus  # noqa: E402

LOGIN_ID = "TCV7Q2MXW9ZK4HPA"
SERVICE = "wg-quick@Thistlecove"
REPLY = ('{"success":true,"serverPublicKey":"xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=",'
         '"privateKey":"mB\\/Yq+3\\/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=",'
         '"clientIp":"10.7.0.2","serverIp":"192.0.2.1"}')
SCENARIO = {"routes": {"/motd.txt": {"body": "Carrots are ready.\n"},
                       "/get_server.php": {"body": REPLY}}}
TICKS = os.sysconf("SC_CLK_TCK")
# The systemd stand-in's records: calls that change units, reads, WireGuard
# socket reads.
RECORDS = (call_records.CHANGES, call_records.READS, call_records.WG)
UNIT_ENABLE_NOW = os.path.join(HERE, "unit_enable_now.py")


def frame_marks(path):
    """[(frames, seconds)] from the program's standard error."""
    marks = []
    with open(path, "rb") as f:
        for line in f.read().decode("utf-8", "replace").splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[0] == "bench-frame":
                marks.append((int(parts[1]), int(parts[2]) / 1e9))
    return marks


def wait_for(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise RuntimeError(f"timed out waiting for {what}")


def cpu_seconds(pid, children=False):
    """User and system time of the process itself, or of the children it
    has waited for."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    first = 13 if children else 11
    return (int(fields[first]) + int(fields[first + 1])) / TICKS


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Run:
    def __init__(self, args, program, tmp, name):
        self.tmp = os.path.join(tmp, name)
        os.makedirs(self.tmp)
        run_dir, home = gd.prepare_run(self.tmp, os.path.join(args.build, "bin"))
        self.units = os.path.join(self.tmp, "systemd")
        self.env = dict(os.environ, HOME=home, ASAN_OPTIONS="detect_leaks=0",
                        THISTLECOVE_SYSTEMCTL_STATE=self.units,
                        THISTLECOVE_TEST_INTERFACES=os.path.join(self.units, "interfaces"),
                        THISTLECOVE_TEST_WIREGUARD_SOCKETS=os.path.join(self.units, "wireguard"),
                        THISTLECOVE_WG_CONFIG_DIR=args.config_dir,
                        THISTLECOVE_STANDIN_PORT=str(args.port),
                        THISTLECOVE_TEST_CONFIG_DIR=args.config_dir + os.sep)
        # The client's window asks the tunnel service (root), started on a
        # private system bus with the stand-ins' settings.
        self.bus = None
        if program == "thistlecove":
            self.bus = system_bus.SystemBus(self.tmp, os.path.join(args.build, "bin"), self.env)
            self.bus.__enter__()
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus.address
        self.client = gd.Client([os.path.join(args.build, "bin", program)], run_dir, self.env,
                                os.path.join(self.tmp, "log"), name)

    def first_frame(self):
        marks = wait_for(lambda: frame_marks(self.client.stderr_path), "the first frame")
        return marks[0][1] - self.client.started

    def helpers_cpu(self):
        """What the program had others do: the programs it waited for and,
        for the client, the tunnel service and the programs it ran."""
        seconds = cpu_seconds(self.client.process.pid, children=True)
        service = self.service_pid()
        if service:
            seconds += cpu_seconds(service) + cpu_seconds(service, children=True)
        return seconds

    def service_pid(self):
        """The tunnel service's pid, found in /proc: a question on the bus
        would be a new connection, which the window's watch hears of."""
        if not self.bus:
            return None
        for pid in self.bus._marked():
            try:
                if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == system_bus.PROGRAM:
                    return pid
            except OSError:
                pass
        return None

    def records(self):
        """How many lines each of the systemd stand-in's records holds."""
        return [len(call_records.calls(self.units, record)) for record in RECORDS]

    def rest_cpu(self, seconds):
        """Per cent of one core used over `seconds` with nothing happening:
        (the program, what it had others do, {what per minute})."""
        pid = self.client.process.pid
        own0, children0 = cpu_seconds(pid), self.helpers_cpu()
        records0, frames0 = self.records(), len(frame_marks(self.client.stderr_path))
        start = time.monotonic()
        time.sleep(seconds)
        took = time.monotonic() - start
        own1, children1 = cpu_seconds(pid), self.helpers_cpu()
        per_minute = {name: (b - a) / took * 60
                      for name, a, b in zip(RECORDS, records0, self.records())}
        per_minute["frames"] = (len(frame_marks(self.client.stderr_path)) - frames0) / took * 60
        return (own1 - own0) / took * 100, (children1 - children0) / took * 100, per_minute

    def settle(self):
        """Lets start-up finish: the window, its first frames, the message of
        the day (the log's last start-up line comes with it)."""
        self.client.wait_window()
        if self.client.name.startswith("c"):
            wait_for(lambda: any(line.startswith("MOTD") for line in self.client.debug_log()),
                     "the message of the day")
        time.sleep(1.0)

    def wait_handshake(self):
        wait_for(lambda: any(line.startswith("Handshake") for line in self.client.debug_log()),
                 "the first handshake")
        time.sleep(1.0)

    def click_to_connected(self):
        self.client.wait_window()
        self.client.click_on("login", wait=0.5)
        self.client.type_text(LOGIN_ID)
        self.client.move_to(*self.client.at("control"))
        start = time.monotonic()
        gd.xdotool("click", "1")
        ends = ("VPN connected.", "Failed to connect VPN.", "Failed to fetch VPN config.")
        wait_for(lambda: any(line in ends for line in self.client.debug_log()), "the connection")
        took = time.monotonic() - start
        if "VPN connected." not in self.client.debug_log():
            raise RuntimeError("the client did not connect:\n" + "\n".join(self.client.debug_log()))
        return took

    def finish(self):
        rss = peak_rss_mib(self.client.process.pid)
        if self.client.window is None:
            self.client.wait_window()
        self.client.close()
        if self.bus:
            self.bus.close()
        return rss


def raw_work(args, standin, tmp):
    """One HTTPS request and what `systemctl enable --now` asks of systemd,
    each a process of its own, against the systemd stand-in on a bus of its
    own (started outside the time)."""
    raw = os.path.join(tmp, "raw")
    shutil.rmtree(raw, ignore_errors=True)
    units = os.path.join(raw, "systemd")
    env = dict(os.environ, THISTLECOVE_SYSTEMCTL_STATE=units,
               THISTLECOVE_TEST_INTERFACES=os.path.join(units, "interfaces"),
               THISTLECOVE_TEST_WIREGUARD_SOCKETS=os.path.join(units, "wireguard"),
               THISTLECOVE_WG_CONFIG_DIR=args.config_dir)
    os.makedirs(args.config_dir, exist_ok=True)
    with open(os.path.join(args.config_dir, "Thistlecove.conf"), "w") as f:
        # What the client writes: the stand-in, like wg-quick, refuses less.
        f.write("[Interface]\nPrivateKey = mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=\n"
                "Address = 10.7.0.2\n\n[Peer]\n"
                "PublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\n"
                "Endpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n")
    with system_bus.SystemBus(raw, None, env) as bus:
        env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
        start = time.monotonic()
        subprocess.run(["curl", "-sS", "-o", os.devnull, "--cacert", standin.ca_file,
                        standin.url(f"/get_server.php?country=Holland&code={LOGIN_ID}")],
                       check=True)
        subprocess.run([system_bus.SYSTEM_PYTHON, UNIT_ENABLE_NOW, SERVICE], env=env, check=True)
        took = time.monotonic() - start
        if not os.path.exists(os.path.join(units, "interfaces", "Thistlecove")):
            raise RuntimeError("the raw work's unit did not start: "
                               + ", ".join(bus.systemd_calls()))
    return took


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("certs")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rest", type=float, default=30.0, help="seconds of CPU sampling at rest")
    ap.add_argument("--windows-exe", help="the windows-release thistlecove.exe, for its size")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    results = {key: [] for key in ("ff_c", "ff_f", "rss_c", "rss_f", "rest_c", "rest_f",
                                   "rest_kids", "conn_c", "conn_kids", "click", "raw",
                                   "rest_rates", "conn_rates")}
    tmp = tempfile.mkdtemp(prefix="thistlecove-bench-")
    # The client's tunnel file goes here (test builds take the directory from
    # THISTLECOVE_TEST_CONFIG_DIR), not to the build's.
    args.config_dir = os.path.join(tmp, "tunnel", "etc", "wireguard")
    os.makedirs(os.path.dirname(args.config_dir))
    state = os.path.join(tmp, "standin")
    try:
        # Any free port: the client (a stand-in build) asks the one named in
        # THISTLECOVE_STANDIN_PORT.
        with standin_ctl.Standin(state, port=0, certs_dir=args.certs) as standin:
            args.port = standin.port
            standin.set_scenario(SCENARIO)
            programs = (("thistlecove_floor", "f"), ("thistlecove", "c"))
            for i in range(args.runs):
                # Alternate which starts first, so that neither always meets
                # the caches (files, Mesa's shader cache) the other warmed.
                for program, tag in programs if i % 2 == 0 else programs[::-1]:
                    shutil.rmtree(args.config_dir, ignore_errors=True)
                    run = Run(args, program, tmp, f"{tag}{i}")
                    try:
                        results["ff_" + tag].append(run.first_frame() * 1e3)
                        run.settle()
                        own, kids, rates = run.rest_cpu(args.rest)
                        results["rest_" + tag].append(own)
                        if tag == "c":
                            results["rest_kids"].append(kids)
                            results["rest_rates"].append(rates)
                            results["click"].append(run.click_to_connected() * 1e3)
                            run.client.park_mouse()
                            run.wait_handshake()
                            own, kids, rates = run.rest_cpu(args.rest)
                            results["conn_c"].append(own)
                            results["conn_kids"].append(kids)
                            results["conn_rates"].append(rates)
                    finally:
                        results["rss_" + tag].append(run.finish())
                results["raw"].append(raw_work(args, standin, tmp) * 1e3)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print_table(args, results)


def print_table(args, r):
    m = {k: median(v) for k, v in r.items() if not k.endswith("_rates")}

    def row(name, c, f, unit):
        ratio = f"{c / f:.2f}" if f else ""
        print(f"| {name} | {c:.2f} {unit} | {f:.2f} {unit} | {ratio} |")

    cpu = subprocess.run(["sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"],
                         capture_output=True, text=True).stdout.strip()
    print(f"{args.runs} runs each, medians; {os.cpu_count()} CPUs ({cpu}), Xvfb, "
          f"{platform.system()} {platform.release()}")
    print("| measure | client | floor / raw work | ratio |")
    print("| --- | --- | --- | --- |")
    row("start to first drawn frame", m["ff_c"], m["ff_f"], "ms")
    row("peak resident memory", m["rss_c"], m["rss_f"], "MiB")
    row(f"CPU at rest, not connected ({args.rest:.0f} s, % of a core)", m["rest_c"],
        m["rest_f"], "%")
    row(f"CPU at rest, connected ({args.rest:.0f} s, % of a core)", m["conn_c"], m["rest_f"],
        "%")
    row("click to connected (raw: 1 HTTPS request + systemd's enable --now)", m["click"],
        m["raw"], "ms")
    print(f"| the tunnel service (and what it starts), not connected / connected | "
          f"{m['rest_kids']:.2f} % / {m['conn_kids']:.2f} % | | |")
    for label, key in (("frames drawn", "frames"), ("unit changes asked", RECORDS[0]),
                       ("unit reads", RECORDS[1]), ("WireGuard socket reads", RECORDS[2])):
        rest, conn = (median([rates[key] for rates in r[k]]) for k in ("rest_rates", "conn_rates"))
        print(f"| ... {label} per minute at rest, not connected / connected | "
              f"{rest:.1f} / {conn:.1f} | | |")
    sizes = [("Linux program", os.path.join(args.build, "bin", "thistlecove"))]
    if args.windows_exe:
        sizes.append(("stripped thistlecove.exe", args.windows_exe))
    for name, path in sizes:
        if os.path.exists(path):
            print(f"| {name} | {os.path.getsize(path) / 1e6:.2f} MB | | |")
    print()
    for name, key in (("client", "ff_c"), ("floor", "ff_f")):
        print(f"first frame, {name}, each run (ms): " + ", ".join(f"{v:.0f}" for v in r[key]))


if __name__ == "__main__":
    main()
