#!/usr/bin/python3
"""The systemctl stand-in (tests/standins/systemctl) against Debian's own
systemd: one table of wg-quick@Thistlecove cases, each run with the verbs
the tunnel service uses (vpn_gui/tunnel_linux.cpp: --no-block enable --now,
start, restart and disable --now, and show --property=ActiveState,
UnitFileState,Job between them), once in a container by the real systemctl
and once by the stand-in (in the same container, with a state directory of
its own; it never reaches the manager). is-active and is-enabled, which the
client does not use but the stand-in answers, are compared as well.

    systemctl_likeness_test.py ARTIFACT_DIR

After each step, what `show --property=ActiveState,UnitFileState,Job`,
is-active and is-enabled say, and whether the tunnel's interface is there,
is recorded while the job is queued, while it runs and when it is done.
The test passes where the two agree and where a difference is one of KNOWN;
a new difference fails it, and so does a known one no longer seen. The whole
table is printed: it is the record of how alike the two are.

A queued job: the real unit gets a drop-in ordering it after a gate unit
whose start waits on a lock the test holds; the stand-in runs its job with
setsid, and a setsid first on its PATH waits on the same kind of lock.

Needs root; exit status 77 where a container cannot be made.
"""

import fcntl
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.normpath(os.path.join(HERE, "..", "standins", "systemctl"))
ARTIFACTS = None

NAME = "Thistlecove"
UNIT = "wg-quick@" + NAME
WAIT_SECONDS = 30
PROPERTIES = ("ActiveState", "UnitFileState", "Job")


def conf(key="mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=", endpoint="192.0.2.1:51820"):
    # No DNS line (that needs a resolvconf) and no keepalive: nothing is sent
    # before traffic, and there is none.
    return ("[Interface]\nPrivateKey = " + key + "\nAddress = 10.99.0.2/32\nMTU = 1280\n\n"
            "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\n"
            "Endpoint = " + endpoint + "\nAllowedIPs = 10.99.0.0/24\n")


GOOD = conf()
# 43 characters: wg refuses the key.
SHORT_KEY = conf(key="mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7g=")
# A name that does not exist: the stand-in takes any .invalid name for one.
NO_NAME = conf(endpoint="nl-1.thistlecove.invalid:51820")
# A name no resolver answers for: wg retries it for ever (the unit sets
# WG_ENDPOINT_RESOLUTION_RETRIES=infinity); the stand-in, which looks up
# nothing, is told by its START_SECONDS.
UNANSWERED = conf(endpoint="nl-1.thistlecove.test:51820")
LATE_HOST = "late.thistlecove.test"
LATE_NAME = conf(endpoint=LATE_HOST + ":51820")

ENABLE = ("--no-block", "enable", "--now")
START = ("--no-block", "start")
RESTART = ("--no-block", "restart")
DISABLE = ("--no-block", "disable", "--now")


class Case:
    """file: the tunnel's file (None: none); resolver: what name look-ups
    find in the container; seconds: the stand-in's
    THISTLECOVE_SYSTEMCTL_START_SECONDS, which is how a test tells it what
    the real resolver does; retries: the real start waits on wg's retries
    (checked in its journal). steps: (label, action, points): action is a
    systemctl argument tuple (its start gated when points begin with
    "queued") or an outside change; points are "queued" (the gate lets go
    after it), "queued, held" (it holds on to the case's end), "running",
    "done", "now", or ("resolvable", host) between them."""

    def __init__(self, name, file, steps, resolver="unreachable", seconds="0", retries=False,
                 enabled=False):
        self.name, self.file, self.steps = name, file, steps
        self.resolver, self.seconds, self.retries = resolver, seconds, retries
        self.enabled = enabled


CASES = (
    # The client's Disconnect asks for a removal even when nothing is there.
    Case("nothing there", None, (
        ("disable --now", DISABLE, ("done",)),
    )),
    # Connect, the tunnel taken down behind systemd's back and brought back,
    # a move to a file the tunnel refuses, then Disconnect.
    Case("good file", GOOD, (
        ("enable --now", ENABLE, ("queued", "done")),
        ("interface removed", ("interface-gone",), ("now",)),
        ("restart (leftover)", RESTART, ("queued", "done")),
        ("refused file written", ("file", SHORT_KEY), ("now",)),
        ("restart (refused)", RESTART, ("queued", "done")),
        ("disable --now", DISABLE, ("done",)),
    )),
    # Force Disconnect before the start job has begun: its removal replaces
    # the job (the gate lets go only at the end).
    Case("removed while queued", GOOD, (
        ("enable --now", ENABLE, ("queued, held",)),
        ("disable --now", DISABLE, ("done",)),
    )),
    # Enabled and stopped (by someone else): the client starts it.
    Case("good file, enabled", GOOD, (
        ("start", START, ("queued", "done")),
        ("disable --now", DISABLE, ("done",)),
    ), enabled=True),
    Case("refused key", SHORT_KEY, (
        ("enable --now", ENABLE, ("queued", "done")),
        ("start (failed)", START, ("queued", "done")),
        ("disable --now", DISABLE, ("done",)),
    )),
    Case("no file", None, (
        ("enable --now", ENABLE, ("queued", "done")),
        ("disable --now", DISABLE, ("done",)),
    )),
    # A resolver that answers: the name does not exist. The stand-in takes
    # any .invalid name for that.
    Case("name does not exist", NO_NAME, (
        ("enable --now", ENABLE, ("queued", "done")),
        ("disable --now", DISABLE, ("done",)),
    ), resolver="no-such-name"),
    # No resolver answers yet; then the name resolves (the stand-in: a start
    # that takes seconds).
    Case("slow start", LATE_NAME, (
        ("enable --now", ENABLE, ("queued", "running", ("resolvable", LATE_HOST), "done")),
        ("disable --now", DISABLE, ("done",)),
    ), seconds="3", retries=True),
    # No resolver ever answers: the start never ends (the stand-in: told so).
    # The client restarts a starting tunnel with a new file, and ends an
    # attempt that never ends with the removal.
    Case("never finishes", UNANSWERED, (
        ("enable --now", ENABLE, ("queued", "running")),
        ("restart (starting)", RESTART, ("queued", "running")),
        ("disable --now", DISABLE, ("done",)),
    ), seconds="infinity", retries=True),
)

# Differences measured between the two, each with why it does or does not
# matter to the client (vpn_gui/tunnel_linux.cpp). fields: {field: (real,
# stand-in)}; where: the (case, step, point) it is seen at, or None for
# anywhere. A difference is known only at the places listed.
KNOWN = (
    dict(id="empty-job-line",
         fields={"Job": ("(empty)", "(no line)")}, where=None,
         why="systemd 252 prints 'Job=' when there is no job, the stand-in no line; "
             "the client reads both as no job."),
    dict(id="property-order",
         fields={"order": ("ActiveState,UnitFileState,Job", "Job,ActiveState,UnitFileState")},
         where=None,
         why="systemd prints in its bus order, Job last, the stand-in Job first; "
             "the client looks each property up by name."),
    dict(id="failed-after-removal",
         fields={"ActiveState": ("failed", "inactive"), "is-active": ("failed 3", "inactive 3")},
         where=("good file / disable --now / done",
                "refused key / disable --now / done",
                "no file / disable --now / done",
                "name does not exist / disable --now / done",
                "never finishes / disable --now / done"),
         why="disable --now leaves a unit that failed, or whose start it ended, 'failed' "
             "(until reset-failed); the stand-in says inactive. Disabled either way, the "
             "client sees no tunnel; but `systemctl --failed` lists it on a real system."),
    dict(id="failed-before-restart",
         fields={"ActiveState": ("failed", "inactive"), "is-active": ("failed 3", "inactive 3")},
         where=("good file / restart (leftover) / queued",
                "never finishes / restart (starting) / queued"),
         why="a restart whose stop failed (wg-quick down finds no interface) or ended a "
             "start under way waits as 'failed'; the stand-in says inactive. A job is "
             "there either way: the client sees a tunnel starting."),
    dict(id="interface-while-starting",
         fields={"interface": ("yes", "no")},
         where=("slow start / enable --now / running",
                "never finishes / enable --now / running",
                "never finishes / restart (starting) / running"),
         why="wg-quick makes the interface before wg resolves the endpoint; the stand-in "
             "only once the unit is active. The client looks at the interface only when "
             "the unit is active."),
)


def normalised(text):
    text = re.sub(r"\bJob=\d+", "Job=N", text)
    return text.strip()


def observation(show_rc, show_out, active, enabled, interface):
    """The fields compared, and the line printed."""
    fields = {"show exit": str(show_rc)}
    values = {}
    order = []
    for line in show_out.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            values[key] = value
            if value:
                order.append(key)
    for key in PROPERTIES:
        if key not in values:
            fields[key] = "(no line)"
        elif not values[key]:
            fields[key] = "(empty)"
        else:
            fields[key] = "N" if key == "Job" and values[key].isdigit() else values[key]
    fields["order"] = ",".join(order)
    fields["is-active"] = "%s %d" % active
    fields["is-enabled"] = "%s %d" % enabled
    fields["interface"] = "yes" if interface else "no"
    shown = " ".join(normalised(show_out).split())
    if show_rc:
        shown += " (exit %d)" % show_rc
    line = "%s; is-active %s; is-enabled %s; interface %s" % (
        shown, fields["is-active"], fields["is-enabled"], fields["interface"])
    return fields, line


# ---------------------------------------------------------------------------
# Inside the container.

def replace_file(path, text, mode=0o644):
    """Written anew, never through a link that was there."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    if text is None:
        return
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)


class Side:
    """One systemctl: the table's steps on it."""

    def __init__(self, work):
        self.work = work
        self.gate_path = os.path.join(work, "gate-" + self.kind)
        self.gate = None

    def run(self, args):
        done = subprocess.run(self.argv + list(args), capture_output=True, text=True,
                              env=self.env, timeout=WAIT_SECONDS)
        return done.returncode, done.stdout, done.stderr

    def show(self):
        rc, out, _ = self.run(("show", "--property=" + ",".join(PROPERTIES), UNIT))
        return rc, out

    def observe(self):
        rc, out = self.show()
        a_rc, a_out, _ = self.run(("is-active", UNIT))
        e_rc, e_out, _ = self.run(("is-enabled", UNIT))
        return observation(rc, out, (a_out.strip(), a_rc), (e_out.strip(), e_rc),
                           self.interface())

    def wait(self, point):
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            fields, _ = observation(*self.show(), ("", 0), ("", 0), False)
            job = fields["Job"] == "N"
            moving = fields["ActiveState"].endswith("ing")
            if point == "queued" and job and not moving:
                return
            if point == "running" and job and fields["ActiveState"] == "activating":
                return
            if point == "done" and not job and not moving:
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.kind}: not {point} within {WAIT_SECONDS} s: {fields}")
            time.sleep(0.05)

    def hold_gate(self):
        self.gate = open(self.gate_path, "w")
        fcntl.flock(self.gate, fcntl.LOCK_EX)

    def release_gate(self):
        if self.gate:
            fcntl.flock(self.gate, fcntl.LOCK_UN)
            self.gate.close()
            self.gate = None

    def running(self, case):
        pass

    def play(self, case):
        rows = []

        def record(step, point, seen):
            fields, line = seen
            rows.append({"case": case.name, "step": step, "point": point, "fields": fields,
                         "line": line})

        self.reset(case)
        record("(before)", "now", self.observe())
        for label, action, points in case.steps:
            if action[0] == "interface-gone":
                self.interface_gone()
            elif action[0] == "file":
                self.write_file(action[1])
            else:
                gated = points[0].startswith("queued")
                if gated:
                    self.hold_gate()
                rc, out, err = self.run(action + (UNIT,))
                said = {"exit": str(rc), "stdout": normalised(out), "stderr": normalised(err)}
                record(label, "returned", (said, "exit %d; stdout %s; stderr %s" % (
                    rc, said["stdout"] or "-", said["stderr"].replace("\n", " ") or "-")))
            for point in points:
                if isinstance(point, tuple):
                    self.resolvable(point[1])
                    continue
                if point != "now":
                    self.wait(point.split(",")[0])
                if point == "running" and case.retries:
                    self.running(case)
                record(label, point, self.observe())
                if point == "queued":
                    self.release_gate()
        self.release_gate()
        return rows


class Real(Side):
    kind = "real"
    argv = ["systemctl"]
    env = None
    CONFIG = "/etc/wireguard/%s.conf" % NAME
    SAVED = ("/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/hosts")

    def __init__(self, work):
        super().__init__(work)
        self.saved = {}
        for path in self.SAVED:
            with open(path) as f:
                self.saved[path] = f.read()
        # The gate: a unit whose start waits for the lock, and the tunnel's
        # unit ordered after it. A drop-in orders; it changes nothing shown.
        replace_file("/run/systemd/system/likeness-gate.service",
                     "[Service]\nType=oneshot\nExecStart=/usr/bin/flock %s true\n"
                     % self.gate_path)
        os.makedirs("/run/systemd/system/%s.service.d" % UNIT, exist_ok=True)
        replace_file("/run/systemd/system/%s.service.d/likeness-gate.conf" % UNIT,
                     "[Unit]\nAfter=likeness-gate.service\n")
        subprocess.run(["systemctl", "daemon-reload"], check=True)

    def gate_state(self):
        return subprocess.run(["systemctl", "show", "--value", "--property=ActiveState",
                               "likeness-gate.service"], capture_output=True,
                              text=True).stdout.strip()

    def wait_gate(self, states):
        deadline = time.monotonic() + WAIT_SECONDS
        while self.gate_state() not in states:
            if time.monotonic() > deadline:
                raise RuntimeError("the gate unit is not " + " or ".join(states))
            time.sleep(0.05)

    def hold_gate(self):
        super().hold_gate()
        subprocess.run(["systemctl", "--no-block", "start", "likeness-gate.service"], check=True)
        self.wait_gate(("activating",))

    def release_gate(self):
        if self.gate:
            super().release_gate()
            self.wait_gate(("inactive",))

    def reset(self, case):
        subprocess.run(["systemctl", "disable", "--now", "--quiet", UNIT], check=True)
        subprocess.run(["systemctl", "reset-failed", UNIT], check=False, stderr=subprocess.DEVNULL)
        if self.interface():
            subprocess.run(["ip", "link", "delete", NAME], check=True)
        for path, text in self.saved.items():
            replace_file(path, text)
        if case.resolver == "unreachable":
            # Nothing listens there in the container's own network.
            replace_file("/etc/resolv.conf", "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n")
        else:
            nsswitch = re.sub(r"(?m)^hosts:.*$", "hosts: files", self.saved["/etc/nsswitch.conf"])
            replace_file("/etc/nsswitch.conf", nsswitch)
        self.write_file(case.file)
        if case.enabled:
            subprocess.run(["systemctl", "enable", "--quiet", UNIT], check=True)

    def write_file(self, text):
        replace_file(self.CONFIG, text, 0o600)

    def interface(self):
        try:
            return socket.if_nametoindex(NAME) != 0
        except OSError:
            return False

    def interface_gone(self):
        subprocess.run(["ip", "link", "delete", NAME], check=True)

    def resolvable(self, host):
        replace_file("/etc/hosts", self.saved["/etc/hosts"] + "192.0.2.1\t%s\n" % host)

    def running(self, case):
        # The start is waiting on wg's look-up of the name, not on anything else.
        invocation = subprocess.run(["systemctl", "show", "--value", "--property=InvocationID",
                                     UNIT], capture_output=True, text=True).stdout.strip()
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            journal = subprocess.run(["journalctl", "-q", "-o", "cat",
                                      "_SYSTEMD_INVOCATION_ID=" + invocation],
                                     capture_output=True, text=True).stdout
            if "Temporary failure in name resolution" in journal and "Trying again" in journal:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("the start is not retrying the name:\n" + journal)
            time.sleep(0.1)


class Standin(Side):
    kind = "stand-in"
    argv = [STANDIN]

    def __init__(self, work):
        super().__init__(work)
        self.bin = os.path.join(work, "standin-bin")
        os.makedirs(self.bin, exist_ok=True)
        # The stand-in runs its --no-block job through setsid: this one first
        # waits for the gate, in the background, as a queued job would.
        replace_file(os.path.join(self.bin, "setsid"),
                     "#!/bin/bash\n( flock \"%s\" true; exec /usr/bin/setsid \"$@\" ) &\n"
                     % self.gate_path, 0o755)
        self.count = 0

    def reset(self, case):
        self.count += 1
        state = os.path.join(self.work, "standin-state-%d" % self.count)
        self.config = os.path.join(self.work, "standin-wg-%d" % self.count)
        os.makedirs(state)
        os.makedirs(self.config, mode=0o700)
        self.interfaces = os.path.join(state, "interfaces")
        self.env = {"PATH": self.bin + ":/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                    "THISTLECOVE_SYSTEMCTL_STATE": state,
                    "THISTLECOVE_WG_CONFIG_DIR": self.config,
                    "THISTLECOVE_TEST_INTERFACES": self.interfaces,
                    "THISTLECOVE_SYSTEMCTL_START_SECONDS": case.seconds}
        self.write_file(case.file)
        if case.enabled:
            rc, _, err = self.run(("enable", UNIT))
            if rc != 0:
                raise RuntimeError("stand-in enable: " + err)

    def write_file(self, text):
        replace_file(os.path.join(self.config, NAME + ".conf"), text, 0o600)

    def interface(self):
        return os.path.lexists(os.path.join(self.interfaces, NAME))

    def interface_gone(self):
        os.unlink(os.path.join(self.interfaces, NAME))

    def resolvable(self, host):
        pass


def timed(side, count=7):
    """Median wall time of one show, in milliseconds."""
    times = []
    for _ in range(count):
        start = time.perf_counter()
        side.show()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def inside(out_path):
    work = tempfile.mkdtemp(prefix="likeness-", dir="/run")
    real, standin = Real(work), Standin(work)
    result = {"rows": {"real": [], "stand-in": []}, "seconds": {}}
    for side in (real, standin):
        start = time.monotonic()
        for case in CASES:
            began = time.monotonic()
            result["rows"][side.kind] += side.play(case)
            print("%s: %s took %.1f s" % (side.kind, case.name, time.monotonic() - began),
                  file=sys.stderr)
        result["seconds"][side.kind] = round(time.monotonic() - start, 1)
    real.reset(CASES[0])
    standin.reset(CASES[0])
    result["show ms"] = {"real": timed(real), "stand-in": timed(standin)}
    with open(out_path, "w") as f:
        json.dump(result, f, indent=1)


# ---------------------------------------------------------------------------
# On the machine.

def compare(real_rows, standin_rows):
    """Per observation: (case, step, point, real line, stand-in line,
    [(field, real, stand-in, known id or None)]); and the (id, where) seen."""
    key = lambda row: (row["case"], row["step"], row["point"])
    if [key(r) for r in real_rows] != [key(r) for r in standin_rows]:
        raise AssertionError("the two sides did not play the same steps")
    table, seen = [], set()
    for real, standin in zip(real_rows, standin_rows):
        where = " / ".join(key(real))
        differences = []
        for field, value in real["fields"].items():
            other = standin["fields"].get(field, "(missing)")
            if value == other:
                continue
            known_id = None
            for known in KNOWN:
                if known["fields"].get(field) == (value, other) and (
                        known["where"] is None or where in known["where"]):
                    known_id = known["id"]
                    seen.add((known_id, where if known["where"] else None))
                    break
            differences.append((field, value, other, known_id))
        table.append(key(real) + (real["line"], standin["line"], differences))
    return table, seen


def unseen(seen):
    """Known differences, or places of them, that the run did not show."""
    missing = []
    for known in KNOWN:
        for where in known["where"] or (None,):
            if (known["id"], where) not in seen:
                missing.append("%s at %s" % (known["id"], where or "any place"))
    return missing


def print_table(table):
    case_w = max(len(row[0]) for row in table)
    step_w = max(len(row[1]) for row in table)
    last_case = last_step = None
    for case, step, point, real, standin, differences in table:
        shown_case = case if case != last_case else ""
        shown_step = step if (case, step) != (last_case, last_step) else ""
        last_case, last_step = case, step
        lead = "%-*s  %-*s  %-12s  " % (case_w, shown_case, step_w, shown_step, point)
        print(lead + "real      " + real)
        marks = []
        for field, value, other, known_id in differences:
            mark = known_id or "NEW %s: %s / %s" % (field, value, other)
            if mark not in marks:
                marks.append(mark)
        marks = ", ".join(marks)
        print(" " * len(lead) + "stand-in  " + ("(same)" if standin == real else standin)
              + ("   << " + marks if marks else ""))


class Likeness(unittest.TestCase):
    def test_standin_answers_as_systemd_does(self):
        from container import Container, Skip
        box = Container(os.path.join(ARTIFACTS, "likeness"))
        try:
            box.up()
        except Skip as skip:
            raise unittest.SkipTest(str(skip))
        try:
            out = os.path.join(box.share, "likeness.json")
            done = box.run(["/usr/bin/python3", os.path.abspath(__file__), "--inside", out],
                           timeout=240)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            # How long each case took, on each side.
            print("\n" + done.stderr, end="")
            with open(out) as f:
                result = json.load(f)
        finally:
            box.down()
        table, seen = compare(result["rows"]["real"], result["rows"]["stand-in"])
        print()
        print_table(table)
        print()
        print("Known differences (real systemd / stand-in):")
        for known in KNOWN:
            print("  %s: %s\n      %s" % (known["id"], "; ".join(
                "%s %s / %s" % (field, *pair) for field, pair in known["fields"].items()),
                known["why"]))
        ms = result["show ms"]
        print("One show (median of 7): real systemctl %.1f ms, stand-in %.1f ms; "
              "the table took real %.1f s, stand-in %.1f s."
              % (ms["real"], ms["stand-in"], result["seconds"]["real"],
                 result["seconds"]["stand-in"]))
        new = ["%s / %s / %s: %s real %r, stand-in %r" % (row[:3] + difference[:3])
               for row in table for difference in row[5] if difference[3] is None]
        stale = unseen(seen)
        self.assertFalse(new or stale,
                         "\ndifferences not in KNOWN:\n  " + "\n  ".join(new or ["none"]) +
                         "\nknown differences no longer seen there (take them out of KNOWN):\n  "
                         + "\n  ".join(stale or ["none"]))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inside"]:
        inside(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ARTIFACTS = os.path.abspath(sys.argv[1])
    sys.path.insert(0, HERE)
    sys.argv[1:] = []
    result = unittest.main(exit=False, verbosity=2).result
    if result.skipped and not result.failures and not result.errors:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
