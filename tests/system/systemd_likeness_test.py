#!/usr/bin/python3
"""The systemd stand-in (tests/standins/systemd_standin.py) against Debian's
own systemd 252: the calls the tunnel service makes on the bus
(vpn_gui/tunnel_linux.cpp), made in a container once to the real manager
(the real wg-quick@Thistlecove, with wireguard-go) and once to the stand-in
on a private bus in the same container, comparing what a client sees: the
ActiveState values its PropertiesChanged tell (repeats collapsed: systemd
sends a change once per turn of its loop), the JobRemoved results, the Job
property and the job object while a job runs, UnitFileState after enabling
and after Reload, the errors a caller gets (an account that is not root
among them), and which signals reach a client that did not subscribe.

    systemd_likeness_test.py ARTIFACT_DIR

A start that never ends: a drop-in ExecStartPre=/bin/sleep infinity on the
real unit, STATE/start-seconds "infinity" for the stand-in. A failing start:
a key wg refuses. The test passes where the two agree and where a difference
is one of KNOWN; a new one fails it, and so does a known one no longer seen.
The whole record is printed. Needs root; exit status 77 without a container.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.normpath(os.path.join(HERE, "..", "standins"))
ARTIFACTS = None

NAME = "Thistlecove"
UNIT = "wg-quick@%s.service" % NAME
SD = "org.freedesktop.systemd1"
ROOT = "/org/freedesktop/systemd1"
MANAGER = SD + ".Manager"
PROPS = "org.freedesktop.DBus.Properties"
WAIT = 30
UNIT_PATH = ROOT + "/unit/wg_2dquick_40Thistlecove_2eservice"
ACCOUNT = "thistlecove-test-a"


def conf(key="mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU="):
    return ("[Interface]\nPrivateKey = " + key + "\nAddress = 10.99.0.2/32\nMTU = 1280\n\n"
            "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\n"
            "Endpoint = 192.0.2.1:51820\nAllowedIPs = 10.99.0.0/24\n")


GOOD = conf()
BAD_KEY = conf(key="mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7g=")

# Differences measured, each with why it does or does not matter to the
# client. where: the record keys it is seen at. (real, stand-in) values.
KNOWN = (
    dict(id="others-subscribed", where=("unsubscribed / a reset, no job of the listener's",),
         values=("[inactive]", "[]"),
         why="on a real system another client (systemd-logind) has subscribed, so systemd's "
             "signals go out to every match; on the test's bus nobody has unless the test "
             "does. The client subscribes itself, so it is told either way."),
    dict(id="no-polkit",
         where=tuple("not root / " + m for m in ("StartUnit", "StopUnit", "EnableUnitFiles",
                                                 "Reload")),
         values=("error org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                 "error org.freedesktop.DBus.Error.AccessDenied"),
         why="systemd asks polkit (manage-units, manage-unit-files, reload-daemon), which "
             "without an agent answers a challenge; the stand-in asks nobody and refuses. "
             "The client reads both as refused; only root changes units either way."),
)


# ---------------------------------------------------------------------------
# Inside the container.

def replace_file(path, text, mode=0o644):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    if text is not None:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
        with os.fdopen(fd, "w") as f:
            f.write(text)


class Client:
    """One connection to a manager, with the signals it received."""

    def __init__(self, address, subscribe):
        import dbus
        from dbus.mainloop.glib import DBusGMainLoop
        self.dbus = dbus
        self.bus = dbus.bus.BusConnection(address, mainloop=DBusGMainLoop())
        self.seen = []
        self.bus.add_message_filter(self.filter)
        self.bus.add_match_string("type='signal',sender='%s'" % SD)
        self.manager = dbus.Interface(self.bus.get_object(SD, ROOT, introspect=False), MANAGER)
        if subscribe:
            self.manager.Subscribe()

    def filter(self, bus, message):
        if message.get_type() == 4 and message.get_sender() and message.get_member():
            args = message.get_args_list()
            if message.get_member() == "PropertiesChanged" and (
                    args[0] != SD + ".Unit" or message.get_path() != UNIT_PATH):
                return
            self.seen.append((message.get_member(), message.get_path(), args))

    def pump(self, until=lambda: False, seconds=WAIT):
        from gi.repository import GLib
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while not until() and time.monotonic() < deadline:
            context.iteration(False) or time.sleep(0.005)
        return until()

    def removed(self, job):
        return [str(a[3]) for m, _, a in self.seen if m == "JobRemoved" and str(a[1]) == job]

    def states(self):
        shown = []
        for member, _, args in self.seen:
            if member == "PropertiesChanged" and "ActiveState" in args[1]:
                state = str(args[1]["ActiveState"])
                if not shown or shown[-1] != state:
                    shown.append(state)
        return shown

    def call(self, method, *args):
        try:
            return getattr(self.manager, method)(*args)
        except self.dbus.DBusException as e:
            return "error " + e.get_dbus_name()

    def unit(self, prop):
        path = self.manager.LoadUnit(UNIT)
        value = self.bus.get_object(SD, path, introspect=False).Get(SD + ".Unit", prop,
                                                                    dbus_interface=PROPS)
        return value

    def cancel(self, path):
        try:
            self.bus.get_object(SD, path, introspect=False).Cancel(dbus_interface=SD + ".Job")
            return "ok"
        except self.dbus.DBusException as e:
            return "error " + e.get_dbus_name()

    def job_properties(self, path):
        try:
            values = self.bus.get_object(SD, path, introspect=False).GetAll(
                SD + ".Job", dbus_interface=PROPS)
        except self.dbus.DBusException as e:
            return "error " + e.get_dbus_name()
        return "%s %s unit=%s" % (values["JobType"], values["State"], values["Unit"][0])


class Real:
    kind = "real"
    address = "unix:path=/run/dbus/system_bus_socket"
    DROPIN = "/run/systemd/system/%s.d/likeness-hang.conf" % UNIT

    def prepare(self, text, hang):
        subprocess.run(["systemctl", "stop", UNIT], check=False)
        subprocess.run(["systemctl", "reset-failed", UNIT], check=False, stderr=subprocess.DEVNULL)
        subprocess.run(["systemctl", "disable", "--quiet", UNIT], check=True)
        if os.path.exists("/sys/class/net/" + NAME):
            subprocess.run(["ip", "link", "delete", NAME], check=True)
        replace_file("/etc/wireguard/%s.conf" % NAME, text, 0o600)
        os.makedirs(os.path.dirname(self.DROPIN), exist_ok=True)
        replace_file(self.DROPIN, "[Service]\nExecStartPre=/bin/sleep infinity\n" if hang else None)
        subprocess.run(["systemctl", "daemon-reload"], check=True)

    def interface(self):
        return os.path.exists("/sys/class/net/" + NAME)


class Standin:
    kind = "stand-in"

    def __init__(self, work):
        self.state = os.path.join(work, "standin-state")
        self.config = os.path.join(work, "standin-wg")
        os.makedirs(self.config, mode=0o700)
        bus_dir = os.path.join(work, "standin-bus")
        env = dict(os.environ, THISTLECOVE_SYSTEMCTL_STATE=self.state,
                   THISTLECOVE_WG_CONFIG_DIR=self.config)
        out = subprocess.run(["/usr/bin/python3", os.path.join(STANDINS, "systemd_bus.py"),
                              "start", bus_dir], env=env, check=True, capture_output=True,
                             text=True).stdout
        self.address = out.strip().split("=", 1)[1]
        self.bus_dir = bus_dir
        # The account's probe reaches the socket.
        for d in (work, bus_dir):
            os.chmod(d, 0o755)

    def prepare(self, text, hang):
        units = os.path.join(self.state, "units")
        for dirpath, _, files in os.walk(units):
            for f in files:
                os.unlink(os.path.join(dirpath, f))
        for f in os.listdir(os.path.join(self.state, "interfaces")) if os.path.isdir(
                os.path.join(self.state, "interfaces")) else ():
            os.unlink(os.path.join(self.state, "interfaces", f))
        replace_file(os.path.join(self.config, NAME + ".conf"), text, 0o600)
        replace_file(os.path.join(self.state, "start-seconds"), "infinity" if hang else "0")
        time.sleep(0.2)  # the stand-in looks at its files every 50 ms

    def interface(self):
        return os.path.exists(os.path.join(self.state, "interfaces", NAME))

    def stop(self):
        subprocess.run(["/usr/bin/python3", os.path.join(STANDINS, "systemd_bus.py"), "stop",
                        self.bus_dir], check=False)


def plain(value):
    """dbus-python's values as plain text."""
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(plain(v) for v in value) + "]"
    if isinstance(value, bool) or type(value).__name__ == "Boolean":
        return "true" if value else "false"
    return "-" if value is None else str(value)


def play(side):
    """The record: {key: value} in the order played."""
    record = {}

    def put(key, value):
        record[key] = plain(value)

    # Signals without Subscribe: one client queues a job, another only listens.
    side.prepare(GOOD, hang=False)
    listener = Client(side.address, subscribe=False)
    caller = Client(side.address, subscribe=False)
    job = str(caller.call("StartUnit", UNIT, "replace"))
    caller.pump(lambda: caller.removed(job))
    listener.pump(seconds=1)
    put("unsubscribed / caller's JobRemoved", caller.removed(job))
    put("unsubscribed / caller's PropertiesChanged", bool(caller.states()))
    put("unsubscribed / listener's PropertiesChanged", bool(listener.states()))
    put("unsubscribed / listener's JobRemoved", any(m == "JobRemoved" for m, _, _ in listener.seen))

    # A change no client's job made (a reset of a failed unit): told only to
    # subscribers, whoever they are.
    side.prepare(BAD_KEY, hang=False)
    job = str(caller.call("StartUnit", UNIT, "replace"))
    caller.pump(lambda: caller.removed(job))
    quiet = Client(side.address, subscribe=False)
    caller.call("ResetFailedUnit", UNIT)
    quiet.pump(lambda: quiet.states(), seconds=1)
    put("unsubscribed / a reset, no job of the listener's", quiet.states())

    # Connect: enable, reload, start; then Disconnect: disable, reload, stop.
    side.prepare(GOOD, hang=False)
    c = Client(side.address, subscribe=True)
    put("GetUnit of a unit nobody asked for", c.call("GetUnit", "wg-quick@Nobody.service"))
    put("Subscribe again", c.call("Subscribe"))
    put("UnitFileState before", c.unit("UnitFileState"))
    put("EnableUnitFiles", c.call("EnableUnitFiles", [UNIT], False, False))
    put("UnitFileState after enable", c.unit("UnitFileState"))
    c.seen.clear()
    put("Reload", c.call("Reload"))
    c.pump(seconds=0.5)
    put("Reload's signals", [m + ("(%s)" % a[0] if m == "Reloading" else "")
                             for m, _, a in c.seen if m in ("Reloading", "UnitFilesChanged")])
    put("UnitFileState after Reload", c.unit("UnitFileState"))
    c.seen.clear()
    job = str(c.call("StartUnit", UNIT, "replace"))
    c.pump(lambda: c.removed(job))
    put("start / JobRemoved", c.removed(job))
    put("start / ActiveStates", c.states())
    put("start / interface", side.interface())
    put("start again / JobRemoved", (lambda j: (c.pump(lambda: c.removed(j)), c.removed(j))[1])(
        str(c.call("StartUnit", UNIT, "replace"))))
    c.seen.clear()
    put("DisableUnitFiles", c.call("DisableUnitFiles", [UNIT], False))
    c.call("Reload")
    put("UnitFileState after disable + Reload", c.unit("UnitFileState"))
    job = str(c.call("StopUnit", UNIT, "replace"))
    c.pump(lambda: c.removed(job))
    put("stop / JobRemoved", c.removed(job))
    put("stop / ActiveStates", c.states())
    put("stop / ActiveState after", c.unit("ActiveState"))
    put("stop / interface", side.interface())
    c.pump(seconds=0.5)
    put("GetUnit once stopped", c.call("GetUnit", UNIT).startswith("error"))

    # A file wg refuses: the start fails, and stays failed until reset.
    side.prepare(BAD_KEY, hang=False)
    c.pump(seconds=0.5)  # what the preparation made systemd say
    c.seen.clear()
    job = str(c.call("StartUnit", UNIT, "replace"))
    c.pump(lambda: c.removed(job))
    put("refused / JobRemoved", c.removed(job))
    put("refused / ActiveStates", c.states())
    job = str(c.call("StopUnit", UNIT, "replace"))
    c.pump(lambda: c.removed(job))
    put("refused / stop's JobRemoved", c.removed(job))
    put("refused / ActiveState after stop", c.unit("ActiveState"))
    put("refused / ResetFailedUnit", c.call("ResetFailedUnit", UNIT))
    put("refused / ActiveState after reset", c.unit("ActiveState"))

    # A start that never ends, restarted, then stopped.
    side.prepare(GOOD, hang=True)
    c.pump(seconds=0.5)
    c.seen.clear()
    start = str(c.call("StartUnit", UNIT, "replace"))
    c.pump(lambda: c.unit("ActiveState") == "activating")
    job = c.unit("Job")
    put("hanging / Job while running", "same job" if str(job[1]) == start and int(job[0]) > 0
        else job)
    put("hanging / job object", c.job_properties(start))
    restart = str(c.call("RestartUnit", UNIT, "replace"))
    put("hanging / restart's job", "same job" if restart == start else "new job")
    c.pump(lambda: c.unit("ActiveState") == "activating" and len(c.states()) > 2, seconds=5)
    put("hanging / job object after restart", c.job_properties(restart))
    stop = str(c.call("StopUnit", UNIT, "replace"))
    c.pump(lambda: c.removed(stop))
    put("hanging / start's JobRemoved", c.removed(start))
    put("hanging / stop's JobRemoved", c.removed(stop))
    put("hanging / ActiveStates", c.states())
    put("hanging / ActiveState after", c.unit("ActiveState"))
    put("hanging / Cancel of a finished job", c.cancel(start))
    side.prepare(None, hang=False)
    return record


def probe(address):
    """As an account that is not root: what each call answers."""
    c = Client(address, subscribe=False)
    answers = {}
    for method, args in (("Subscribe", ()), ("LoadUnit", (UNIT,)),
                         ("StartUnit", (UNIT, "replace")), ("StopUnit", (UNIT, "replace")),
                         ("EnableUnitFiles", ([UNIT], False, False)), ("Reload", ()),
                         ("ResetFailedUnit", (UNIT,))):
        answer = str(c.call(method, *args))
        answers["not root / " + method] = answer if answer.startswith("error") else "ok"
    print(json.dumps(answers))


def inside(out_path):
    work = tempfile.mkdtemp(prefix="sd-likeness-", dir="/run")
    os.chmod(work, 0o755)
    standin = Standin(work)
    result = {"rows": {}, "seconds": {}, "address": {"real": Real.address,
                                                      "stand-in": standin.address}}
    try:
        for side in (Real(), standin):
            began = time.monotonic()
            result["rows"][side.kind] = play(side)
            result["seconds"][side.kind] = round(time.monotonic() - began, 1)
    finally:
        with open(out_path, "w") as f:
            json.dump(result, f, indent=1)
        if "--keep" not in sys.argv:
            standin.stop()


# ---------------------------------------------------------------------------
# On the machine.

def compare(real, standin):
    table, new, seen = [], [], set()
    for key in list(dict.fromkeys(list(real) + list(standin))):
        a, b = real.get(key, "(missing)"), standin.get(key, "(missing)")
        known = None
        if a != b:
            for k in KNOWN:
                if key in k["where"] and k["values"] == (a, b):
                    known = k["id"]
                    seen.add((k["id"], key))
            if not known:
                new.append("%s: real %s, stand-in %s" % (key, a, b))
        table.append((key, a, b, known))
    stale = ["%s at %s" % (k["id"], w) for k in KNOWN for w in k["where"]
             if (k["id"], w) not in seen]
    return table, new, stale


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
            done = box.run(["/usr/bin/python3", os.path.abspath(__file__), "--inside", out,
                            "--keep"], timeout=240)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(out) as f:
                result = json.load(f)
            for kind, address in result["address"].items():
                p = box.run(["/usr/bin/python3", os.path.abspath(__file__), "--probe", address],
                            account=ACCOUNT, session=None, timeout=60)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                result["rows"][kind].update(json.loads(p.stdout.strip().splitlines()[-1]))
            box.run(["sh", "-c", "for d in /run/sd-likeness-*/standin-bus; do /usr/bin/python3 "
                     + os.path.join(STANDINS, "systemd_bus.py") + " stop $d; done"])
        finally:
            box.down()
        table, new, stale = compare(result["rows"]["real"], result["rows"]["stand-in"])
        width = max(len(row[0]) for row in table)
        for key, a, b, known in table:
            print("%-*s  real      %s" % (width, key, a))
            print("%-*s  stand-in  %s%s" % (width, "", "(same)" if a == b else b,
                                            "   << " + known if known else
                                            "   << NEW" if a != b else ""))
        print("\nKnown differences:")
        for k in KNOWN:
            print("  %s: %s" % (k["id"], k["why"]))
        print("The calls took real %.1f s, stand-in %.1f s." % (result["seconds"]["real"],
                                                                result["seconds"]["stand-in"]))
        self.assertFalse(new or stale, "\ndifferences not in KNOWN:\n  " + "\n  ".join(
            new or ["none"]) + "\nknown differences no longer seen:\n  " + "\n  ".join(
            stale or ["none"]))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inside"]:
        inside(sys.argv[2])
        sys.exit(0)
    if sys.argv[1:2] == ["--probe"]:
        probe(sys.argv[2])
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
