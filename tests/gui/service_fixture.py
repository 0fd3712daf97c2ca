"""The fixture of the Linux client's tests against the local stand-in
service and the systemd stand-in: the stand-in for the whole class, one
client per test in an empty working directory, run as an ordinary account
that asks the tunnel service on a private system bus of the test's own (the
service runs as root with the stand-ins, polkit is a stand-in), the unit's
state, and a connection that takes its time.
"""

import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
import call_records  # noqa: E402
import guidriver as gd  # noqa: E402
import standin_ctl  # noqa: E402
import system_bus  # noqa: E402

# Set by the test program from its arguments.
BIN_DIR = ARTIFACTS = CERTS = CONFIG_DIR = None
LOGIN_ID = "TCV7Q2MXW9ZK4HPA"
SERVICE = "wg-quick@Thistlecove"
UNIT = SERVICE + ".service"
EMPTY_SPOT = gd.EMPTY_SPOT
# What the tunnel service asks systemd for a connection and a removal, as
# the systemd stand-in records the calls.
INSTALL = [f"EnableUnitFiles {UNIT} false false", "Reload", f"StartUnit {UNIT} replace"]
REMOVE = [f"DisableUnitFiles {UNIT} false", "Reload", f"StopUnit {UNIT} replace"]
# The service's line for the call that starts the unit's job.
ASK_START = f"Asking systemd: StartUnit {UNIT} replace"
ASK_ENABLE = f"Asking systemd: EnableUnitFiles {UNIT}"
# The statistics of a running tunnel: a read of wireguard-go's socket.
STATISTICS_READ = "get Thistlecove"

# Keys in WireGuard's format; the private one carries a JSON-escaped slash.
SERVER_KEY = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0="
CLIENT_KEY = "aIaO3k\\/Pz8mQ1vTn6Yr0bLc5Hd2Wf9Ej7gKs4Ux2Vkg="
SUCCESS = ('{"success":true,"serverPublicKey":"%s","privateKey":"%s",'
           '"clientIp":"10.7.0.2","serverIp":"192.0.2.1"}' % (SERVER_KEY, CLIENT_KEY))


CHECKING = "Checking the tunnel..."


def first_report(client):
    """What the window's first frame showed."""
    with open(client.stderr_path, "rb") as f:
        found = gd.REPORT.search(f.read())
    if not found:
        raise AssertionError(f"no frame-shows report in {client.stderr_path}")
    return json.loads(found.group(1))


def give_to(uid, *paths):
    """The window's account owns these (made by the test, as root)."""
    for path in paths:
        os.chown(path, uid, system_bus.account_gid(uid))


class ServiceFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="thistlecove-standin-")
        # Any free port: the test build asks the one THISTLECOVE_STANDIN_PORT names.
        cls.standin = standin_ctl.Standin(cls.state, port=0, certs_dir=CERTS)
        cls.standin.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.standin.__exit__(None, None, None)
        shutil.rmtree(cls.state, ignore_errors=True)

    def setUp(self):
        self.standin.clear_requests()
        self.tmp = tempfile.mkdtemp(prefix="thistlecove-gui-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.units = os.path.join(self.tmp, "systemd")
        # The window watches the stand-in's interfaces from its start, as
        # it would hear the kernel's news of links.
        self.interfaces = os.path.join(self.units, "interfaces")
        os.makedirs(self.interfaces)
        shutil.rmtree(CONFIG_DIR, ignore_errors=True)
        os.makedirs(os.path.dirname(CONFIG_DIR), exist_ok=True)
        # The window runs as the first test account, the second's window
        # when a test opens one; both reach the test's directory.
        self.uid, self.other_uid = system_bus.ordinary_uids()
        os.chmod(self.tmp, 0o755)
        self.bus = None
        self.runtime = self.private_dir("runtime", self.uid)

    def private_dir(self, name, uid):
        """A directory of the test's that only `uid` may use."""
        path = os.path.join(self.tmp, name)
        os.makedirs(path, mode=0o700)
        give_to(uid, path)
        return path

    def service_env(self, start_seconds=0, env=None):
        """What the tunnel service runs with: the bus's environment, which
        it inherits when activated; never the window's."""
        return dict(os.environ, ASAN_OPTIONS="detect_leaks=0",
                    THISTLECOVE_SYSTEMCTL_STATE=self.units, THISTLECOVE_WG_CONFIG_DIR=CONFIG_DIR,
                    THISTLECOVE_TEST_INTERFACES=self.interfaces,
                    THISTLECOVE_TEST_WIREGUARD_SOCKETS=os.path.join(self.units, "wireguard"),
                    THISTLECOVE_TEST_CONFIG_DIR=CONFIG_DIR + os.sep,
                    THISTLECOVE_SYSTEMCTL_START_SECONDS=str(start_seconds), **(env or {}))

    def start_bus(self, start_seconds=0, env=None, rules=None):
        """The test's system bus, once: the service started by activation
        takes its settings from it."""
        if self.bus is None:
            self.bus = system_bus.SystemBus(self.tmp, BIN_DIR, self.service_env(start_seconds, env),
                                            rules or {str(self.uid): {"session": "active"},
                                                      str(self.other_uid): {"session": "active"}})
            self.bus.__enter__()
            self.addCleanup(self.bus.close)
        return self.bus

    def window_env(self, home, runtime, **more):
        """The window's environment: an ordinary user's session on the
        test's display and system bus (with no runtime directory for
        `runtime` None)."""
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, ASAN_OPTIONS="detect_leaks=0",
                   THISTLECOVE_STANDIN_PORT=str(self.standin.port),
                   # Where the test build looks for the tunnel's interface,
                   # which a real window finds among the kernel's links.
                   THISTLECOVE_TEST_INTERFACES=self.interfaces,
                   DBUS_SYSTEM_BUS_ADDRESS=self.bus.address, **more)
        if runtime is None:
            del env["XDG_RUNTIME_DIR"]
        return env

    def start(self, name, saved_id=None, scenario=None, plant=None, cacert=None,
              start_seconds=0, env=None, rules=None, wait_known=True, runtime=True,
              enter=None):
        """Starts the client in an empty working directory (with `plant`ed
        files), as the first test account; with `cacert`, from a copy of its
        folder with that bundle; the tunnel unit takes `start_seconds` to
        start; `env` adds to the window's and the tunnel service's
        environment (the service's only when this test's bus starts here);
        `rules` say what polkit answers each account; `wait_known` False
        returns before the tunnel's state is known; `runtime` None starts
        it without XDG_RUNTIME_DIR; `enter(program)`, when given, is the
        command line (run as root) that runs the program as the account."""
        self.standin.set_scenario(scenario or {
            "routes": {"/motd.txt": {"body": "Carrots are ready. 100% organic tunnels!\n"},
                       "/get_server.php": {"body": SUCCESS}}})
        os.chmod(self.tmp, 0o755)
        self.run_dir, self.home = gd.prepare_run(self.tmp, BIN_DIR, plant)
        give_to(self.uid, self.run_dir, self.home)
        if saved_id is not None:
            with open(os.path.join(self.home, ".thistlecove_loginid"), "wb") as f:
                f.write(saved_id)
            give_to(self.uid, os.path.join(self.home, ".thistlecove_loginid"))
        program = os.path.join(BIN_DIR, "thistlecove")
        if cacert:
            program = gd.program_copy(self.tmp, BIN_DIR, "thistlecove", cacert=cacert)
        # A systemctl first on PATH that would leave a mark: neither the
        # window nor the service runs one; they ask systemd on the bus.
        self.hostile = os.path.join(self.tmp, "hostile-bin")
        os.makedirs(self.hostile)
        self.hostile_mark = os.path.join(self.tmp, "hostile-systemctl-ran")
        with open(os.path.join(self.hostile, "systemctl"), "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> '{self.hostile_mark}'\nexit 0\n")
        os.chmod(os.path.join(self.hostile, "systemctl"), 0o755)
        self.start_bus(start_seconds, env, rules)
        env = self.window_env(self.home, self.runtime if runtime is True else runtime,
                              PATH=self.hostile + os.pathsep + os.environ["PATH"], **(env or {}))
        # For a test that starts the same client again.
        self.program, self.env = program, env
        command, user = (enter(program), None) if enter else ([program], self.uid)
        client = gd.Client(command, self.run_dir, env, os.path.join(ARTIFACTS, name), name,
                           reports_frames=True, niceness=10, user=user)
        self.addCleanup(client.close)
        client.wait_window()
        if wait_known:
            self.wait_known(client)
        return client

    @staticmethod
    def wait_known(client):
        """Until its first answer the control cannot act (a click is ignored,
        as a person's would be): the tests begin once the state is known.
        systemd answers from memory, so the window asks it before its first
        frame, which shows the state already."""
        client.wait_shows(lambda shows: shows["status"]["text"] != CHECKING,
                          "the tunnel's state known")
        first = first_report(client)
        if first["status"]["text"] == CHECKING:
            raise AssertionError(f"the first frame did not know the tunnel's state: {first}")

    def start_other(self, name, first):
        """The second test account's window, on the same display and bus as
        `first`, with a home and runtime directory of its own."""
        home = self.private_dir(name + "-home", self.other_uid)
        runtime = self.private_dir(name + "-runtime", self.other_uid)
        run_dir = self.private_dir(name + "-run", self.other_uid)
        with open(os.path.join(home, ".thistlecove_loginid"), "wb") as f:
            f.write(LOGIN_ID.encode())
        give_to(self.other_uid, os.path.join(home, ".thistlecove_loginid"))
        client = gd.Client([os.path.join(BIN_DIR, "thistlecove")], run_dir,
                           self.window_env(home, runtime), os.path.join(ARTIFACTS, name), name,
                           reports_frames=True, niceness=10, user=self.other_uid)
        self.addCleanup(client.close)
        client.wait_window(exclude=(first.window,))
        self.wait_known(client)
        return client

    def as_administrator(self, method, *args):
        """Calls systemd's manager as root on the test's bus, as an
        administrator's systemctl would (`args` in GVariant's text)."""
        done = self.bus.gdbus_call(None, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager." + method, args)
        self.assertEqual(done.returncode, 0, done.stderr)

    def reload_systemd(self):
        """systemctl daemon-reload: systemd tells its subscribers."""
        self.as_administrator("Reload")

    def unit_state(self, what):
        return os.path.exists(os.path.join(self.units, "units", SERVICE, what))

    def systemd_calls(self):
        """The calls that changed something of systemd's, as it got them."""
        return call_records.calls(self.units)

    def systemd_reads(self):
        """What anyone read of systemd's units (LoadUnit, GetAll, Subscribe...)."""
        return call_records.calls(self.units, call_records.READS)

    def statistics_reads(self):
        """Each read of the running tunnel's WireGuard socket."""
        return call_records.calls(self.units, call_records.WG)

    def config_file(self):
        return os.path.join(CONFIG_DIR, "Thistlecove.conf")

    def type_login_id(self, client, text=LOGIN_ID):
        client.click_on("login", wait=0.5)
        client.type_text(text)

    def begin_slow_connection(self, name):
        """Clicks the control with the log view open, against a configuration
        request that takes 3 s and a unit that takes 6 s to start; returns
        while the unit is still starting, with the report of a frame from each
        wait."""
        client = self.start(name, saved_id=LOGIN_ID.encode(), start_seconds=6, scenario={
            "routes": {"/motd.txt": {"body": "Slow day.\n"},
                       "/get_server.php": {"delay": 3, "body": SUCCESS}}})
        client.click_on("log", wait=1.0)
        client.click_on("control", wait=0.2)
        client.wait_until(lambda: [e for e in client.debug_log() if e.startswith("Requesting")],
                          "the configuration request")
        requesting = client.circle("requesting")
        self.assertNotIn("Installing tunnel service...", client.debug_log(),
                         "the request ended before the frame: nothing was checked")
        client.wait_log(ASK_START)
        starting = client.circle("starting")
        self.assertNotIn("VPN connected.", client.debug_log(),
                         "the unit started before the frame: nothing was checked")
        return client, requesting, starting

    def check_busy_screens(self, client, requesting, starting):
        """Both waits showed "Connecting..." over a grey control, with only
        "Force Disconnect" (which ends the attempt) able to act, and the
        window was drawn anew between them: the log view shows its new lines."""
        for (shows, colour), when in ((requesting, "requesting"), (starting, "starting")):
            self.assertEqual(colour, "grey", f"while {when}")
            self.assertEqual(shows["status"]["text"], "Connecting...", f"while {when}")
            self.assertFalse(shows["control"]["enabled"] or shows["login"]["enabled"],
                             f"while {when}: {shows}")
            self.assertTrue(shows["force"]["enabled"], f"while {when}: {shows}")
        shown = [client.log_shown(shows) for shows, _ in (requesting, starting)]
        self.assertNotEqual(shown[0], shown[1], "the log view stood still")
        self.assertIn(ASK_START, shown[1])
        self.assertNotIn(ASK_START, shown[0])
        print(f"\n{client.name}: longest time between frames {max(client.frame_gaps(), default=None)} ms",
              file=sys.stderr)

    def set_unit(self, enabled, active):
        unit = os.path.join(self.units, "units", SERVICE)
        os.makedirs(unit, exist_ok=True)
        # An active wg-quick@ unit has made its interface.
        interface = os.path.join(self.interfaces, SERVICE.split("@")[1])
        for path, on in ((os.path.join(unit, "enabled"), enabled),
                         (os.path.join(unit, "active"), active), (interface, active)):
            if on:
                open(path, "w").close()


def run(case_class):
    """The Linux GUI test programs' start: BIN_DIR ARTIFACT_DIR CERTS_DIR
    CONFIG_DIR from the command line, then the cases of `case_class`."""
    global BIN_DIR, ARTIFACTS, CERTS, CONFIG_DIR
    BIN_DIR, ARTIFACTS, CERTS, CONFIG_DIR = (os.path.abspath(a) for a in sys.argv[1:5])
    os.makedirs(ARTIFACTS, exist_ok=True)
    gd.run_tests(case_class)
