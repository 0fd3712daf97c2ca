"""A private system bus for tests: dbus-daemon configured as Debian's system
bus, the repository's own policy and activation file for the tunnel service,
and the polkit and systemd stand-ins on it. Imports nothing of D-Bus: it
starts processes and reads files, so the GUI tests' Python can use it.

    with SystemBus(tmp, bin_dir, service_env, rules) as bus:
        env = bus.user_env()    # with DBUS_SYSTEM_BUS_ADDRESS=bus.address
        r = bus.gdbus_call(ordinary_uids()[0], TUNNEL_NAME, PATH, METHOD, ["'Thistlecove'"])
        bus.polkit_calls()      # what polkit was asked, one dict a call
        bus.systemd_calls()     # what changed systemd's units, a line a call
        bus.systemd_reads()     # what read them (LoadUnit, GetAll, ...), a line each

The systemd stand-in (systemd_standin.py; `systemd=False` leaves it out)
plays wg-quick@ units in service_env's THISTLECOVE_SYSTEMCTL_STATE (else
system-bus/systemd-state), with that environment's knobs.

Everything lives under `tmpdir`; the bus and everything it started (found by
a mark in their environment) is gone once the block ends.
"""

import json
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
PACKAGING = os.path.join(REPO, "packaging", "linux")
POLICY_CONF = os.path.join(PACKAGING, "org.thistlecove.Tunnel1.conf")
SERVICE_FILE = os.path.join(PACKAGING, "org.thistlecove.Tunnel1.service")
POLKIT_POLICY = os.path.join(PACKAGING, "org.thistlecove.tunnel.policy")
POLKIT_STANDIN = os.path.join(HERE, "polkit_standin.py")
SYSTEMD_STANDIN = os.path.join(HERE, "systemd_standin.py")
# Debian's python, which has python3-dbus and python3-gi.
SYSTEM_PYTHON = "/usr/bin/python3"
TUNNEL_NAME = "org.thistlecove.Tunnel1"
PROGRAM = "thistlecove-tunnel"
# Every process the bus starts inherits this; shutdown finds them by it.
MARK = "THISTLECOVE_TEST_SYSTEM_BUS"
START_SECONDS = 15
# Callers for tests: dbus-daemon turns away a uid without a passwd entry (it
# looks up its groups), so tests call as the two accounts setup.sh makes.
TEST_ACCOUNTS = ("thistlecove-test-a", "thistlecove-test-b")

CONFIG = os.path.join(HERE, "system_bus.conf.in")


class BusError(Exception):
    pass


def ordinary_uids():
    """The test accounts' uids; BusError when setup.sh has not made them."""
    try:
        return tuple(pwd.getpwnam(name).pw_uid for name in TEST_ACCOUNTS)
    except KeyError:
        raise BusError(f"no accounts {TEST_ACCOUNTS}: run scripts/setup.sh") from None


def accounts_or_skip():
    """The test accounts' uids for a test program; exits 77 (skipped) where
    the bus's tests cannot run: not root, a program missing, no accounts."""
    if os.geteuid() != 0 or not all(shutil.which(p) for p in ("dbus-daemon", "gdbus", "setpriv")):
        print("needs root, dbus-daemon, gdbus and setpriv", file=sys.stderr)
        sys.exit(77)
    try:
        return ordinary_uids()
    except BusError as e:
        print(e, file=sys.stderr)
        sys.exit(77)


def account_gid(uid):
    """The account's own group (its passwd entry's), else the uid's number."""
    try:
        return pwd.getpwuid(uid).pw_gid
    except KeyError:
        return uid


def user_argv(uid, argv):
    """argv run as `uid` (its own group, no others); no passwd entry needed."""
    return ["setpriv", f"--reuid={uid}", f"--regid={account_gid(uid)}", "--clear-groups",
            "--"] + list(argv)


def as_user(uid, argv, env, cwd="/", timeout=60):
    """Runs argv as `uid` with exactly `env`; returns the CompletedProcess (text)."""
    try:
        pwd.getpwuid(uid)
    except KeyError:
        raise BusError(f"uid {uid} has no passwd entry: the bus would refuse it") from None
    return subprocess.run(user_argv(uid, argv), env=env, cwd=cwd, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for(check, what, seconds=START_SECONDS):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise BusError(f"timed out waiting for {what}")
        time.sleep(0.02)


def _write_atomic(path, text):
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class SystemBus:
    def __init__(self, tmpdir, bin_dir, service_env, rules=None, policies=(POLKIT_POLICY,),
                 systemd=True):
        self.dir = os.path.join(os.path.abspath(tmpdir), "system-bus")
        self.bin_dir = os.path.abspath(bin_dir) if bin_dir else None
        self.service_env = dict(service_env)
        self.policies = [os.path.abspath(p) for p in policies]
        self.socket = os.path.join(self.dir, "system_bus_socket")
        self.services = os.path.join(self.dir, "services")
        self.rules_file = os.path.join(self.dir, "polkit-rules.json")
        self.polkit_log = os.path.join(self.dir, "polkit-calls.jsonl")
        self.daemon_log = os.path.join(self.dir, "dbus-daemon.log")
        self.systemd_state = self.service_env.get("THISTLECOVE_SYSTEMCTL_STATE") or os.path.join(
            self.dir, "systemd-state")
        self.address = None
        self.daemon = self.polkit = self.systemd = None
        self._with_systemd = systemd
        self._rules = rules or {}

    # Set-up and tear-down.

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self):
        os.makedirs(self.services)
        # The window runs as another uid: it must reach the socket.
        for d in (os.path.dirname(self.dir), self.dir):
            os.chmod(d, 0o755)
        config = os.path.join(self.dir, "system.conf")
        with open(CONFIG) as f:
            template = f.read()
        with open(config, "w") as f:
            f.write(template.format(socket=self.socket, services=self.services,
                                    owner_policy="", tunnel_conf=POLICY_CONF))
        self._install_service()
        self.set_rules(self._rules)
        env = dict(self.service_env, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={self.socket}")
        env[MARK] = self.socket
        env.setdefault("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        read_end, write_end = os.pipe()
        with open(self.daemon_log, "w") as log:
            self.daemon = subprocess.Popen(
                ["dbus-daemon", f"--config-file={config}", "--nofork",
                 f"--print-address={write_end}"],
                env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                pass_fds=(write_end,), start_new_session=True)
        os.close(write_end)
        try:
            self.address = self._read_address(read_end)
        finally:
            os.close(read_end)
        self._start_polkit(env)
        if self._with_systemd:
            self._start_systemd(env)

    def _read_address(self, fd):
        deadline = time.monotonic() + START_SECONDS
        text = b""
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise BusError(f"dbus-daemon gave no address: {self._log(self.daemon_log)}")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise BusError(f"dbus-daemon ended: {self._log(self.daemon_log)}")
            text += chunk
        return text.decode().strip()

    def _start_polkit(self, env):
        ready = os.path.join(self.dir, "polkit-ready")
        argv = [SYSTEM_PYTHON, POLKIT_STANDIN, "--address", self.address, "--rules",
                self.rules_file, "--log", self.polkit_log, "--ready", ready]
        for p in self.policies:
            argv += ["--policy", p]
        with open(os.path.join(self.dir, "polkit-standin.log"), "w") as log:
            self.polkit = subprocess.Popen(argv, env=env, cwd="/", stdin=subprocess.DEVNULL,
                                           stdout=log, stderr=log, start_new_session=True)

        def up():
            if self.polkit.poll() is not None:
                raise BusError("the polkit stand-in ended: "
                               + self._log(os.path.join(self.dir, "polkit-standin.log")))
            return os.path.exists(ready)
        wait_for(up, "the polkit stand-in to own its name")

    def _start_systemd(self, env):
        ready = os.path.join(self.dir, "systemd-ready")
        log_path = os.path.join(self.dir, "systemd-standin.log")
        env = dict(env, THISTLECOVE_SYSTEMCTL_STATE=self.systemd_state)
        with open(log_path, "w") as log:
            self.systemd = subprocess.Popen(
                [SYSTEM_PYTHON, SYSTEMD_STANDIN, "--address", self.address, "--ready", ready],
                env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True)

        def up():
            if self.systemd.poll() is not None:
                raise BusError("the systemd stand-in ended: " + self._log(log_path))
            return os.path.exists(ready)
        wait_for(up, "the systemd stand-in to own its name")

    def _install_service(self):
        with open(SERVICE_FILE) as f:
            lines = f.read().splitlines()
        program = os.path.join(self.bin_dir or "/nonexistent", PROGRAM)
        lines = [f"Exec={program}" if line.startswith("Exec=") else line for line in lines]
        _write_atomic(os.path.join(self.services, TUNNEL_NAME + ".service"),
                      "\n".join(lines) + "\n")

    def close(self):
        for p in (self.systemd, self.polkit, self.daemon):
            if p is not None and p.poll() is None:
                p.terminate()
        for p in (self.systemd, self.polkit, self.daemon):
            if p is not None:
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.address:
            self._end_marked(signal.SIGTERM, 10)
            self._end_marked(signal.SIGKILL, 5)

    def _marked(self):
        mark = f"{MARK}={self.socket}".encode() + b"\0"
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mark in f.read() + b"\0":
                        found.append(int(pid))
            except OSError:
                pass
        return found

    def _end_marked(self, sig, seconds):
        for pid in self._marked():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        try:
            wait_for(lambda: not self._marked(), "the bus's processes to end", seconds)
        except BusError:
            if sig == signal.SIGKILL:
                raise

    @staticmethod
    def _log(path):
        try:
            with open(path) as f:
                return f.read()[-3000:]
        except OSError:
            return "(no log)"

    # What tests use.

    def user_env(self, **more):
        """A plain environment for a caller of the bus."""
        return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/nonexistent",
                "DBUS_SYSTEM_BUS_ADDRESS": self.address, **more}

    def gdbus_call(self, uid, dest, path, method, args=(), timeout=25, env=None, cwd="/"):
        """`gdbus call --system` as `uid` (None: root); CompletedProcess (text)."""
        argv = ["gdbus", "call", "--system", "--dest", dest, "--object-path", path,
                "--method", method, "--timeout", str(timeout), *args]
        env = env if env is not None else self.user_env()
        if uid is None:
            return subprocess.run(argv, env=env, cwd=cwd, timeout=timeout + 10, text=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return as_user(uid, argv, env, cwd=cwd, timeout=timeout + 10)

    def bus_call(self, method, *args):
        """A call to the bus itself, as root; its reply text (raises on error)."""
        r = self.gdbus_call(None, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus." + method, args)
        if r.returncode != 0:
            raise BusError(f"{method}{args}: {r.stderr.strip()}")
        return r.stdout.strip()

    def has_owner(self, name):
        return self.bus_call("NameHasOwner", name) == "(true,)"

    def set_rules(self, rules):
        """What polkit answers; re-read at each call (see polkit_standin.py)."""
        self._rules = rules
        _write_atomic(self.rules_file, json.dumps(rules, indent=1))

    def polkit_calls(self):
        try:
            with open(self.polkit_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def _systemd_record(self, name):
        try:
            with open(os.path.join(self.systemd_state, name)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def systemd_calls(self):
        """The systemd stand-in's calls that change something, as it got them."""
        return self._systemd_record("calls.log")

    def systemd_reads(self):
        """The systemd stand-in's reads: LoadUnit, GetUnit, Get, GetAll, Subscribe."""
        return self._systemd_record("reads.log")

    def service_pid(self):
        """The running tunnel service's pid, or None."""
        if not self.has_owner(TUNNEL_NAME):
            return None
        reply = self.bus_call("GetConnectionUnixProcessID", TUNNEL_NAME)
        return int(reply.strip("(),").split()[-1])

    def stop_service(self):
        """Kills a running tunnel service and returns once its name is free."""
        pid = self.service_pid()
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
            wait_for(lambda: not self.has_owner(TUNNEL_NAME), "the service's name to go")

    def remove_service(self):
        """The service is no longer installed: no activation file."""
        os.remove(os.path.join(self.services, TUNNEL_NAME + ".service"))
        # dbus-daemon notices at the next activation attempt; the reload makes
        # ListActivatableNames agree at once.
        self.bus_call("ReloadConfig")

    def activatable(self):
        return TUNNEL_NAME in self.bus_call("ListActivatableNames")
