"""The tunnel service on a private system bus: started by activation as
root, driving the systemd stand-in's wg-quick@ unit over the bus and reading
its wireguard-go socket, asked by ordinary uids through `gdbus call
--system`, deciding with the polkit stand-in.

    python3 service_bus_test.py BIN_DIR     (as root; exit 77 = skipped)
"""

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
import call_records  # noqa: E402
import system_bus as sb  # noqa: E402

BIN_DIR = None
ACTION = "org.thistlecove.tunnel.change"
STATISTICS = "org.thistlecove.tunnel.statistics"
IFACE = "org.thistlecove.Tunnel1."
ERROR = IFACE + "Error."
TUNNEL = "Thistlecove"
UNIT = "wg-quick@" + TUNNEL
PERSON = STRANGER = None  # the test accounts' uids, set at the start
SERVER_KEY = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0="
PRIVATE_KEY = "aIaO3k/Pz8mQ1vTn6Yr0bLc5Hd2Wf9Ej7gKs4Ux2Vkg="
GOOD = (TUNNEL, SERVER_KEY, PRIVATE_KEY, "10.7.0.2", "192.0.2.1")


def text(value):
    """A string in GVariant's text format, as gdbus parses its arguments."""
    escaped = value.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n")
    return f"'{escaped}'"


def error_of(reply):
    m = re.search(r"GDBus\.Error:([\w.]+):", reply.stderr)
    return m.group(1) if m else None


def policy_default(kind):
    root = ET.parse(sb.POLKIT_POLICY).getroot()
    action = next(a for a in root.iter("action") if a.get("id") == ACTION)
    return action.find(f"defaults/{kind}").text.strip()


class TunnelServiceBusTest(unittest.TestCase):
    def setUp(self):
        self.fresh()

    def fresh(self):
        """Directories of their own; a case's subtests may each want a bus."""
        self.tmp = tempfile.mkdtemp(prefix="thistlecove-tunnel-bus-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.units = os.path.join(self.tmp, "systemd")
        self.config_dir = os.path.join(self.tmp, "etc", "wireguard")
        os.makedirs(self.config_dir)

    def start(self, start_seconds="0", idle_seconds="120", rules=None):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
               "ASAN_OPTIONS": "detect_leaks=0",
               "THISTLECOVE_SYSTEMCTL_STATE": self.units,
               "THISTLECOVE_TEST_INTERFACES": os.path.join(self.units, "interfaces"),
               "THISTLECOVE_TEST_WIREGUARD_SOCKETS": os.path.join(self.units, "wireguard"),
               "THISTLECOVE_TEST_CONFIG_DIR": self.config_dir + os.sep,
               "THISTLECOVE_WG_CONFIG_DIR": self.config_dir,
               "THISTLECOVE_SYSTEMCTL_START_SECONDS": start_seconds,
               "THISTLECOVE_TEST_IDLE_SECONDS": idle_seconds}
        self.bus = sb.SystemBus(self.tmp, BIN_DIR, env,
                                rules if rules is not None else {str(PERSON): {"session": "active"}})
        self.bus.__enter__()
        self.addCleanup(self.bus.__exit__, None, None, None)

    def call(self, uid, method, *args, **kw):
        return self.bus.gdbus_call(uid, sb.TUNNEL_NAME, "/org/thistlecove/Tunnel1",
                                   IFACE + method, [text(a) for a in args], **kw)

    def call_in_background(self, uid, method, *args):
        argv = ["gdbus", "call", "--system", "--dest", sb.TUNNEL_NAME, "--object-path",
                "/org/thistlecove/Tunnel1", "--method", IFACE + method, "--timeout", "120",
                *[text(a) for a in args]]
        p = subprocess.Popen(sb.user_argv(uid, argv), env=self.bus.user_env(), cwd="/",
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(p.kill)
        return p

    def unit(self, what):
        return os.path.exists(os.path.join(self.units, "units", UNIT, what))

    def changes(self):
        """What systemd was asked that changes the unit, a line a call."""
        return [c for c in call_records.calls(self.units)
                if re.match(r"(Start|Restart|Stop)Unit |(Enable|Disable)UnitFiles ", c)]

    def state(self, uid=None):
        r = self.call(PERSON if uid is None else uid, "GetState", TUNNEL)
        self.assert_ok(r)
        return r.stdout.strip()

    def wait_state(self, state, uid=None):
        """The service answers from what systemd last told it: a unit set
        through the stand-in's files is told within its 50 ms look."""
        expected = f"('{state}',)"
        sb.wait_for(lambda: self.state(uid) == expected, f"GetState {expected}", seconds=5)

    def config_file(self):
        return os.path.join(self.config_dir, TUNNEL + ".conf")

    def set_running_unit(self):
        for path in (os.path.join(self.units, "units", UNIT, "enabled"),
                     os.path.join(self.units, "units", UNIT, "active"),
                     os.path.join(self.units, "interfaces", TUNNEL)):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()

    def assert_ok(self, reply):
        self.assertEqual(reply.returncode, 0, reply.stderr)

    def assert_error(self, reply, reason):
        self.assertEqual(error_of(reply), ERROR + reason, (reply.stdout, reply.stderr))

    def assert_nothing_written(self):
        self.assertFalse(os.path.exists(self.config_file()))
        self.assertEqual(os.listdir(self.config_dir), [])
        self.assertEqual(self.changes(), [])

    def assert_no_key_shown(self, *replies):
        for r in replies:
            self.assertNotIn(PRIVATE_KEY, r.stdout + r.stderr)
        with open(self.bus.daemon_log) as f:
            self.assertNotIn(PRIVATE_KEY, f.read())

    def test_reading_asks_polkit_nothing(self):
        self.start()
        cases = [  # (what, unit set-up, uid, expected state)
            ("no tunnel", None, PERSON, "absent"),
            ("a running tunnel, asked by someone without a session", self.set_running_unit,
             STRANGER, "running"),
        ]
        for what, setup, uid, state in cases:
            with self.subTest(what):
                if setup:
                    setup()
                self.wait_state(state, uid)
        self.assertEqual(self.bus.polkit_calls(), [])
        self.assertEqual(self.changes(), [])

    def test_connect_by_the_person_at_the_computer(self):
        self.start()
        r = self.call(PERSON, "Connect", *GOOD)
        self.assert_ok(r)
        self.assertEqual(os.stat(self.config_file()).st_mode & 0o777, 0o600)
        with open(self.config_file()) as f:
            self.assertIn(PRIVATE_KEY, f.read())
        self.assertTrue(self.unit("enabled"))
        self.assertEqual(self.changes(), [f"EnableUnitFiles {UNIT}.service false false",
                                          f"StartUnit {UNIT}.service replace"])
        self.wait_state("running")
        statistics = self.call(PERSON, "GetStatistics", TUNNEL)
        # Three values: latest handshake, received, sent.
        self.assertRegex(statistics.stdout, r"^\((int64 )?\d+, (uint64 )?\d+, (uint64 )?\d+\)$")
        calls = self.bus.polkit_calls()
        self.assertEqual([(c["action"], c["subject_kind"], c["uid"], c["answer"][:2])
                          for c in calls],
                         [(ACTION, "system-bus-name", PERSON, [True, False]),
                          (STATISTICS, "system-bus-name", PERSON, [True, False])])
        self.assertNotEqual(calls[0]["subject_name"], calls[0]["caller"])
        self.assert_no_key_shown(r, statistics)

    def test_polkit_refusing(self):
        cases = [  # (what, rules for the uid, default that decides or None)
            ("told no", {"session": "active", "answers": {ACTION: "no"}}, None),
            ("inactive session", {"session": "inactive"}, "allow_inactive"),
            ("no session", {"session": "none"}, "allow_any"),
        ]
        for what, rules, default in cases:
            if default and policy_default(default) == "yes":
                continue  # our policy allows that one: nothing to refuse
            for method, args in (("Connect", GOOD), ("Disconnect", (TUNNEL,))):
                with self.subTest(what, method=method):
                    self.fresh()
                    self.start(rules={str(PERSON): rules})
                    r = self.call(PERSON, method, *args)
                    self.assert_error(r, "NotAuthorized")
                    self.assert_nothing_written()
                    self.assertEqual([c["uid"] for c in self.bus.polkit_calls()], [PERSON])
                    self.assert_no_key_shown(r)

    def test_reading_answers_while_polkit_takes_its_time(self):
        self.start(rules={str(PERSON): {"session": "active", "answers": {ACTION: "hang"}}})
        held = self.call_in_background(PERSON, "Connect", *GOOD)
        sb.wait_for(self.bus.polkit_calls, "the service asking polkit")
        r = self.call(STRANGER, "GetState", TUNNEL, timeout=10)
        self.assert_ok(r)
        self.assertEqual(r.stdout.strip(), "('absent',)")
        self.assertIsNone(held.poll(), "the Connect ended though polkit never answered")
        self.assert_nothing_written()

    def test_bad_values(self):
        self.start()
        bad = [  # (what, argument index, value)
            ("a server key of 43 characters", 1, SERVER_KEY[1:]),
            ("a private key that is not base64", 2, "!" + PRIVATE_KEY[1:]),
            ("an address with a newline", 3, "10.7.0.2\nPostUp = touch /tmp/owned"),
            ("an endpoint with spaces", 4, "192.0.2.1 PostUp"),
            ("a client address of this machine", 3, "127.0.0.2"),
        ]
        for what, index, value in bad:
            with self.subTest(what):
                args = list(GOOD)
                args[index] = value
                r = self.call(PERSON, "Connect", *args)
                self.assert_error(r, "InvalidValue")
                self.assert_nothing_written()
                self.assert_no_key_shown(r)

    def test_unknown_tunnels(self):
        self.start()
        for name in ("Other", "../Thistlecove", ""):
            for method, args in (("GetState", ()), ("GetStatistics", ()),
                                 ("Connect", GOOD[1:]), ("Disconnect", ())):
                with self.subTest(name=name, method=method):
                    self.assert_error(self.call(PERSON, method, name, *args), "UnknownTunnel")
        self.assert_nothing_written()

    def test_a_change_during_a_slow_connect(self):
        # A start that never ends unless stopped: nothing here depends on time.
        self.start(start_seconds="infinity")
        slow = self.call_in_background(PERSON, "Connect", *GOOD)
        sb.wait_for(lambda: self.unit("enabled"), "the slow Connect's unit enabled")
        self.assert_error(self.call(PERSON, "Connect", *GOOD), "Busy")
        stop = self.call(PERSON, "Disconnect", TUNNEL)
        self.assert_ok(stop)
        # Disconnect returns once the attempt has been cleaned up.
        self.assertFalse(self.unit("enabled") or self.unit("active"))
        out, err = slow.communicate(timeout=60)
        self.assertEqual(error_of(subprocess.CompletedProcess([], slow.returncode, out, err)),
                         ERROR + "Stopped", err)
        self.wait_state("absent")
        self.assert_no_key_shown(stop)

    def test_idle_service_exits_and_comes_back(self):
        self.start(idle_seconds="3")
        self.assert_ok(self.call(PERSON, "GetState", TUNNEL))
        first = self.bus.service_pid()
        self.assertIsNotNone(first)
        sb.wait_for(lambda: not self.bus.has_owner(sb.TUNNEL_NAME), "the idle service to exit")
        self.assert_ok(self.call(PERSON, "GetState", TUNNEL))
        self.assertNotIn(self.bus.service_pid(), (None, first))

    def test_callers_environment_does_not_reach_the_service(self):
        self.start()
        hostile = os.path.join(self.tmp, "hostile")
        os.makedirs(hostile)
        os.chmod(hostile, 0o777)
        mark = os.path.join(hostile, "ran")
        for program in ("systemctl", "wg", "wg-quick", "ip", "resolvconf"):
            path = os.path.join(hostile, program)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\necho {program} \"$@\" >> '{mark}'\n")
            os.chmod(path, 0o755)
        env = self.bus.user_env(PATH=hostile + ":/usr/bin:/bin",
                                THISTLECOVE_SYSTEMCTL_STATE=hostile,
                                THISTLECOVE_TEST_CONFIG_DIR=hostile + os.sep,
                                THISTLECOVE_WG_CONFIG_DIR=hostile)
        r = self.call(PERSON, "Connect", *GOOD, env=env, cwd=hostile)
        self.assert_ok(r)
        self.assertTrue(os.path.exists(self.config_file()))
        self.assertTrue(self.unit("enabled"))
        self.assertEqual(sorted(os.listdir(hostile)),
                         ["ip", "resolvconf", "systemctl", "wg", "wg-quick"])


if __name__ == "__main__":
    BIN_DIR = os.path.abspath(sys.argv.pop(1))
    if not os.access(os.path.join(BIN_DIR, sb.PROGRAM), os.X_OK):
        print(f"no {sb.PROGRAM} in {BIN_DIR}", file=sys.stderr)
        sys.exit(77)
    PERSON, STRANGER = sb.accounts_or_skip()
    unittest.main()
