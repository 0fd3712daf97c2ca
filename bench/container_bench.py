#!/usr/bin/python3
"""The client against the real system: a container (tests/system/container.py)
with Debian's systemd, bus, logind and polkitd, the release package and
openresolv installed by apt, the real wg-quick@Thistlecove and wireguard-go,
and a far end in a network namespace inside (tests/wireguard/shared.sh). The
dev build's window runs as a test account in a seat0 login session
(tests/system/session_window.py) and is clicked with xdotool.

    container_bench.py BIN_DIR DEB CERTS_DIR ARTIFACT_DIR [--runs N] [--rest S]
                       [--openresolv DEB]

It measures, and prints as a table:
- click to connected: from the click on the round control to the first drawn
  frame that shows it green (the probe's "bench-frame" time of that report),
  against the raw work done by hand: one `curl` to the same stand-in URL and
  one blocking `systemctl enable --now wg-quick@Thistlecove`; medians of N;
- at rest, connected and shown, then disconnected and shown: the processor
  time of the window's unit and of thistlecove-tunnel.service (their cgroups
  count what they start) over S seconds as a share of one core, and the new
  PIDs per minute in the container's PID namespace (ns_last_pid; the sampling
  here reads files only and starts nothing); then whether the tunnel service
  exited after its idle time;
- what one drawn frame costs the window: disconnected, the pointer moved
  between two spots off every control once a second (in-process, by
  XWarpPointer: nothing started), its processor time above the rest figure
  over the frames drawn; and from it, the connected figure were the health
  line to change only with a new handshake (every 2 min).
Needs root; exit status 77 where a container cannot be made.
"""

import argparse
import ctypes
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "system"))
from container import SKIP, Container, Skip  # noqa: E402
import session_window as sw  # noqa: E402
from session_window import gd  # noqa: E402

ACCOUNT = "thistlecove-test-a"
LOGIN_ID = "TCV7Q2MXW9ZK4HPA"
OPENRESOLV = os.path.expanduser("~/.cache/thistlecove/openresolv.deb")
CGROUP = "/sys/fs/cgroup"
SERVICE_CGROUP = "/system.slice/" + sw.SERVICE_UNIT
TUNNEL_CGROUP = "/system.slice/system-wg\\x2dquick.slice/wg-quick@Thistlecove.service"
IDLE_SECONDS = 30
# The far end of shared.sh in a namespace of its own; what the config reply
# needs of it on standard output.
FAR_END = r"""
set -uo pipefail
src=$1 tmp=$2
. "$src/tests/wireguard/shared.sh"
ip netns add "$ns_peer" || die "cannot make a network namespace"
far_end_wire "" || die "cannot wire the far end"
far_end_keys 1
far_end_start "$3" || die "the far end's wireguard-go did not start"
echo "nameserver $peer_addr" | resolvconf -a "$veth_client" || die "resolvconf -a failed"
echo "$peer_pub ${client_keys[0]} ${client_ips[0]} $peer_addr"
"""


# ---- Inside the container, as root ------------------------------------------------

def far_end(art):
    """The far end's namespace and wireguard-go; the stand-in's scenario."""
    out = sw.sh("bash", "-c", FAR_END, "far-end", REPO, art, os.path.join(art, "peer-wg.log"))
    peer_pub, key, address, endpoint = out.split()[-4:]
    body = json.dumps({"success": True, "serverPublicKey": peer_pub, "privateKey": key,
                       "clientIp": address, "serverIp": endpoint}, separators=(",", ":"))
    return {"routes": {"/motd.txt": {"body": "Carrots are ready.\n"},
                       "/get_server.php": {"body": body, "content_type": "application/json"}}}


def cgroup_of(pid):
    with open(f"/proc/{pid}/cgroup") as f:
        return next(line.split(":", 2)[2].strip() for line in f if line.startswith("0::"))


def cpu_usec(cgroup):
    try:
        with open(CGROUP + cgroup + "/cpu.stat") as f:
            return int(f.readline().split()[1])
    except FileNotFoundError:
        return None


def last_pid():
    with open("/proc/sys/kernel/ns_last_pid") as f:
        return int(f.read())


def thread_ns(pid):
    """{thread name: nanoseconds on a processor} of a process, summed by name
    (schedstat: finer than the clock ticks of stat)."""
    used = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return used
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                # A pool's threads together: llvmpipe-0, llvmpipe-1... as llvmpipe-*.
                name = re.sub(r"-\d+$", "-*", f.read().strip())
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                ns = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue
        used[name] = used.get(name, 0) + ns
    return used


def pid_names(first, last):
    """What the PIDs first..last are (those still there): a program's name,
    or a thread's with its process's."""
    names = []
    for pid in range(first, last + 1):
        try:
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.split(":\t", 1) for line in f.read().splitlines()
                              if ":\t" in line)
        except (FileNotFoundError, ProcessLookupError):
            names.append("(gone before seen)")
            continue
        name, group = status["Name"].strip(), int(status["Tgid"])
        if group != pid:
            try:
                with open(f"/proc/{group}/comm") as f:
                    name = f"thread {name} of {f.read().strip()}"
            except FileNotFoundError:
                name = f"thread {name}"
        names.append(name)
    return names


def all_cgroups():
    return ["/" + os.path.relpath(d, CGROUP) if d != CGROUP else "/"
            for d, _, files in os.walk(CGROUP) if "cpu.stat" in files]


def sample_rest(seconds, window_pid, xvfb_pid):
    """CPU per cgroup (per cent of one core) and new PIDs per minute over
    `seconds`. Every cgroup is read each half second, so that one removed
    meanwhile (the tunnel service at its idle exit) keeps what it used;
    when the service's went, `service_gone` (time.monotonic())."""
    first = {cg: cpu_usec(cg) for cg in all_cgroups()}
    gone = None
    last = dict(first)
    threads0, xvfb0 = thread_ns(window_pid), sum(thread_ns(xvfb_pid).values())
    pid0, start = last_pid(), time.monotonic()
    seen_pid, new = pid0, []
    while time.monotonic() - start < seconds:
        time.sleep(min(0.5, max(0.0, seconds - (time.monotonic() - start))))
        now_pid = last_pid()
        if now_pid != seen_pid:
            new += pid_names(seen_pid + 1, now_pid)
            seen_pid = now_pid
        for cg in all_cgroups():
            value = cpu_usec(cg)
            if value is not None:
                first.setdefault(cg, 0)
                last[cg] = value
        if gone is None and SERVICE_CGROUP in last and cpu_usec(SERVICE_CGROUP) is None:
            gone = time.monotonic()
    took = time.monotonic() - start
    pids = last_pid() - pid0
    share = {cg: (last[cg] - (first[cg] or 0)) / 1e6 / took * 100 for cg in last
             if last[cg] is not None}
    threads1 = thread_ns(window_pid)
    per_thread = {name: (threads1[name] - threads0.get(name, 0)) / 1e9 / took * 100
                  for name in threads1}
    xvfb = (sum(thread_ns(xvfb_pid).values()) - xvfb0) / 1e9 / took * 100
    return {"cpu": share, "pids_per_min": pids / took * 60, "new_pids": new, "threads": per_thread,
            "xvfb": xvfb, "seconds": took, "service_gone": gone}


def programs_started(pids, seconds):
    """{pid: (programs it started (execve), threads it made)} by strace, for
    `seconds`: after the sampling, never during it."""
    traces = {}
    for pid in pids:
        out = f"/tmp/bench-strace-{pid}.txt"
        traces[pid] = (out, subprocess.Popen(
            ["timeout", "-s", "INT", str(seconds), "strace", "-f", "-qq", "-o", out, "-e",
             "trace=execve,clone,clone3,fork,vfork", "-e", "signal=none", "-p", str(pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    found = {}
    for pid, (out, strace) in traces.items():
        strace.wait()
        execs, threads = [], 0
        with open(out, errors="replace") as f:
            for line in f:
                call = re.search(r'execve\("([^"]+)", \[(.*?)\]', line)
                if call:
                    try:
                        execs.append(" ".join(json.loads("[" + call.group(2) + "]")[:3]))
                    except ValueError:
                        execs.append(call.group(1))
                elif "CLONE_THREAD" in line and "resumed" not in line:
                    threads += 1
        found[pid] = (execs, threads)
    return found


def warp_pointer_each_second(window, seconds):
    """Moves the pointer inside the window between two spots off every
    control once a second for `seconds`, over one X connection: each move
    is an event that draws frames, and nothing else happens."""
    x11, display = gd._open_x11()
    x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                 ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_int,
                                 ctypes.c_int]
    spots = (gd.PARKED, (gd.PARKED[0] - 20, gd.PARKED[1]))
    start, moves = time.monotonic(), 0
    try:
        while time.monotonic() - start < seconds:
            x, y = spots[moves % 2]
            x11.XWarpPointer(display, 0, int(window.window), 0, 0, 0, 0, x, y)
            x11.XFlush(display)
            moves += 1
            time.sleep(max(0.0, start + moves - time.monotonic()))
    finally:
        x11.XCloseDisplay(display)


def frame_cost(window, seconds, resting):
    """Milliseconds of the window's processor time a drawn frame costs: the
    pointer moved once a second, against `resting` (rest()'s figures,
    disconnected)."""
    mine = {cgroup_of(window.main_pid()), "/system.slice/" + window.unit + ".service"}
    first = {cg: cpu_usec(cg) or 0 for cg in mine}
    frames, start = window.frames(), time.monotonic()
    warp_pointer_each_second(window, seconds)
    window.park_mouse()
    took = time.monotonic() - start
    frames = window.frames() - frames
    used = sum((cpu_usec(cg) or 0) - first[cg] for cg in mine) / 1e6
    above = used - resting["window"] / 100 * took
    return {"frames": frames, "seconds": took, "ms_per_frame": above / frames * 1e3
            if frames else float("nan"), "window": used / took * 100}


def journal_cursor():
    out = sw.sh("journalctl", "-n", "0", "--show-cursor", "--no-pager", check=False)
    return re.search(r"^-- cursor: (\S+)", out, re.M).group(1)


def journal_at(cursor, *texts, timeout=10):
    """The journal's time (CLOCK_MONOTONIC ns) of the first entry after
    `cursor` that starts with each of `texts`; waits for the last one."""
    def read():
        out = sw.sh("journalctl", "-o", "json", "--no-pager", "--after-cursor=" + cursor,
                    check=False)
        entries = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        times = [next((int(e["__MONOTONIC_TIMESTAMP"]) * 1000 for e in entries
                       if isinstance(e.get("MESSAGE"), str) and e["MESSAGE"].startswith(t)),
                      None) for t in texts]
        return times if times[-1] is not None else None
    try:
        return sw.wait_until(read, f"{texts[-1]!r} in the journal", timeout=timeout, pause=0.1)
    except AssertionError:
        return [None] * len(texts)


PREPARING = "Preparing to connect VPN..."
STARTING = "Starting wg-quick@Thistlecove.service"
FINISHED = "Finished wg-quick@Thistlecove.service"


def frame_green_at(path, offset):
    """The probe's time (CLOCK_MONOTONIC ns) of the first frame after byte
    `offset` of standard error that shows the control green, or None."""
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read()
    times = {int(m.group(1)): int(m.group(2))
             for m in re.finditer(rb"^bench-frame (\d+) (\d+)$", data, re.M)}
    for m in gd.REPORT.finditer(data):
        shows = json.loads(m.group(1))
        if shows["control"]["colour"] == "green" and shows["frame"] in times:
            return times[shows["frame"]]
    return None


def unit_settled(active):
    unit = sw.Desk.unit()
    return unit["Job"] == "" and (unit["ActiveState"] == "active") == active


def click_to_connected(window):
    """Milliseconds from the click to the first frame drawn green, and the
    steps on the way: to the service's first line (the window's HTTPS
    request, its bus call, polkit), to the unit's start (the file, enable,
    reload, start), the unit's start itself, and from its end to the
    frame."""
    cursor = journal_cursor()
    window.move_to(*window.at("control"))
    offset = os.path.getsize(window.stderr_path)
    logged = len(window.debug_log())
    clicked = time.monotonic_ns()
    gd.xdotool("click", "1")

    def done():
        log = window.debug_log()[logged:]
        if "Failed to connect VPN." in log or "Failed to fetch VPN config." in log:
            raise AssertionError("the client did not connect:\n" + "\n".join(log))
        return frame_green_at(window.stderr_path, offset)
    drawn = sw.wait_until(done, "a frame showing the tunnel connected", timeout=60)
    sw.wait_until(lambda: unit_settled(True), "the unit active")
    steps = [clicked] + journal_at(cursor, PREPARING, STARTING, FINISHED) + [drawn]
    return (drawn - clicked) / 1e6, steps_ms(steps)


def steps_ms(times):
    return [(b - a) / 1e6 if a is not None and b is not None else float("nan")
            for a, b in zip(times, times[1:])]


def disconnect(window):
    window.click_on("control", wait=0.5)
    # Not wait_shows: it asks for a fresh frame, and a window at rest
    # disconnected draws none until something (the service's exit) wakes it.
    window.wait_drawn(lambda s: s["control"]["colour"] == "red", "the control red", timeout=60)
    sw.wait_until(lambda: unit_settled(False), "the unit stopped", timeout=60)
    window.park_mouse()


def raw_work(standin):
    """One HTTPS request and one blocking enable --now, as a person would
    type them; the unit is taken down again outside the time."""
    cursor = journal_cursor()
    started = time.monotonic_ns()
    subprocess.run(["curl", "-sS", "-o", os.devnull, "--cacert", standin.ca_file,
                    standin.url(f"/get_server.php?country=Holland&code={LOGIN_ID}")], check=True)
    fetched = time.monotonic_ns()
    subprocess.run(["systemctl", "enable", "--quiet", "--now", sw.UNIT], check=True)
    ended = time.monotonic_ns()
    steps = [started, fetched] + journal_at(cursor, STARTING, FINISHED) + [ended]
    subprocess.run(["systemctl", "disable", "--quiet", "--now", sw.UNIT], check=True)
    return (ended - started) / 1e6, steps_ms(steps)


def service_pid():
    return int(sw.sh("systemctl", "show", "-p", "MainPID", "--value", sw.SERVICE_UNIT) or 0)


def rest(desk, window, seconds, label):
    """The rest figures, then (outside them) what the window and the service
    start over 5 s. Parking the pointer waits for the window's loop to rest;
    no fresh frame is asked for: at rest, disconnected, nothing wakes it."""
    window.park_mouse()
    service = service_pid()
    frames = window.frames()
    figures = sample_rest(seconds, window.main_pid(), desk.xvfb.pid)
    figures["frames"] = window.frames() - frames
    cpu = figures["cpu"]
    # logind moves the window from its unit into its session's scope.
    mine = {cgroup_of(window.main_pid()), "/system.slice/" + window.unit + ".service"}
    leaves = [cg for cg in cpu if cg != "/" and not any(o.startswith(cg + "/") for o in cpu)]
    figures.update(label=label, window=sum(cpu.get(cg, 0.0) for cg in mine),
                   service=cpu.get(SERVICE_CGROUP, 0.0), tunnel=cpu.get(TUNNEL_CGROUP, 0.0),
                   whole=cpu.get("/", 0.0), service_pids=(service, service_pid()),
                   top=sorted(((cpu[cg], cg) for cg in leaves), reverse=True)[:5])
    live = {"window": window.main_pid(), "service": service_pid()}
    started = programs_started([p for p in live.values() if p], 5)
    figures["started"] = {name: started[pid] for name, pid in live.items() if pid in started}
    return figures


def minimised_rest(desk, window, seconds, label):
    """The rest figures while minimised: the watch still follows the tunnel
    (the icon and the notices need it), reading the statistics every 10 s.
    Shown again afterwards, the window has drawn what it missed."""
    gd.set_minimised(window.window, True)
    window.wait_until(lambda: window.rests_knowing(shown=False), "the loop at rest, minimised")
    figures = rest(desk, window, seconds, label)
    gd.set_minimised(window.window, False)
    window.wait_until(lambda: window.rests_knowing(shown=True), "the loop at rest, shown again")
    return figures


def idle_exit(cursor, disconnected_at):
    """Seconds from the disconnection's end to the tunnel service's exit
    (systemd's line), or None when it still runs 15 s past its idle time."""
    deactivated = journal_at(cursor, sw.SERVICE_UNIT + ": Deactivated",
                             timeout=max(1.0, disconnected_at + IDLE_SECONDS + 15 -
                                         time.monotonic()))[0]
    return (deactivated / 1e9 - disconnected_at) if deactivated else None


def inside(args):
    with open("/proc/1/environ", "rb") as f:
        if b"container=thistlecove-test" not in f.read().split(b"\0"):
            sys.exit("container_bench.py --inside runs only inside its container")
    os.makedirs(args.artifacts, exist_ok=True)
    scenario = far_end(args.artifacts)
    clicks, raws = [], []
    phases = [("start", time.monotonic())]
    with sw.Desk(args.artifacts, args.bin_dir, args.certs) as desk:
        desk.standin.set_scenario(scenario)
        env = dict(e.split("=", 1) for e in args.window_env)
        window = desk.open("bench", ACCOUNT, "seat", login_id=LOGIN_ID, env=env)
        for i in range(args.runs):
            # Alternate which goes first: neither always meets warm caches.
            for step in ("client", "raw") if i % 2 == 0 else ("raw", "client"):
                if step == "client":
                    clicks.append(click_to_connected(window))
                    disconnect(window)
                else:
                    raws.append(raw_work(desk.standin))
        phases.append(("clicks", time.monotonic()))
        click_to_connected(window)
        window.park_mouse()
        window.wait_until(lambda: any(line.startswith("Handshake") for line in
                                      window.debug_log()), "the first handshake", timeout=30)
        phases.append(("handshake", time.monotonic()))
        connected = rest(desk, window, args.rest, "connected and shown")
        connected_minimised = minimised_rest(desk, window, args.rest, "connected and minimised")
        cursor = journal_cursor()
        disconnect(window)
        disconnected_at = time.monotonic()
        phases.append(("rest connected", time.monotonic()))
        disconnected = rest(desk, window, args.rest, "disconnected and shown")
        disconnected_minimised = minimised_rest(desk, window, args.rest,
                                                "disconnected and minimised")
        phases.append(("rest disconnected", time.monotonic()))
        frame = frame_cost(window, min(args.rest, 20), disconnected)
        phases.append(("frame cost", time.monotonic()))
        exited_after = idle_exit(cursor, disconnected_at)
        phases.append(("idle exit", time.monotonic()))
        if disconnected["service_gone"]:
            disconnected["service_gone"] -= disconnected_at
        desk.close(window)
    print_table(args, clicks, raws,
                [connected, connected_minimised, disconnected, disconnected_minimised],
                exited_after)
    print_frame_cost(frame, connected)
    print("\ninside, seconds: " + ", ".join(f"{name} {b - a:.1f}" for (_, a), (name, b)
                                            in zip(phases, phases[1:])))


def print_table(args, clicks, raws, rests, exited_after):
    click, raw = (statistics.median(t for t, _ in runs) for runs in (clicks, raws))
    print(f"\nIn the container: real systemd, systemctl, wg-quick@ and wireguard-go; the "
          f"window of {build_kind(args.bin_dir)} as {ACCOUNT} on seat0, Mesa's llvmpipe on Xvfb; "
          f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}")
    print("| measure | client | raw work / target | ratio |")
    print("| --- | --- | --- | --- |")
    print(f"| click to connected, median of {args.runs} (raw: curl + systemctl enable --now) "
          f"| {click:.1f} ms | {raw:.1f} ms | {click / raw:.2f} (target 1.1) |")
    for r in rests:
        print(f"| at rest {r['label']} ({r['seconds']:.0f} s): window + tunnel service "
              f"(and what they start), % of a core | {r['window'] + r['service']:.3f} % "
              f"(window {r['window']:.3f}, service {r['service']:.3f}) | "
              f"{'0.3' if 'minimised' in r['label'] else '0.5'} % | |")
        print(f"| ... new PIDs (processes, threads) per minute in the container | "
              f"{r['pids_per_min']:.1f} | 0 | |")
    print("| the tunnel service exited after the disconnection | " +
          (f"yes, {exited_after:.1f} s after" if exited_after else
           f"no, not within {IDLE_SECONDS + 15} s") + f" | its idle time, {IDLE_SECONDS} s | |")
    print()
    each = ", ".join(f"{t:.1f}" for t, _ in clicks)
    print(f"click to connected, each run (ms): {each}; medians of its steps: click to the "
          f"service's first line (config request, bus, polkit) {step(clicks, 0)}, to the unit's "
          f"start (file, enable, reload, start) {step(clicks, 1)}, the unit's start (wg-quick up) "
          f"{step(clicks, 2)}, its end to the frame drawn green {step(clicks, 3)}")
    each = ", ".join(f"{t:.1f}" for t, _ in raws)
    print(f"raw work, each run (ms): {each}; medians: curl {step(raws, 0)}, systemctl to the "
          f"unit's start (enable, reload, start) {step(raws, 1)}, the unit's start "
          f"{step(raws, 2)}, its end to systemctl's return {step(raws, 3)}")
    for r in rests:
        print(f"\nat rest {r['label']}: {r['frames']} frames drawn; whole container "
              f"{r['whole']:.3f} %, wg-quick@ "
              f"(wireguard-go) {r['tunnel']:.3f} %, Xvfb {r['xvfb']:.3f} %; busiest cgroups: "
              + ", ".join(f"{cg} {v:.3f} %" for v, cg in r["top"]))
        if r["service_pids"][0] != r["service_pids"][1]:
            print(f"  the tunnel service's PID went from {r['service_pids'][0]} to "
                  f"{r['service_pids'][1]}")
        if r["new_pids"]:
            counts = {}
            for name in r["new_pids"]:
                counts[name] = counts.get(name, 0) + 1
            print("  the new PIDs, as seen within half a second: " +
                  ", ".join(f"{n} x{c}" for n, c in counts.items()))
        busy = sorted(((v, n) for n, v in r["threads"].items() if v > 0), reverse=True)[:6]
        print("  the window's threads: " + (", ".join(f"{n} {v:.3f} %" for v, n in busy)
                                             or "none used any"))
        if r["service_gone"]:
            print(f"  the tunnel service's cgroup was gone {r['service_gone']:.1f} s after the "
                  f"disconnection (looked at every 0.5 s)")
        for name, (execs, threads) in r["started"].items():
            counts = {}
            for e in execs:
                counts[e] = counts.get(e, 0) + 1
            print(f"  the {name} over 5 s after (strace): {len(execs)} programs started"
                  + (" (" + ", ".join(f"{n} x{c}" for n, c in counts.items()) + ")"
                     if counts else "") + f", {threads} threads made")


def print_frame_cost(frame, connected):
    per_frame = frame["ms_per_frame"] / 1e3
    drawn = connected["frames"] / connected["seconds"]
    without = connected["window"] - drawn * per_frame * 100
    print(f"\na drawn frame costs the window {frame['ms_per_frame']:.2f} ms of a core "
          f"({frame['frames']} frames in {frame['seconds']:.0f} s with the pointer moved once a "
          f"second: window {frame['window']:.3f} %, less its rest figure disconnected); "
          f"connected at rest it drew {drawn:.2f} frames a second, so drawing only on a new "
          f"handshake (one frame in 120 s) would leave window + service at "
          f"{without + per_frame / 120 * 100 + connected['service']:.3f} % (window "
          f"{without + per_frame / 120 * 100:.3f}, service {connected['service']:.3f})")


def build_kind(bin_dir):
    """"build/dev (Debug, ASan)" and the like, from the build's cache."""
    cache = {}
    try:
        with open(os.path.join(os.path.dirname(bin_dir), "CMakeCache.txt")) as f:
            cache = dict(re.findall(r"^(\w+):\w+=(.*)$", f.read(), re.M))
    except FileNotFoundError:
        pass
    kind = cache.get("CMAKE_BUILD_TYPE", "?") + (", ASan" if cache.get(
        "THISTLECOVE_SANITIZE") == "ON" else "")
    return f"{os.path.relpath(os.path.dirname(bin_dir), REPO)} ({kind})"


def step(runs, index):
    return f"{statistics.median(s[index] for _, s in runs):.1f} ms"


# ---- On the machine ---------------------------------------------------------------

def on_machine(args):
    for path in (args.bin_dir, args.deb, args.certs, args.openresolv):
        if not os.path.exists(path):
            print(f"SKIP: {path} is missing")
            return SKIP
    started = time.monotonic()
    box = Container(os.path.join(args.artifacts, "box"))
    try:
        box.up()
    except Skip as why:
        print(f"SKIP: {why}")
        return SKIP
    try:
        sw.install(box, args.deb, args.openresolv)
        booted = time.monotonic() - started
        command = ["/usr/bin/python3", os.path.abspath(__file__), "--inside", args.bin_dir,
                   args.deb, args.certs, os.path.join(box.share, "artifacts"),
                   "--runs", str(args.runs), "--rest", str(args.rest)]
        for e in args.window_env:
            command += ["--window-env", e]
        done = box.run(command, capture_output=False, timeout=args.runs * 40 + args.rest * 2 + 180)
    finally:
        box.down()
    print(f"\nthe container bench took {time.monotonic() - started:.0f} s "
          f"(container up and apt-get install {booted:.0f} s); logs in {box.share}")
    return done.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("bin_dir")
    ap.add_argument("deb")
    ap.add_argument("certs")
    ap.add_argument("artifacts")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--rest", type=float, default=30.0)
    ap.add_argument("--openresolv", default=OPENRESOLV)
    ap.add_argument("--window-env", action="append", default=[], metavar="NAME=VALUE",
                    help="in the window's environment (e.g. LP_NUM_THREADS=1, to see Mesa's share)")
    args = ap.parse_args()
    for name in ("bin_dir", "deb", "certs", "artifacts", "openresolv"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if args.inside:
        inside(args)
        return 0
    return on_machine(args)


if __name__ == "__main__":
    sys.exit(main())
