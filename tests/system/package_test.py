#!/usr/bin/python3
"""The Debian package's life on a real system: Debian's systemd, system bus,
logind and polkitd in throw-away containers (container.py), the package
installed, upgraded, removed and purged with apt as an administrator would,
offline, its dependencies the machine's own packages.

    package_test.py DEB VERSION ARTIFACT_DIR

Three sequences, each in a container of its own and run side by side (one
of them waits out the tunnel service's idle time):
- install: the files in place, nothing running; the first call of an
  account on seat0 has the bus start the service through systemd; its
  sandbox holds inside it while it still writes the tunnel's file and
  brings the tunnel up; it exits once idle and the bus starts it again;
- upgrade: from the previous release (tests/packaging/previous, built by
  deb_test.py) with its tunnel up: the tunnel stays up, untouched;
  reinstalling stops the service and leaves the tunnel alone;
- removal and purge: the tunnel taken down and disabled, the service and
  its name on the bus gone, the tunnel's file kept; purged, nothing of the
  package left, nobody else's file touched.

ARTIFACT_DIR must not be under /tmp (a container has a /tmp of its own).
Needs root; exit status 77 where a container cannot be made.
"""

import io
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from container import SKIP, Container, Skip  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "packaging"))
import deb_test  # noqa: E402

SOURCE = os.path.join(HERE, "..", "..")
DEB = VERSION = ARTIFACTS = DEB_ROOT = None
# Set when no container can be made here: the whole test is skipped.
SKIPPED = []

ACCOUNT = "thistlecove-test-a"
BUS_NAME = deb_test.header_constant("kTunnelBusName")
BUS_PATH = deb_test.header_constant("kTunnelBusPath")
INTERFACE = deb_test.header_constant("kTunnelBusInterface")
TUNNEL = "Thistlecove"
TUNNEL_UNIT = deb_test.UNIT
SERVICE = deb_test.SERVICE_UNIT
PROGRAM = deb_test.TUNNEL_SERVICE
CONF = deb_test.CONF
WANTS = deb_test.WANTS
OLD_POLICY = "/usr/share/polkit-1/actions/org.thistlecove.client.policy"
# A half-written file of an interrupted write, and somebody else's tunnel.
HALF_WRITTEN = "/etc/wireguard/.Thistlecove.conf.4242.77.tmp"
OTHERS = "/etc/wireguard/other.conf"
OPENRESOLV = "/root/.cache/thistlecove/openresolv.deb"
APT = ["apt-get", "-y", "-o", "Dir::Etc::SourceList=/dev/null",
       "-o", "Dir::Etc::SourceParts=/dev/null", "--no-install-recommends"]
# The tunnel's far end: a documentation address, never reached.
SERVER = "192.0.2.1"
CLIENT_ADDRESS = "10.7.0.2/32"
DEADLINE = 20.0


def idle_seconds():
    """The service's idle time, as the release build has it."""
    with open(os.path.join(SOURCE, "vpn_gui", "tunnel_service_main_linux.cpp")) as f:
        match = re.search(r"kIdleMicroseconds = (\d+)ULL \* 1000 \* 1000;", f.read())
    return int(match.group(1))


def wg_keys():
    private = subprocess.run(["wg", "genkey"], capture_output=True, text=True,
                             check=True).stdout.strip()
    public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True,
                            check=True).stdout.strip()
    return private, public


def deb_paths(deb):
    """{path: (mode, link target)} of the package, directories with a '/'."""
    paths = {}
    out = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        path = parts[5][1:]
        if path != "/":
            paths[path] = (parts[0], parts[7] if len(parts) > 7 and parts[6] == "->" else None)
    return paths


def package_files():
    return {p: v for p, v in deb_paths(DEB).items() if not p.endswith("/")}


def quoted(paths):
    return " ".join("'" + p.rstrip("/") + "'" for p in paths)


def boot(name):
    box = Container(os.path.join(ARTIFACTS, name))
    box.up()
    # As on a machine: this image's policy-rc.d (a container image's, "exit
    # 101") would refuse every start and stop the maintainer scripts ask of
    # deb-systemd-invoke; and PID 1 says what it does in the journal.
    try:
        box.run(["sh", "-c", "rm -f /usr/sbin/policy-rc.d && systemd-analyze set-log-target journal"],
                check=True)
    except BaseException:
        box.down()
        raise
    return box


def apt(box, step, *args):
    done = box.run(APT + list(args), timeout=300)
    with open(os.path.join(box.share, f"apt-{step}.log"), "w") as f:
        f.write(f"$ apt-get {' '.join(args)}\nexit {done.returncode}\n{done.stdout}{done.stderr}")
    return done


def call(box, method, *args, account=ACCOUNT, session="seat"):
    """A call of the service's interface by ACCOUNT, as the window makes it."""
    return box.run(["gdbus", "call", "--system", "--dest", BUS_NAME, "--object-path", BUS_PATH,
                    "--method", f"{INTERFACE}.{method}", TUNNEL, *args],
                   account=account, session=session)


def bus(box, method, signature=None, *args, account=None):
    command = ["busctl", "--system", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus", method]
    if signature:
        command += [signature, *args]
    return box.run(command, account=account, session=None)


def may_own(box, account=None):
    """Whether ACCOUNT (root by default) may take the service's name."""
    done = bus(box, "RequestName", "su", BUS_NAME, "4", account=account)
    if done.returncode == 0:
        bus(box, "ReleaseName", "s", BUS_NAME, account=account)
    return done.returncode == 0


def proc_status(box, pid):
    lines = box.sh(f"cat /proc/{pid}/status").splitlines()
    return dict(line.split(":\t", 1) for line in lines if ":\t" in line)


def journal(box, *match):
    return box.run(["journalctl", "--no-pager", "-o", "cat", *match]).stdout


def wait_for(box, unit, prop, done, deadline=DEADLINE):
    """Polls `systemctl show` until done(value) or the deadline; the last value."""
    end = time.monotonic() + deadline
    while True:
        value = box.show(unit, prop)[prop]
        if done(value) or time.monotonic() > end:
            return value
        time.sleep(0.2)


# What the tunnel is made of; the same values mean the same tunnel.
TUNNEL_STATE = r"""
echo "active=$(systemctl show -P ActiveState "$UNIT")"
echo "enabled=$(systemctl is-enabled "$UNIT" 2>/dev/null)"
echo "entered=$(systemctl show -P ActiveEnterTimestampMonotonic "$UNIT")"
echo "link=$(ip -o link show "$TUNNEL" 2>/dev/null | cut -d: -f1)"
echo "wireguard_go=$(pgrep -x wireguard-go)"
echo "key=$(wg show "$TUNNEL" private-key 2>/dev/null)"
echo "conf=$(sha256sum <"$CONF" 2>/dev/null | cut -d' ' -f1)"
echo "half_written=$(cat "$HALF" 2>/dev/null)"
"""


def tunnel_state(box):
    out = box.run(["env", f"UNIT={TUNNEL_UNIT}", f"TUNNEL={TUNNEL}", f"CONF={CONF}",
                   f"HALF={HALF_WRITTEN}", "sh", "-c", TUNNEL_STATE], check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def tunnel_file(private, public):
    """The file as the client writes it (vpn_control.cpp), the previous release too."""
    return (f"[Interface]\nPrivateKey = {private}\nAddress = {CLIENT_ADDRESS}\n"
            "DNS = 10.7.0.1\nMTU = 1280\n\n"
            f"[Peer]\nPublicKey = {public}\nEndpoint = {SERVER}:51820\n"
            "AllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n")


def write_new(box, path, text):
    """A file of root's alone, never through a link or over another file."""
    box.run(["sh", "-c", 'set -C; umask 077; cat >"$0"', path], input=text, check=True)


class Sequence(unittest.TestCase):
    """Steps that chain in one container: a step that fails skips the rest."""
    name = None

    @classmethod
    def setUpClass(cls):
        cls.broken = None
        cls.box = None
        try:
            cls.box = boot(cls.name)
        except Skip as e:
            SKIPPED.append(str(e))
            raise unittest.SkipTest(str(e))

    @classmethod
    def tearDownClass(cls):
        if cls.box:
            with open(os.path.join(cls.box.share, "journal.txt"), "w") as f:
                f.write(cls.box.run(["journalctl", "--no-pager", "-o", "short-monotonic"]).stdout)
            cls.box.down()

    def setUp(self):
        if type(self).broken:
            self.skipTest(f"{type(self).broken} failed")

    def run(self, result=None):
        before = len(result.failures) + len(result.errors)
        super().run(result)
        if len(result.failures) + len(result.errors) > before:
            type(self).broken = self._testMethodName

    def assertRuns(self, done, what):
        self.assertEqual(done.returncode, 0, f"{what}: {done.stdout}{done.stderr}")

    def status(self):
        return self.box.sh("dpkg-query -W -f '${Status} ${Version}' thistlecove 2>&1")

    def service_pid(self):
        props = self.box.show(SERVICE, "ActiveState", "MainPID")
        self.assertEqual(props["ActiveState"], "active", props)
        return int(props["MainPID"])


class Install(Sequence):
    name = "install"

    def test_1_installs_offline_with_nothing_running(self):
        box = self.box
        self.assertRuns(apt(box, "install", "install", DEB, OPENRESOLV), "apt-get install")
        self.assertEqual(self.status(), f"install ok installed {VERSION}")
        files = package_files()
        out = box.sh("for f in " + quoted(files) + "; do "
                     "printf '%s %s %s\\n' \"$f\" \"$(stat -c %A \"$f\")\" "
                     "\"$(readlink \"$f\")\"; done")
        got = {}
        for line in out.splitlines():
            path, mode, target = (line.split(" ") + [""])[:3]
            got[path] = (mode, target or None)
        self.assertEqual(got, files, "the files, their modes and links as packaged")
        # Bus-activated: nothing runs until someone calls.
        props = box.show(SERVICE, "LoadState", "ActiveState", "MainPID")
        self.assertEqual(props, {"LoadState": "loaded", "ActiveState": "inactive", "MainPID": "0"})
        self.assertEqual(bus(box, "NameHasOwner", "s", BUS_NAME).stdout.strip(), "b false")
        self.assertIn(f'"{BUS_NAME}"', bus(box, "ListActivatableNames").stdout)

    def test_2_first_call_starts_the_service_through_systemd(self):
        box = self.box
        answer = call(box, "GetState")
        self.assertRuns(answer, "GetState")
        self.assertEqual(answer.stdout.strip(), "('absent',)")
        pid = self.service_pid()
        self.assertEqual(box.sh(f"readlink /proc/{pid}/exe"), PROGRAM)
        self.assertEqual(proc_status(box, pid)["Uid"], "0\t0\t0\t0")
        # In the unit's own cgroup: systemd started it, not the bus itself.
        self.assertIn(f"0::/system.slice/{SERVICE}", box.sh(f"cat /proc/{pid}/cgroup").splitlines())
        uid = pwd.getpwnam(ACCOUNT).pw_uid
        bus_log = journal(box, "_COMM=dbus-daemon")
        self.assertRegex(bus_log, rf"Activating via systemd: service name='{re.escape(BUS_NAME)}' "
                                  rf"unit='{re.escape(SERVICE)}' requested by '[^']+' \(uid={uid} ")
        self.assertIn(f"Successfully activated service '{BUS_NAME}'", bus_log)
        self.assertIn(f"Started {SERVICE}", journal(box, "_PID=1"))
        # Root alone may own its name.
        self.assertFalse(may_own(box, ACCOUNT), f"{ACCOUNT} may own {BUS_NAME}")

    def test_3_sandbox_holds_inside_the_service(self):
        box = self.box
        pid = self.service_pid()
        marker = f"/tmp/package-test-{os.getpid()}"
        box.run(["sh", "-c", 'set -C; echo outside >"$0"', marker], check=True)
        # What the unit keeps from the service, each there outside it.
        hidden = (("PrivateDevices", "/dev/net/tun"),
                  ("ProtectHome", OPENRESOLV),
                  ("PrivateTmp", marker))
        for setting, path in hidden:
            with self.subTest(setting=setting, path=path):
                self.assertEqual(box.run(["test", "-e", path]).returncode, 0, "outside")
                inside = box.run(["nsenter", f"--target={pid}", "--mount", "--",
                                  "test", "-e", path])
                self.assertEqual(inside.returncode, 1, f"inside: {inside.stderr}")
        self.assertEqual(proc_status(box, pid)["NoNewPrivs"], "1")

    def test_4_connect_by_the_person_at_the_computer(self):
        box = self.box
        private, _ = wg_keys()
        _, server = wg_keys()
        answer = call(box, "Connect", server, private, CLIENT_ADDRESS, SERVER)
        self.assertRuns(answer, "Connect")
        self.assertIn("VPN tunnel started successfully.", answer.stdout)
        self.assertNotIn(private, answer.stdout + journal(box, "-u", SERVICE))
        self.assertEqual(box.sh(f"stat -c '%a %U %G %F' {CONF}"), "600 root root regular file")
        self.assertIn(f"PrivateKey = {private}\n", box.sh(f"cat {CONF}") + "\n")
        state = tunnel_state(box)
        self.assertEqual((state["active"], state["enabled"], state["key"]),
                         ("active", "enabled", private), state)
        self.assertTrue(state["link"] and state["wireguard_go"], state)
        self.assertIn(f"{SERVER}:51820", box.sh(f"wg show {TUNNEL} endpoints"))

    def test_5_exits_when_idle_and_comes_back(self):
        box = self.box
        idle = idle_seconds()
        self.assertRuns(call(box, "GetState"), "GetState")
        asked = time.monotonic()
        pid = self.service_pid()
        state = wait_for(box, SERVICE, "ActiveState", lambda s: s != "active", idle + DEADLINE)
        took = time.monotonic() - asked
        self.assertEqual(state, "inactive", f"after {took:.1f} s")
        self.assertGreater(took, idle - 1, "ended before its idle time")
        # The unit is gone from memory once inactive: only the journal
        # still says how it ended.
        self.assertIn(f"{SERVICE}: Deactivated successfully.", journal(box, "_PID=1"))
        tunnel = tunnel_state(box)
        self.assertEqual(tunnel["active"], "active", "the tunnel outlives the service")
        self.assertTrue(tunnel["link"], tunnel)
        answer = call(box, "GetState")
        self.assertRuns(answer, "GetState again")
        self.assertEqual(answer.stdout.strip(), "('running',)")
        self.assertNotEqual(self.service_pid(), pid, "a new service")


class Upgrade(Sequence):
    name = "upgrade"

    def test_1_previous_release_with_its_tunnel_up(self):
        box = self.box
        with tempfile.TemporaryDirectory() as tmp:
            built = deb_test.build_previous(DEB_ROOT, VERSION, tmp)
            previous = shutil.copy(built, os.path.join(box.share, "previous.deb"))
        self.assertRuns(apt(box, "previous", "install", previous, OPENRESOLV), "apt-get install")
        self.assertEqual(self.status(), f"install ok installed {VERSION}~previous")
        # As that release's window did, as root.
        private, _ = wg_keys()
        _, server = wg_keys()
        write_new(box, CONF, tunnel_file(private, server))
        write_new(box, HALF_WRITTEN, "half")
        box.run(["systemctl", "enable", "--now", TUNNEL_UNIT], check=True)
        state = tunnel_state(box)
        self.assertEqual((state["active"], state["enabled"], state["key"]),
                         ("active", "enabled", private), state)
        self.assertTrue(state["link"] and state["wireguard_go"], state)
        type(self).before = state

    def test_2_upgrade_keeps_the_tunnel_up(self):
        box = self.box
        self.assertRuns(apt(box, "upgrade", "install", DEB), "apt-get install")
        self.assertEqual(self.status(), f"install ok installed {VERSION}")
        # The same unit run, interface, wireguard-go and file.
        self.assertEqual(tunnel_state(box), type(self).before)
        self.assertEqual(box.run(["test", "-e", OLD_POLICY]).returncode, 1,
                         "the previous release's pkexec action is still there")
        self.assertEqual(box.show(SERVICE, "LoadState", "ActiveState"),
                         {"LoadState": "loaded", "ActiveState": "inactive"})

    def test_3_new_service_answers_for_that_tunnel(self):
        answer = call(self.box, "GetState")
        self.assertRuns(answer, "GetState")
        self.assertEqual(answer.stdout.strip(), "('running',)")

    def test_4_reinstall_stops_the_service_not_the_tunnel(self):
        box = self.box
        self.service_pid()
        self.assertRuns(apt(box, "reinstall", "install", "--reinstall", DEB),
                        "apt-get install --reinstall")
        self.assertEqual(box.show(SERVICE, "ActiveState")["ActiveState"], "inactive")
        self.assertEqual(tunnel_state(box), type(self).before)


class RemoveAndPurge(Sequence):
    name = "remove"

    def test_1_installed_with_a_tunnel_up(self):
        box = self.box
        paths = deb_paths(DEB)
        there = box.sh("for f in " + quoted(paths) + "; do "
                       "if [ -e \"$f\" ] || [ -L \"$f\" ]; then echo \"$f\"; fi; done")
        type(self).new_paths = {p.rstrip("/") for p in paths} - set(there.splitlines())
        # The system's own bus configuration keeps the name from everyone.
        self.assertFalse(may_own(box), f"root may own {BUS_NAME} before install")
        self.assertRuns(apt(box, "install", "install", DEB, OPENRESOLV), "apt-get install")
        private, _ = wg_keys()
        _, server = wg_keys()
        self.assertRuns(call(box, "Connect", server, private, CLIENT_ADDRESS, SERVER), "Connect")
        write_new(box, HALF_WRITTEN, "half")
        write_new(box, OTHERS, "theirs")
        state = tunnel_state(box)
        self.assertEqual((state["active"], state["enabled"]), ("active", "enabled"), state)
        type(self).conf = state["conf"]

    def test_2_remove(self):
        box = self.box
        # The service runs too: a call just made.
        self.assertEqual(call(box, "GetState").stdout.strip(), "('running',)")
        self.service_pid()
        self.assertRuns(apt(box, "remove", "remove", "thistlecove"), "apt-get remove")
        self.assertEqual(self.status(), f"deinstall ok config-files {VERSION}")
        left = box.sh("for f in " + quoted(package_files()) + "; do "
                      "if [ -e \"$f\" ] || [ -L \"$f\" ]; then echo \"$f\"; fi; done")
        self.assertEqual(left, "", "files of the package still there")
        # Nothing is left to manage the tunnel: down, and not back at boot.
        state = tunnel_state(box)
        self.assertEqual((state["active"], state["enabled"], state["link"], state["wireguard_go"]),
                         ("inactive", "disabled", "", ""), state)
        self.assertEqual(box.run(["test", "-L", WANTS]).returncode, 1)
        self.assertEqual((state["conf"], state["half_written"]), (type(self).conf, "half"),
                         "the tunnel's file kept")
        self.assertEqual(box.show(SERVICE, "LoadState", "ActiveState"),
                         {"LoadState": "not-found", "ActiveState": "inactive"})
        answer = call(box, "GetState")
        self.assertNotEqual(answer.returncode, 0)
        self.assertIn("org.freedesktop.DBus.Error.ServiceUnknown", answer.stderr)
        self.assertFalse(may_own(box), f"root may still own {BUS_NAME}")

    def test_3_purge(self):
        box = self.box
        victim = "/var/tmp/package-test-victim"
        write_new(box, victim, "victim")
        box.run(["ln", "-s", victim, "/etc/wireguard/.Thistlecove.conf.1.1.tmp"], check=True)
        self.assertRuns(apt(box, "purge", "purge", "thistlecove"), "apt-get purge")
        self.assertIn("no packages found", self.status())
        self.assertEqual(box.sh("ls -A /etc/wireguard"), os.path.basename(OTHERS),
                         "the tunnel's file, its half-written one and the link go, only they")
        self.assertEqual(box.sh(f"cat {victim} {OTHERS}"), "victimtheirs")
        left = box.sh("ls /var/lib/dpkg/info/ | grep '^thistlecove[.:]'; "
                      "for f in " + quoted(type(self).new_paths) + "; do "
                      "if [ -e \"$f\" ] || [ -L \"$f\" ]; then echo \"$f\"; fi; done")
        self.assertEqual(left, "", "what the package brought is still there")
        self.assertEqual(box.sh(f"systemctl is-enabled {TUNNEL_UNIT}"), "disabled")


SEQUENCES = (Install, Upgrade, RemoveAndPurge)


class TimedResult(unittest.TextTestResult):
    def startTest(self, test):
        self._started = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        self.stream.writeln(f"    ({time.monotonic() - self._started:.1f} s)")


def main():
    global DEB, VERSION, ARTIFACTS, DEB_ROOT
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    DEB, VERSION, ARTIFACTS = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    ARTIFACTS = os.path.abspath(ARTIFACTS)
    if not os.path.exists(OPENRESOLV):
        # scripts/setup.sh fetches it where apt's lists have it.
        print(f"skipped: no {OPENRESOLV}, which wg-quick's DNS line needs")
        return SKIP
    os.makedirs(ARTIFACTS, exist_ok=True)
    started = time.monotonic()
    printing = threading.Lock()
    results = {}

    def run(sequence):
        stream = io.StringIO()
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(sequence)
        results[sequence] = unittest.TextTestRunner(stream=stream, verbosity=2,
                                                    resultclass=TimedResult).run(suite)
        with printing:
            print(f"== {sequence.name} ({time.monotonic() - started:.1f} s)")
            print(stream.getvalue(), end="", flush=True)

    with tempfile.TemporaryDirectory() as root:
        DEB_ROOT = root
        subprocess.run(["dpkg-deb", "-x", DEB, root], check=True)
        threads = [threading.Thread(target=run, args=(s,)) for s in SEQUENCES]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    print(f"all sequences: {time.monotonic() - started:.1f} s")
    if SKIPPED:
        print("skipped: " + SKIPPED[0])
        return SKIP
    return 0 if all(r.wasSuccessful() for r in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
