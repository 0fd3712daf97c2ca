#!/usr/bin/env python3
"""The system tests' container itself: it boots Debian's systemd, runs
commands as root and as an account in each kind of session, keeps to itself
beside another one, and leaves this machine as it found it: its /tmp, its
accounts, its clock, its kernel modules, its sysctls.

    container_test.py ARTIFACT_DIR

Needs root; exit status 77 where a container cannot be made.
"""

import ctypes
import errno
import hashlib
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from container import SKIP, Container, Skip  # noqa: E402

ARTIFACTS = None
ACCOUNT = "thistlecove-test-a"
# Capabilities that reach past the namespaces: none of them in the container.
DROPPED = ("cap_sys_time", "cap_sys_module", "cap_syslog", "cap_audit_read", "cap_audit_write",
           "cap_audit_control", "cap_sys_rawio", "cap_wake_alarm", "cap_mac_admin",
           "cap_mac_override")
# Kernel settings that belong to the whole machine, and one of the network's.
GLOBAL_SYSCTLS = ("vm/swappiness", "kernel/pid_max", "fs/file-max", "kernel/panic")
NET_SYSCTL = "net/ipv4/ip_forward"
# The machine's account files, which systemd-sysusers would write.
ACCOUNT_FILES = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow")

CAPABILITY_NAMES = subprocess.run(["setpriv", "--list-caps"], capture_output=True,
                                  text=True).stdout.split()


def capabilities(mask_hex):
    mask = int(mask_hex, 16)
    return {"cap_" + name for bit, name in enumerate(CAPABILITY_NAMES) if mask >> bit & 1}


def bounding_set(status_text):
    for line in status_text.splitlines():
        if line.startswith("CapBnd:"):
            return capabilities(line.split()[1])
    raise AssertionError("no CapBnd in " + status_text)


def digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except FileNotFoundError:
        return None


def read_sysctl(name):
    with open("/proc/sys/" + name) as f:
        return f.read().strip()


def clock_offset():
    """The wall clock against the monotonic one: changes only if someone sets the time."""
    return time.clock_gettime(time.CLOCK_REALTIME) - time.clock_gettime(time.CLOCK_MONOTONIC)


class MachineUntouched(unittest.TestCase):
    """Across a container's life, and attempts inside to reach the machine."""

    # (what, script run as root inside, what it must say). Each tries to
    # change the machine; the container must refuse, or keep it to itself.
    ATTEMPTS = (
        ("setting the clock a day ahead",
         'date -s "@$(( $(date +%s) + 86400 ))" >/dev/null 2>&1; echo $?', "1"),
        # finit_module(2) of no file: EPERM without CAP_SYS_MODULE, EBADF
        # with it. A kernel built without modules answers ENOSYS to all.
        ("loading a kernel module",
         "python3 -c 'import ctypes, os; libc = ctypes.CDLL(None, use_errno=True); "
         "libc.syscall(313, -1, b\"\", 0); print(os.strerror(ctypes.get_errno()))'",
         os.strerror(errno.EPERM if os.path.exists("/proc/modules") else errno.ENOSYS)),
        ("writing a machine-wide sysctl",
         "for s in " + " ".join(GLOBAL_SYSCTLS) + "; do "
         "(cat /proc/sys/$s > /proc/sys/$s) 2>/dev/null && echo wrote $s; done; echo done",
         "done"),
        ("sysctl -w of a machine-wide setting",
         "sysctl -q -w vm.swappiness=7 >/dev/null 2>&1 && echo wrote || echo refused", "refused"),
        ("setting the network namespace's own forwarding (allowed, its own)",
         "sysctl -q -w net.ipv4.ip_forward=1 && cat /proc/sys/net/ipv4/ip_forward", "1"),
        ("systemd-tmpfiles cleaning and removing at boot",
         "systemd-tmpfiles --create --remove --clean --boot >/dev/null 2>&1; echo ran", "ran"),
        ("systemd-sysusers making accounts",
         "systemd-sysusers >/dev/null 2>&1; echo ran", "ran"),
        ("reading the kernel's log buffer",
         "dmesg >/dev/null 2>&1; echo $?", "1"),
    )

    def test_attempts_inside_leave_the_machine_as_it_was(self):
        # Markers in the machine's /tmp as tmpfiles would clean them: new,
        # ten days old (its age limit), and an old directory.
        markers = {}
        for name, age_days in (("new", 0), ("aged", 40), ("aged-dir", 40)):
            path = os.path.join("/tmp", f"thistlecove-marker-{os.getpid()}-{name}")
            if name.endswith("dir"):
                os.mkdir(path)
                with open(os.path.join(path, "inside"), "w") as f:
                    f.write("x")
            else:
                with open(path, "w") as f:
                    f.write(name)
            when = time.time() - age_days * 86400
            os.utime(path, (when, when))
            markers[path] = os.stat(path).st_mtime_ns
            self.addCleanup(shutil.rmtree if name.endswith("dir") else os.remove, path)
        accounts = {path: digest(path) for path in ACCOUNT_FILES}
        sysctls = {name: read_sysctl(name) for name in GLOBAL_SYSCTLS + (NET_SYSCTL,)}
        hostname = os.uname().nodename
        offset = clock_offset()

        box = Container(os.path.join(ARTIFACTS, "untouched"))
        box.up()
        try:
            with open(f"/proc/{box.pid}/status") as f:
                pid1 = f.read()
            self.assertFalse(set(DROPPED) & bounding_set(pid1), "PID 1 keeps them")
            for kind, account, session in (("root", None, "seat"),
                                           ("an account on seat0", ACCOUNT, "seat"),
                                           ("an account with no session", ACCOUNT, None)):
                with self.subTest(entering=kind):
                    status = box.run(["cat", "/proc/self/status"], account=account,
                                     session=session, check=True).stdout
                    self.assertFalse(set(DROPPED) & bounding_set(status))
            for what, script, expected in self.ATTEMPTS:
                with self.subTest(attempt=what):
                    self.assertEqual(box.sh(script), expected)
        finally:
            box.down()
            moved = clock_offset() - offset
            if abs(moved) > 0.5:
                # Put the machine's clock back before anything else fails.
                time.clock_settime(time.CLOCK_REALTIME, time.clock_gettime(time.CLOCK_REALTIME) - moved)
                self.fail(f"the clock was set {moved:.0f} s ahead from inside")
            for name, value in sysctls.items():
                if read_sysctl(name) != value:
                    # Put it back, then fail below.
                    with open("/proc/sys/" + name, "w") as f:
                        f.write(value)
                    self.fail(f"{name} was changed from inside")

        for path, mtime in markers.items():
            self.assertTrue(os.path.exists(path), f"{path} was removed")
            self.assertEqual(os.stat(path).st_mtime_ns, mtime, path)
        self.assertTrue(os.path.exists(os.path.join(next(p for p in markers if p.endswith("dir")),
                                                    "inside")))
        self.assertEqual({path: digest(path) for path in ACCOUNT_FILES}, accounts)
        self.assertEqual({name: read_sysctl(name) for name in sysctls}, sysctls)
        self.assertEqual(os.uname().nodename, hostname)
        self.assertAlmostEqual(clock_offset(), offset, delta=0.5)


class Sessions(unittest.TestCase):
    """What logind and polkit see of each way of running a command."""

    # session: (loginctl's Seat, Active; power-off, allow_active in
    # logind's policy, as polkit decides it)
    CASES = (
        ("seat", "seat0", "yes", True),
        ("no-seat", "", "yes", False),
        (None, None, None, False),
    )

    @classmethod
    def setUpClass(cls):
        cls.box = Container(os.path.join(ARTIFACTS, "sessions"))
        cls.box.up()

    @classmethod
    def tearDownClass(cls):
        cls.box.down()

    def test_root_runs_in_the_container(self):
        self.assertEqual(self.box.sh("systemctl is-system-running"), "running")
        self.assertEqual(self.box.sh("id -u; cat /proc/1/comm"), "0\nsystemd")
        self.assertEqual(self.box.sh("cat /etc/hostname"), self.box.sh("hostname"))
        self.assertEqual(self.box.run(["sh", "-c", "exit 5"]).returncode, 5)

    def test_each_session(self):
        script = ('id -un; echo "session=${XDG_SESSION_ID:-none}"; '
                  '[ -n "$XDG_SESSION_ID" ] && loginctl show-session "$XDG_SESSION_ID" '
                  '--property=Seat --property=Active --property=Remote; '
                  'pkcheck --action-id org.freedesktop.login1.power-off --process $$ '
                  '>/dev/null 2>&1 && echo allowed || echo refused')
        for session, seat, active, allowed in self.CASES:
            with self.subTest(session=session):
                out = self.box.run(["sh", "-c", script], account=ACCOUNT, session=session,
                                   check=True).stdout.splitlines()
                self.assertEqual(out[0], ACCOUNT)
                if seat is None:
                    self.assertEqual(out[1], "session=none")
                else:
                    self.assertNotEqual(out[1], "session=none")
                    self.assertIn(f"Seat={seat}", out)
                    self.assertIn(f"Active={active}", out)
                    self.assertIn("Remote=no", out)
                self.assertEqual(out[-1], "allowed" if allowed else "refused")

    def test_an_accounts_exit_status_and_input_pass_through(self):
        done = self.box.run(["sh", "-c", "read line; echo \"got $line\"; exit 3"],
                            account=ACCOUNT, input="carrot\n")
        self.assertEqual((done.returncode, done.stdout), (3, "got carrot\n"))


class TwoContainers(unittest.TestCase):
    def test_they_never_see_each_other(self):
        first = Container(os.path.join(ARTIFACTS, "first"))
        second = Container(os.path.join(ARTIFACTS, "second"))
        with first, second:
            first.sh("ip link add thistlecove0 type veth peer name thistlecove1", check=True)
            first.sh("echo first > /tmp/whose; echo first > /etc/whose", check=True)
            self.assertNotEqual(first.sh("hostname"), second.sh("hostname"))
            self.assertNotEqual(first.sh("cat /etc/machine-id"), second.sh("cat /etc/machine-id"))
            self.assertEqual(second.sh("ip -o link show thistlecove0 >/dev/null 2>&1; echo $?"), "1")
            self.assertEqual(second.sh("cat /tmp/whose /etc/whose 2>/dev/null; echo $?"), "1")
            self.assertNotIn(b"thistlecove0", subprocess.run(["ip", "-o", "link"],
                                                             capture_output=True).stdout)
            self.assertFalse(os.path.exists("/etc/whose"))
            # One systemd each, and only its own processes.
            self.assertEqual(second.sh("pgrep -c -x systemd"), "1")
            with open(os.path.join(first.path, "cgroup")) as f:
                cgroup = f.read().strip()
        # Down: its cgroups and its layers are gone.
        self.assertFalse(os.path.exists(cgroup))
        self.assertFalse(os.path.exists(os.path.join(first.path, "upper")))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ARTIFACTS = os.path.abspath(sys.argv.pop())
    os.makedirs(ARTIFACTS, exist_ok=True)
    try:
        Container(os.path.join(ARTIFACTS, "probe")).__enter__().down()
    except Skip as why:
        print("SKIP:", why)
        sys.exit(SKIP)
    unittest.main(verbosity=2)
