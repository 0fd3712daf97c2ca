#!/usr/bin/python3
"""Stand-in for systemd's manager on a test's private system bus: owns
org.freedesktop.systemd1 and plays wg-quick@NAME.service units with the state
directory and knobs of tests/standins/systemctl, so a test scripts either
the same way.

    systemd_standin.py --address ADDR --ready FILE

Environment, read at start (as the systemctl stand-in reads it per call):
    THISTLECOVE_SYSTEMCTL_STATE   the state directory (required): units/UNIT/
        enabled, active, failed, activating, job (the job's number while one
        is queued or running), loaded (the file the running unit started
        from); calls.log, reads.log, wg-calls.log; wireguard/NAME.sock
    THISTLECOVE_WG_CONFIG_DIR     where wg-quick@NAME finds NAME.conf
    THISTLECOVE_TEST_INTERFACES   the interfaces directory (default
        STATE/interfaces): a running unit has a file NAME there
    THISTLECOVE_SYSTEMCTL_FAIL    "METHOD[:ERROR.NAME] ...": that method
        answers with the error (default org.freedesktop.DBus.Error.Failed)
        and changes nothing
    THISTLECOVE_SYSTEMCTL_HANG    "METHOD ...": the method makes its change
        and never replies
    THISTLECOVE_SYSTEMCTL_START_SECONDS  how long "wg-quick up" takes (a
        decimal number, or "infinity": a start that never ends)
The stand-in lives through a test that changes knobs: STATE/fail, STATE/hang
and STATE/start-seconds, when present, are read at each call (fail and hang
add to the environment's entries; start-seconds replaces it). Files a test
writes under units/ and interfaces/ are looked at every 50 ms and at each
call; a change is signalled as systemd would signal its own.

Calls that change something are lines of calls.log as systemd gets them
("StartUnit wg-quick@X.service replace", "EnableUnitFiles NAME false false",
"Reload", "Cancel /org/freedesktop/systemd1/job/N"), written when the call
arrives, refused or not; LoadUnit, GetUnit, Get, GetAll, Subscribe and
Unsubscribe are lines of reads.log.

As systemd 252 (src/core/dbus.c bus_foreach_bus): every signal goes out only
while some client is subscribed; a job's JobNew, JobRemoved and its own
PropertiesChanged also reach the client that queued it. UnitFilesChanged and
Reloading need a subscriber too. PropertiesChanged of a unit comes first on
org.freedesktop.systemd1.Service, then on ...Unit with the EMITS_CHANGE
properties modelled here (LoadState, ActiveState, SubState, Job; not Id or
UnitFileState, which systemd does not emit). Changing methods are for uid 0
(and this process's own uid); others get AccessDenied at once, where systemd
asks polkit (manage-units, manage-unit-files, reload-daemon) and, with no
agent, answers InteractiveAuthorizationRequired.

The unit: the job runs on the next turn of the loop (activating), then the
file is checked as the systemctl stand-in checks it (missing, a bad key or
endpoint: failed at once) and START_SECONDS later the unit is active with its
interface. A stop of an active unit goes deactivating, then inactive, or
failed when its interface was gone (wg-quick down fails); a stop of a start
under way cancels the start job and leaves the unit failed; a failed unit
stays failed until ResetFailedUnit or a new start. A restart merges into a
queued or running start (same job, re-run). An inactive unit without a job
is unloaded once the call is answered (GetUnit: NoSuchUnit). Where this
differs from systemd is measured by tests/system/systemd_likeness_test.py.
"""

import argparse
import os
import shutil
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systemd_standin_wg  # noqa: E402

NAME = "org.freedesktop.systemd1"
ROOT = "/org/freedesktop/systemd1"
MANAGER = NAME + ".Manager"
UNIT_IFACE = NAME + ".Unit"
SERVICE_IFACE = NAME + ".Service"
JOB_IFACE = NAME + ".Job"
PROPS = "org.freedesktop.DBus.Properties"
ERR = NAME + "."
WANTS = "/etc/systemd/system/multi-user.target.wants/"
TEMPLATE = "/lib/systemd/system/wg-quick@.service"
CHANGING = {"StartUnit", "RestartUnit", "StopUnit", "ResetFailedUnit", "EnableUnitFiles",
            "DisableUnitFiles", "Reload", "Cancel"}


class Error(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message, name=name if "." in name else ERR + name)


def path_encode(prefix, name):
    """sd_bus_path_encode: what is not [A-Za-z0-9] (nor a leading digit) as _XX."""
    out = "".join(c if c.isascii() and c.isalnum() and not (i == 0 and c.isdigit())
                  else "_%02x" % ord(c) for i, c in enumerate(name)) if name else "_"
    return prefix + "/" + out


def path_decode(label):
    out, i = bytearray(), 0
    while i < len(label):
        try:
            if label[i] == "_" and i + 3 <= len(label):
                out.append(int(label[i + 1:i + 3], 16))
                i += 3
                continue
        except ValueError:
            pass
        out += label[i].encode()
        i += 1
    return out.decode(errors="replace")


def shown(value):
    """An argument as a calls.log word: booleans as systemctl spells them."""
    if isinstance(value, (list, tuple)):
        return " ".join(shown(v) for v in value)
    if isinstance(value, (bool, dbus.Boolean)):
        return "true" if value else "false"
    return str(value)


class Job:
    def __init__(self, number, unit, kind):
        self.id, self.unit, self.type, self.state = number, unit, kind, "waiting"
        self.path = "%s/job/%d" % (ROOT, number)
        self.trackers = set()


class Unit:
    def __init__(self, manager, name):
        self.m, self.name = manager, name
        self.dir = os.path.join(manager.state, "units", name[:-len(".service")])
        self.instance = name[len("wg-quick@"):-len(".service")]
        self.path = path_encode(ROOT + "/unit", name)
        self.job = None
        self.timer = None  # "wg-quick up" under way: goes on when its job is cancelled
        self.deactivating = False
        self.result = "success"
        self.shown = None  # what the last PropertiesChanged said

    def flag(self, what):
        return os.path.exists(os.path.join(self.dir, what))

    def set_flag(self, what, on):
        path = os.path.join(self.dir, what)
        if on:
            os.makedirs(self.dir, exist_ok=True)
            with open(path, "w") as f:
                f.write(str(self.job.id) if what == "job" and self.job else "")
        elif os.path.lexists(path):
            os.unlink(path)

    def interface(self):
        return os.path.join(self.m.interfaces, self.instance)

    def states(self):
        if self.deactivating:
            return "deactivating", "stop"
        if self.flag("active"):
            return "active", "exited"
        if self.flag("activating"):
            return "activating", "start"
        if self.flag("failed"):
            return "failed", "failed"
        return "inactive", "dead"

    def job_value(self):
        return dbus.Struct((dbus.UInt32(self.job.id if self.job else 0),
                            dbus.ObjectPath(self.job.path if self.job else "/")), signature="uo")

    def emitted(self):
        active, sub = self.states()
        return {"LoadState": "loaded", "ActiveState": active, "SubState": sub,
                "Job": self.job_value()}

    def properties(self):
        return dict(self.emitted(), Id=self.name, Names=dbus.Array([self.name], signature="s"),
                    Description="WireGuard via wg-quick(8) for " + self.instance,
                    FragmentPath=TEMPLATE,
                    UnitFileState="enabled" if self.flag("enabled") else "disabled")


class Manager(dbus.service.FallbackObject):
    def __init__(self, bus, state):
        super().__init__(bus, ROOT)
        self.bus, self.state = bus, state
        self.config = os.environ.get("THISTLECOVE_WG_CONFIG_DIR", "")
        self.interfaces = os.environ.get("THISTLECOVE_TEST_INTERFACES",
                                         os.path.join(state, "interfaces"))
        self.env_fail = os.environ.get("THISTLECOVE_SYSTEMCTL_FAIL", "").split()
        self.env_hang = os.environ.get("THISTLECOVE_SYSTEMCTL_HANG", "").split()
        self.env_seconds = os.environ.get("THISTLECOVE_SYSTEMCTL_START_SECONDS", "0")
        self.units, self.jobs = {}, {}
        self.next_job = 1
        self.subscribers = set()
        self.uids = {}
        self.sockets = systemd_standin_wg.Sockets(state, lambda line: self.record(
            "wg-calls.log", line))
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus",
                                "org.freedesktop.DBus", "/org/freedesktop/DBus")
        GLib.timeout_add(50, self.look)

    # Knobs and records.

    def knob(self, name):
        try:
            with open(os.path.join(self.state, name)) as f:
                return f.read()
        except OSError:
            return None

    def start_seconds(self):
        text = (self.knob("start-seconds") or self.env_seconds).strip()
        if text == "infinity":
            return None
        try:
            return max(float(text), 0.0)
        except ValueError:
            return 0.0

    def record(self, log, line):
        with open(os.path.join(self.state, log), "a") as f:
            f.write(line + "\n")

    # Who is told.

    def owner_changed(self, name, old, new):
        if old and not new:
            self.subscribers.discard(name)
            self.uids.pop(name, None)
            for job in self.jobs.values():
                job.trackers.discard(name)

    def signal(self, path, iface, member, signature, *args, job=None):
        if not self.subscribers and not (job and job.trackers):
            return
        message = dbus.lowlevel.SignalMessage(path, iface, member)
        message.append(signature=signature, *args)
        self.bus.send_message(message)

    def changed(self, unit, job=None):
        """PropertiesChanged when what systemd emits differs from the last said."""
        now = unit.emitted()
        if unit.shown == now or unit.name not in self.units:
            return
        unit.shown = now
        self.signal(unit.path, PROPS, "PropertiesChanged", "sa{sv}as", SERVICE_IFACE,
                    {"Result": unit.result}, [], job=job)
        self.signal(unit.path, PROPS, "PropertiesChanged", "sa{sv}as", UNIT_IFACE, now, [],
                    job=job)

    def look(self):
        """Outside changes of the files: signals, and the sockets that should be served."""
        running = {}
        for unit in self.units.values():
            self.changed(unit)
        try:
            names = os.listdir(os.path.join(self.state, "units"))
        except OSError:
            names = []
        for dirname in names:
            name = dirname + ".service"
            if name not in self.units and any(os.path.exists(os.path.join(
                    self.state, "units", dirname, f)) for f in ("active", "failed")):
                # A test made the unit run: systemd has it loaded, and says so.
                try:
                    unit = self.unit(name)
                except Error:
                    continue
                unit.shown = dict(unit.emitted(), ActiveState="inactive", SubState="dead")
                self.changed(unit)
            instance = dirname[len("wg-quick@"):]
            interface = os.path.join(self.interfaces, instance)
            loaded = os.path.join(self.state, "units", dirname, "loaded")
            if dirname.startswith("wg-quick@") and os.path.exists(
                    os.path.join(self.state, "units", dirname, "active")) and os.path.exists(
                    interface):
                running[instance] = (interface, loaded)
        self.sockets.sync(running)
        return True

    # Units.

    def unit(self, name, load=True):
        name = str(name)
        if not name.startswith("wg-quick@") or not name.endswith(".service") or len(name) <= len(
                "wg-quick@.service"):
            raise Error("NoSuchUnit", "Unit %s not found." % name)
        if name not in self.units:
            if not load:
                raise Error("NoSuchUnit", "Unit %s not loaded." % name)
            unit = self.units[name] = Unit(self, name)
            unit.shown = unit.emitted()
        return self.units[name]

    def collect(self):
        """systemd unloads an inactive unit nobody holds once the loop turns."""
        for name, unit in list(self.units.items()):
            if unit.job is None and unit.states()[0] == "inactive":
                del self.units[name]
        return False

    def unit_from_path(self, rel):
        if not rel.startswith("/unit/"):
            raise Error("org.freedesktop.DBus.Error.UnknownObject", "Unknown object '%s%s'."
                        % (ROOT, rel))
        # systemd loads a unit asked for by its path.
        unit = self.unit(path_decode(rel[len("/unit/"):]))
        GLib.idle_add(self.collect)
        return unit

    # Calls.

    @staticmethod
    def at_root(rel, iface=MANAGER):
        if rel != "/":
            raise Error("org.freedesktop.DBus.Error.UnknownMethod",
                        "Unknown method or interface %s." % iface)

    def caller_uid(self, sender):
        if sender not in self.uids:
            daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
            self.uids[sender] = int(daemon.GetConnectionUnixUser(
                sender, dbus_interface="org.freedesktop.DBus"))
        return self.uids[sender]

    def call(self, method, args, sender, reply, fail, action, first=None):
        """Records, checks access and knobs, acts; replies unless told to hang.
        `first` runs before the access check, as systemd finds a unit first."""
        self.record("calls.log", " ".join([method] + [shown(a) for a in args]))
        try:
            if first:
                first()
            if self.caller_uid(sender) not in (0, os.getuid()):
                raise Error("org.freedesktop.DBus.Error.AccessDenied", "Access denied")
            for entry in self.env_fail + (self.knob("fail") or "").split():
                verb, _, error = entry.partition(":")
                if verb == method:
                    raise Error(error or "org.freedesktop.DBus.Error.Failed",
                                "%s failed (injected failure)" % method)
            answer = action()
        except dbus.DBusException as e:
            fail(e)
            return
        finally:
            GLib.idle_add(self.collect)
        if method in self.env_hang + (self.knob("hang") or "").split():
            return
        reply(*answer)

    def read(self, line):
        """Records a read; the fail knob fails it too, as a manager that
        cannot answer (its first word is the method)."""
        self.record("reads.log", line)
        method = line.split()[0]
        for entry in self.env_fail + (self.knob("fail") or "").split():
            verb, _, error = entry.partition(":")
            if verb == method:
                raise Error(error or "org.freedesktop.DBus.Error.Failed",
                            "%s failed (injected failure)" % method)

    # Jobs.

    def queue(self, unit, kind, sender):
        old = unit.job
        if old and (old.type == "stop") != (kind == "stop"):
            self.finish(old, "canceled")
        elif old:
            old.trackers.add(sender)
            if kind == "restart" and old.type == "start":
                old.type = "restart"
                if old.state == "running":
                    old.state = "waiting"
                    GLib.idle_add(self.run, old)
            return old
        job = Job(self.next_job, unit, kind)
        self.next_job += 1
        job.trackers.add(sender)
        self.jobs[job.id] = job
        unit.job = job
        unit.set_flag("job", True)

        def announce():
            # After the reply, as systemd's queue of signals goes out.
            self.changed(unit, job)
            self.signal(ROOT, MANAGER, "JobNew", "uos", job.id, job.path, unit.name, job=job)
            return False
        GLib.idle_add(announce, priority=GLib.PRIORITY_HIGH_IDLE)
        GLib.idle_add(self.run, job)
        return job

    def finish(self, job, result):
        unit = job.unit
        self.jobs.pop(job.id, None)
        if unit.job is job:
            unit.job = None
            unit.set_flag("job", False)
        self.changed(unit, job)
        self.signal(ROOT, MANAGER, "JobRemoved", "uoss", job.id, job.path, unit.name, result,
                    job=job)
        GLib.idle_add(self.collect)

    def run(self, job):
        if job.id not in self.jobs or job.state == "running":
            return False
        job.state = "running"
        unit = job.unit
        active = unit.states()[0]
        if job.type == "start":
            if active == "active":
                self.finish(job, "done")
            else:
                self.start(job)
        elif active in ("active", "activating"):
            self.stop(unit, job)
        elif job.type == "stop":
            self.finish(job, "done")
        else:
            job.type = "start"
            self.start(job)
        return False

    def stop(self, unit, job):
        starting = unit.flag("activating")
        if unit.timer:
            GLib.source_remove(unit.timer)
            unit.timer = None
        unit.deactivating = True
        self.changed(unit, job)

        def done():
            unit.deactivating = False
            # wg-quick down fails without its interface; a killed start fails.
            failed = starting or not os.path.exists(unit.interface())
            for flag in ("active", "activating", "loaded"):
                unit.set_flag(flag, False)
            if os.path.lexists(unit.interface()):
                os.unlink(unit.interface())
            unit.result = "signal" if starting else "exit-code" if failed else "success"
            unit.set_flag("failed", failed)
            self.look()
            if job.type == "restart":
                job.type = "start"
                self.changed(unit, job)
                self.start(job)
            else:
                self.finish(job, "done")
            return False
        GLib.idle_add(done)

    def start(self, job):
        unit = job.unit
        unit.set_flag("failed", False)
        unit.set_flag("activating", True)
        unit.result = "success"
        self.changed(unit, job)
        conf = os.path.join(self.config, unit.instance + ".conf") if self.config else ""
        problem = not conf or problem_of(conf)
        seconds = self.start_seconds()

        def done():
            unit.timer = None
            unit.set_flag("activating", False)
            if problem:
                unit.result = "exit-code"
                unit.set_flag("failed", True)
            else:
                os.makedirs(self.interfaces, exist_ok=True)
                open(unit.interface(), "w").close()
                shutil.copyfile(conf, os.path.join(unit.dir, "loaded"))
                unit.set_flag("active", True)
                self.look()
            if job.id in self.jobs:
                self.finish(job, "failed" if problem else "done")
            else:
                self.changed(unit)
            return False
        if problem:
            unit.timer = GLib.timeout_add(1, done)
        elif seconds is not None:
            unit.timer = GLib.timeout_add(int(seconds * 1000) + 1, done)

    # Manager methods.

    def job_of(self, method, name, mode, sender):
        if str(mode) not in ("replace", "fail", "isolate", "ignore-dependencies",
                             "ignore-requirements", "flush", "replace-irreversibly"):
            raise Error("org.freedesktop.DBus.Error.InvalidArgs", "Job mode %s invalid." % mode)
        kind = {"StartUnit": "start", "RestartUnit": "restart", "StopUnit": "stop"}[method]
        return (dbus.ObjectPath(self.queue(self.unit(name), kind, sender).path),)

    @dbus.service.method(MANAGER, in_signature="", out_signature="", sender_keyword="sender",
                         rel_path_keyword="rel")
    def Subscribe(self, sender, rel):
        self.at_root(rel)
        self.read("Subscribe")
        if sender in self.subscribers:
            raise Error("AlreadySubscribed", "Client is already subscribed.")
        self.subscribers.add(sender)

    @dbus.service.method(MANAGER, in_signature="", out_signature="", sender_keyword="sender",
                         rel_path_keyword="rel")
    def Unsubscribe(self, sender, rel):
        self.at_root(rel)
        self.read("Unsubscribe")
        if sender not in self.subscribers:
            raise Error("NotSubscribed", "Client is not subscribed.")
        self.subscribers.discard(sender)

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o", rel_path_keyword="rel")
    def LoadUnit(self, name, rel):
        self.at_root(rel)
        self.read("LoadUnit " + name)
        GLib.idle_add(self.collect)
        return dbus.ObjectPath(self.unit(name).path)

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o", rel_path_keyword="rel")
    def GetUnit(self, name, rel):
        self.at_root(rel)
        self.read("GetUnit " + name)
        if name not in self.units:
            raise Error("NoSuchUnit", "Unit %s not loaded." % name)
        return dbus.ObjectPath(self.units[name].path)

    def _job_method(method):
        @dbus.service.method(MANAGER, in_signature="ss", out_signature="o",
                             sender_keyword="sender", rel_path_keyword="rel",
                             async_callbacks=("reply", "fail"))
        def handler(self, name, mode, sender, rel, reply, fail):
            self.at_root(rel)
            self.call(method, (name, mode), sender, reply, fail,
                      lambda: self.job_of(method, name, mode, sender))
        handler.__name__ = method
        return handler

    StartUnit = _job_method("StartUnit")
    RestartUnit = _job_method("RestartUnit")
    StopUnit = _job_method("StopUnit")

    @dbus.service.method(MANAGER, in_signature="s", out_signature="", sender_keyword="sender",
                         rel_path_keyword="rel", async_callbacks=("reply", "fail"))
    def ResetFailedUnit(self, name, sender, rel, reply, fail):
        self.at_root(rel)
        def act():
            unit = self.unit(name, load=False)
            if unit.states()[0] == "failed":
                unit.set_flag("failed", False)
                unit.result = "success"
                self.changed(unit)
            return ()
        self.call("ResetFailedUnit", (name,), sender, reply, fail, act,
                  first=lambda: self.unit(name, load=False))

    def files(self, names, enable):
        changes = []
        for name in names:
            unit = self.unit(name)
            if unit.flag("enabled") != enable:
                unit.set_flag("enabled", enable)
                changes.append(("symlink", WANTS + name, TEMPLATE) if enable else
                               ("unlink", WANTS + name, ""))
        if changes:
            self.signal(ROOT, MANAGER, "UnitFilesChanged", "")
        return dbus.Array(changes, signature="(sss)")

    @dbus.service.method(MANAGER, in_signature="asbb", out_signature="ba(sss)",
                         sender_keyword="sender", rel_path_keyword="rel",
                         async_callbacks=("reply", "fail"))
    def EnableUnitFiles(self, names, runtime, force, sender, rel, reply, fail):
        self.at_root(rel)
        self.call("EnableUnitFiles", (names, runtime, force), sender, reply, fail,
                  lambda: (True, self.files(names, True)))

    @dbus.service.method(MANAGER, in_signature="asb", out_signature="a(sss)",
                         sender_keyword="sender", rel_path_keyword="rel",
                         async_callbacks=("reply", "fail"))
    def DisableUnitFiles(self, names, runtime, sender, rel, reply, fail):
        self.at_root(rel)
        self.call("DisableUnitFiles", (names, runtime), sender, reply, fail,
                  lambda: (self.files(names, False),))

    @dbus.service.method(MANAGER, in_signature="", out_signature="", sender_keyword="sender",
                         rel_path_keyword="rel", async_callbacks=("reply", "fail"))
    def Reload(self, sender, rel, reply, fail):
        self.at_root(rel)
        def act():
            self.signal(ROOT, MANAGER, "Reloading", "b", True)
            self.collect()
            self.signal(ROOT, MANAGER, "Reloading", "b", False)
            return ()
        self.call("Reload", (), sender, reply, fail, act)

    # Jobs' own method, and the properties of units and jobs.

    @dbus.service.method(JOB_IFACE, in_signature="", out_signature="", sender_keyword="sender",
                         rel_path_keyword="rel", async_callbacks=("reply", "fail"))
    def Cancel(self, sender, rel, reply, fail):
        if not rel.startswith("/job/"):
            self.at_root("", JOB_IFACE)
        job = self.job_from_path(rel)

        def act():
            if job.id in self.jobs:
                self.finish(job, "canceled")
            return ()
        self.call("Cancel", (ROOT + rel,), sender, reply, fail, act)

    def job_from_path(self, rel):
        try:
            return self.jobs[int(rel[len("/job/"):])]
        except (ValueError, KeyError):
            # A finished job's object is gone.
            raise Error("org.freedesktop.DBus.Error.UnknownObject",
                        "Unknown object '%s%s'." % (ROOT, rel)) from None

    def all_properties(self, rel, iface):
        if rel.startswith("/job/"):
            job = self.job_from_path(rel)
            if iface != JOB_IFACE:
                return {}
            return {"Id": dbus.UInt32(job.id), "JobType": job.type, "State": job.state,
                    "Unit": dbus.Struct((job.unit.name, dbus.ObjectPath(job.unit.path)),
                                        signature="so")}
        unit = self.unit_from_path(rel)
        if iface == UNIT_IFACE:
            return unit.properties()
        if iface == SERVICE_IFACE:
            return {"Result": unit.result, "Type": "oneshot", "RemainAfterExit": True}
        raise Error("org.freedesktop.DBus.Error.UnknownInterface",
                    "Unknown interface %s." % iface)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}", rel_path_keyword="rel")
    def GetAll(self, iface, rel):
        self.read("GetAll %s%s %s" % (ROOT, rel, iface))
        return dbus.Dictionary(self.all_properties(rel, iface), signature="sv")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v", rel_path_keyword="rel")
    def Get(self, iface, prop, rel):
        self.read("Get %s%s %s %s" % (ROOT, rel, iface, prop))
        values = self.all_properties(rel, iface)
        if prop not in values:
            raise Error("org.freedesktop.DBus.Error.UnknownProperty",
                        "Unknown property %s." % prop)
        return values[prop]


def valid_key(text):
    import re
    return re.fullmatch(r"[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=", text) is not None


def problem_of(conf):
    """What wg-quick refuses in the file, as the systemctl stand-in checks it."""
    try:
        with open(conf) as f:
            lines = f.read().splitlines()
    except OSError:
        return "no file"
    seen = set()
    for line in lines:
        if "=" not in line:
            continue
        key, value = line.split("=", 1)
        key, value = key.replace(" ", ""), value.strip()
        seen.add(key)
        if key in ("PrivateKey", "PublicKey") and not valid_key(value):
            return "bad key"
        if key == "Endpoint":
            host, _, port = value.rpartition(":")
            if not host or not port.isdigit() or host.endswith(".invalid"):
                return "bad endpoint"
    return None if "PrivateKey" in seen else "no key"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    state = os.environ.get("THISTLECOVE_SYSTEMCTL_STATE")
    if not state or not os.path.isabs(state):
        sys.exit("systemd_standin: THISTLECOVE_SYSTEMCTL_STATE must be an absolute directory")
    os.makedirs(os.path.join(state, "units"), exist_ok=True)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    manager = Manager(bus, state)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    with open(args.ready + ".tmp", "w") as f:
        f.write(bus.get_unique_name() + "\n")
    os.replace(args.ready + ".tmp", args.ready)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _bus: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    try:
        loop.run()
    finally:
        manager.sockets.close_all()
    del name


if __name__ == "__main__":
    main()
