"""The private system bus and the polkit stand-in tell the truth: the
repository's bus policy is the one applied, activation starts the program
with the bus's environment, and polkit answers as our .policy file says.

    python3 bus_fixture_test.py      (as root; exit 77 = skipped)
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
import system_bus as sb  # noqa: E402

ACTION = "org.thistlecove.tunnel.change"
PK = ("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority")
CHECK = "org.freedesktop.PolicyKit1.Authority.CheckAuthorization"
TUNNEL = (sb.TUNNEL_NAME, "/org/thistlecove/Tunnel1")
PERSON = STRANGER = None  # the test accounts' uids, set at the start

# Stands where the tunnel service would: owns the name, answers GetState with
# what it was started with.
FAKE_SERVICE = """#!/usr/bin/python3
import json, os, dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
class S(dbus.service.Object):
    @dbus.service.method("org.thistlecove.Tunnel1", in_signature="s", out_signature="s")
    def GetState(self, tunnel):
        return json.dumps({"uid": os.getuid(), "cwd": os.getcwd(), "env": dict(os.environ)})
DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
s = S(bus, "/org/thistlecove/Tunnel1")
name = dbus.service.BusName("org.thistlecove.Tunnel1", bus)
GLib.MainLoop().run()
"""


def policy_defaults():
    root = ET.parse(sb.POLKIT_POLICY).getroot()
    action = next(a for a in root.iter("action") if a.get("id") == ACTION)
    return {e.tag: e.text.strip() for e in action.find("defaults")}


def implicit_answer(word):
    """polkit's reply for an implicit authorization, without an agent."""
    return {"yes": (True, False), "no": (False, False)}.get(word, (False, True))


def answer_of(reply):
    m = re.match(r"\(\((true|false), (true|false),", reply.stdout)
    assert m, (reply.stdout, reply.stderr)
    return m.group(1) == "true", m.group(2) == "true"


def subject(kind, **fields):
    items = ", ".join(f"'{k}': <{v}>" for k, v in fields.items())
    return f"('{kind}', {{{items}}})"


class BusFixtureTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="thistlecove-bus-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        program = os.path.join(bin_dir, sb.PROGRAM)
        with open(program, "w") as f:
            f.write(FAKE_SERVICE)
        os.chmod(program, 0o755)
        self.bus = sb.SystemBus(self.tmp, bin_dir, {"PATH": "/usr/bin:/bin", "BUS_ONLY": "1"},
                                {str(PERSON): {"session": "active"}})
        self.bus.__enter__()
        self.addCleanup(self.bus.__exit__, None, None, None)

    def check(self, uid, subj, action=ACTION, flags=1, details="@a{ss} {}"):
        return self.bus.gdbus_call(uid, *PK, CHECK, [subj, action, details, f"uint32 {flags}", "''"])

    def holder(self, uid):
        """A connection of `uid` that stays; its unique name."""
        p = subprocess.Popen(sb.user_argv(uid, ["gdbus", "monitor", "--system", "--dest",
                                                "org.freedesktop.DBus"]),
                             env=self.bus.user_env(), stdout=subprocess.DEVNULL, cwd="/")
        self.addCleanup(p.wait)
        self.addCleanup(p.terminate)

        def name():
            names = re.findall(r"':(\d+\.\d+)'", self.bus.bus_call("ListNames"))
            for n in names:
                try:
                    pid = self.bus.bus_call("GetConnectionUnixProcessID", ":" + n)
                except sb.BusError:  # a connection that has gone meanwhile
                    continue
                if pid.strip("(),").split()[-1] == str(p.pid):
                    return ":" + n
        return sb.wait_for(name, f"uid {uid}'s connection")

    def test_policy_lets_people_call_the_tunnel_but_not_own_it(self):
        cases = [  # (what, uid, call, args, error or None)
            ("calls the interface", PERSON, TUNNEL, "org.thistlecove.Tunnel1.GetState",
             ["Thistlecove"], None),
            ("another interface", PERSON, TUNNEL, "org.freedesktop.DBus.Properties.GetAll",
             ["org.thistlecove.Tunnel1"], "org.freedesktop.DBus.Error.AccessDenied"),
            ("owns the name", PERSON, ("org.freedesktop.DBus", "/org/freedesktop/DBus"),
             "org.freedesktop.DBus.RequestName", [sb.TUNNEL_NAME, "uint32 4"],
             "org.freedesktop.DBus.Error.AccessDenied"),
            ("updates the service's environment", None,
             ("org.freedesktop.DBus", "/org/freedesktop/DBus"),
             "org.freedesktop.DBus.UpdateActivationEnvironment", ["{'PATH': '/tmp'}"],
             "org.freedesktop.DBus.Error.AccessDenied"),
        ]
        for what, uid, (dest, path), method, args, error in cases:
            with self.subTest(what):
                r = self.bus.gdbus_call(uid, dest, path, method, args)
                if error is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    self.assertIn(error, r.stderr)

    def test_activation_runs_the_program_as_root_with_the_bus_environment(self):
        hostile = self.bus.user_env(PATH="/tmp/hostile:/usr/bin:/bin", CALLER_ONLY="1")
        first = self.bus.gdbus_call(PERSON, *TUNNEL, "org.thistlecove.Tunnel1.GetState",
                                    ["x"], env=hostile, cwd="/tmp")
        self.assertEqual(first.returncode, 0, first.stderr)
        seen = json.loads(re.match(r"\('(.*)',\)$", first.stdout.strip()).group(1))
        self.assertEqual((seen["uid"], seen["cwd"]), (0, "/"))
        self.assertEqual(seen["env"]["PATH"], "/usr/bin:/bin")
        self.assertEqual(seen["env"]["BUS_ONLY"], "1")
        self.assertNotIn("CALLER_ONLY", seen["env"])
        pid = self.bus.service_pid()
        self.bus.stop_service()
        self.assertFalse(self.bus.has_owner(sb.TUNNEL_NAME))
        again = self.bus.gdbus_call(PERSON, *TUNNEL, "org.thistlecove.Tunnel1.GetState", ["x"])
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn(self.bus.service_pid(), (None, pid))
        self.bus.stop_service()
        self.bus.remove_service()
        gone = self.bus.gdbus_call(PERSON, *TUNNEL, "org.thistlecove.Tunnel1.GetState", ["x"])
        self.assertIn("org.freedesktop.DBus.Error.ServiceUnknown", gone.stderr)

    def test_answers_follow_the_policy_defaults(self):
        defaults = policy_defaults()
        self.bus.set_rules({str(PERSON): {"session": "active"},
                            str(STRANGER): {"session": "inactive"}})
        names = {PERSON: self.holder(PERSON), STRANGER: self.holder(STRANGER)}
        cases = [  # (what, uid of the subject's connection, rules change, expected)
            ("active session", PERSON, {}, implicit_answer(defaults["allow_active"])),
            ("inactive session", STRANGER, {}, implicit_answer(defaults["allow_inactive"])),
            ("no session", STRANGER, {"session": "none"}, implicit_answer(defaults["allow_any"])),
            ("told no", PERSON, {"session": "active", "answers": {ACTION: "no"}}, (False, False)),
            ("told auth_admin", PERSON, {"session": "active", "answers": {ACTION: "auth_admin"}},
             (False, True)),
        ]
        for what, uid, change, expected in cases:
            for flags in (0, 1):
                with self.subTest(what, flags=flags):
                    if change:
                        self.bus.set_rules({str(uid): change})
                    r = self.check(None, subject("system-bus-name", name=f"'{names[uid]}'"),
                                   flags=flags)
                    self.assertEqual(answer_of(r), expected)
                    call = self.bus.polkit_calls()[-1]
                    self.assertEqual((call["subject_kind"], call["subject_name"], call["uid"],
                                      call["action"], call["flags"]),
                                     ("system-bus-name", names[uid], uid, ACTION, flags))
                    self.assertEqual(tuple(call["answer"][:2]), expected)

    def test_root_is_always_allowed(self):
        self.bus.set_rules({"0": {"session": "none", "answers": {ACTION: "no"}}})
        r = self.check(None, subject("system-bus-name", name="'org.freedesktop.DBus'"))
        self.assertEqual(answer_of(r), (True, False))

    def own_process_check(self, uid, details="{}", timeout=25):
        """CheckAuthorization by `uid` about its own process."""
        script = ("exec gdbus call --system --dest %s --object-path %s --method %s "
                  "--timeout %d \"('unix-process', {'pid': <uint32 $$>, "
                  "'start-time': <uint64 0>})\" \"$@\"" % (*PK, CHECK, timeout))
        return sb.as_user(uid, ["sh", "-c", script, "sh", ACTION, f"@a{{ss}} {details}",
                                "uint32 1", "''"], self.bus.user_env())

    def test_refusals(self):
        bus_name = subject("system-bus-name", name="'org.freedesktop.DBus'")
        cases = [  # (what, call, error, message part)
            ("another uid's subject", lambda: self.check(
                PERSON, subject("system-bus-name", name="'org.freedesktop.PolicyKit1'")),
             "NotAuthorized", "subjects belonging to other identities"),
            ("details from a non-root caller",
             lambda: self.own_process_check(PERSON, details="{'a': 'b'}"),
             "NotAuthorized", "pass details"),
            ("unregistered action", lambda: self.check(None, bus_name, "org.example.nothing"),
             "Failed", "Action org.example.nothing is not registered"),
            ("name without owner",
             lambda: self.check(None, subject("system-bus-name", name="':1.9999'")),
             "org.freedesktop.DBus.Error.NameHasNoOwner", ":1.9999"),
            ("unknown subject kind", lambda: self.check(None, subject("unix-group", gid="0")),
             "Failed", "Unknown subject kind"),
        ]
        for what, call, error, part in cases:
            with self.subTest(what):
                r = call()
                self.assertNotEqual(r.returncode, 0, r.stdout)
                name = error if "." in error else "org.freedesktop.PolicyKit1.Error." + error
                self.assertIn(name, r.stderr)
                self.assertIn(part, r.stderr)
                self.assertEqual(self.bus.polkit_calls()[-1]["error"], name)

    def test_own_process_is_answered_and_a_hang_never_is(self):
        answered = self.own_process_check(PERSON)
        self.assertEqual(answer_of(answered),
                         implicit_answer(policy_defaults()["allow_active"]))
        self.bus.set_rules({str(PERSON): {"session": "active", "answers": {ACTION: "hang"}}})
        held = self.own_process_check(PERSON, timeout=1)
        self.assertIn("Timeout was reached", held.stderr)
        calls = self.bus.polkit_calls()
        self.assertEqual([(c["subject_kind"], c["uid"], c["answer"] if c["answer"] == "hang"
                           else tuple(c["answer"][:2])) for c in calls],
                         [("unix-process", PERSON, answer_of(answered)),
                          ("unix-process", PERSON, "hang")])


if __name__ == "__main__":
    PERSON, STRANGER = sb.accounts_or_skip()
    unittest.main()
