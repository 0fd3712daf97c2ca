"""The dev build's window as an ordinary account in a real logind session,
inside a container (container.py) where the .deb is installed: the tunnel
service, systemd, logind and polkitd are the real ones.

On the machine (the test program):

    with Container(path) as box:
        session_window.install(box, deb, openresolv_deb)
        status = session_window.run_inside(box, ["/usr/bin/python3", CASES, ...], log)

Inside, as root (the program run_inside starts):

    with session_window.Desk(artifacts, bin_dir, certs) as desk:
        desk.standin.set_scenario({...})                  # what the service replies
        window = desk.open("first", "thistlecove-test-a", session="seat")
        window.click_on("control")                        # a guidriver.Client
        desk.close(window)
        desk.unit()                                       # wg-quick@Thistlecove's state
        desk.polkit.calls()                               # what polkitd was asked, and said
        desk.polkit_rule("50-x.rules", TEXT)              # in force once polkitd reloaded

Desk starts Xvfb (its own display number), the HTTPS stand-in (a free port)
and polkitd, and watches polkitd on the system bus. A window runs through
systemd-run as the account: session "seat" is a PAM login session active on
seat0 (polkit's allow_active), "no-seat" one without a seat, None no session
at all (both allow_any). Its standard output and error are systemd-run's
(--pipe), so the probe's reports reach guidriver as they do outside.
"""

import os
import pwd
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "gui"))
sys.path.insert(0, os.path.join(REPO, "tests", "standins"))
import guidriver as gd  # noqa: E402
import standin_ctl  # noqa: E402

UNIT = "wg-quick@Thistlecove"
CONFIG = "/etc/wireguard/Thistlecove.conf"
RULES_DIR = "/etc/polkit-1/rules.d"
ACTION = "org.thistlecove.tunnel.change"
SERVICE_UNIT = "thistlecove-tunnel.service"
POLKIT = "org.freedesktop.PolicyKit1"
SCREEN = "1024x1100x24"


# ---- On the machine ---------------------------------------------------------

def install(box, deb, openresolv):
    """The package and openresolv, by apt, offline (the dependencies are the
    machine's own packages, seen through the overlay)."""
    done = box.run(["apt-get", "install", "-y", "-q", "-o", "Dir::Etc::SourceList=/dev/null",
                    "-o", "Dir::Etc::SourceParts=/dev/null", "--no-install-recommends",
                    deb, openresolv], timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"apt-get install exited {done.returncode}:\n"
                             f"{done.stdout[-3000:]}{done.stderr[-3000:]}")


def run_inside(box, command, log_path, timeout=240):
    """COMMAND inside as root, its output (both streams) into LOG_PATH;
    its exit status, or None when it outran `timeout`."""
    with open(log_path, "wb") as log:
        try:
            return box.run(command, capture_output=False, stdout=log, stderr=subprocess.STDOUT,
                           text=False, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return None


# ---- Inside the container, as root ----------------------------------------------

def sh(*command, check=True, timeout=60):
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError(f"{command} exited {done.returncode}: {done.stdout}{done.stderr}")
    return done.stdout.strip()


def wait_until(predicate, what, timeout=30, pause=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(pause)


class Journal:
    """A unit's journal from now on."""

    def __init__(self, unit):
        self.unit = unit
        out = sh("journalctl", "-u", unit, "-n", "0", "--show-cursor", "--no-pager", check=False)
        found = re.search(r"^-- cursor: (\S+)", out, re.M)
        self.cursor = found.group(1) if found else None

    def lines(self):
        args = ["journalctl", "-u", self.unit, "-o", "cat", "--no-pager"]
        if self.cursor:
            args.append("--after-cursor=" + self.cursor)
        return sh(*args, check=False).splitlines()


class PolkitWatch:
    """Every message to and from polkitd on the system bus, as a monitor
    (org.freedesktop.DBus.Monitoring) sees them: what it was asked, for
    which process and uid it found the subject to stand, and its answer."""

    def __init__(self):
        from gi.repository import Gio, GLib
        self._glib = GLib
        self._lock = threading.Lock()
        self._messages = []
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SYSTEM, None)
        self._bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self._bus.add_filter(self._seen)
        owner = self._call("GetNameOwner", "(s)", (POLKIT,))[0]
        self.owner = owner
        self._call("BecomeMonitor", "(asu)",
                   ([f"sender='{owner}'", f"destination='{owner}'"], 0),
                   interface="org.freedesktop.DBus.Monitoring")

    def _call(self, method, signature, args, interface="org.freedesktop.DBus"):
        reply = self._bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", interface,
                                    method, self._glib.Variant(signature, args), None, 0, 10000,
                                    None)
        return reply.unpack() if reply is not None else ()

    def _seen(self, bus, message, incoming, *_):
        # Only the monitor's copies are kept back: GDBus would answer a
        # copied method call itself, and a monitor may send nothing.
        if incoming and message.get_destination() != bus.get_unique_name():
            body = message.get_body()
            with self._lock:
                self._messages.append({
                    "type": message.get_message_type().value_nick, "sender": message.get_sender(),
                    "destination": message.get_destination(), "serial": message.get_serial(),
                    "reply_serial": message.get_reply_serial(), "member": message.get_member(),
                    "error": message.get_error_name(),
                    "body": body.unpack() if body is not None else ()})
            return None
        return message

    def mark(self):
        with self._lock:
            return len(self._messages)

    def calls(self, since=0):
        """Each CheckAuthorization since `since` (a mark()): caller, subject
        kind and name, action, flags, the pid and uid polkitd got for the
        subject's bus name, and its answer: [authorized, challenge] (and its
        details) or the error's name (None while unanswered)."""
        with self._lock:
            messages = self._messages[since:]
        replies = {(m["destination"], m["reply_serial"]): m for m in messages
                   if m["type"] in ("method-return", "error")}
        calls = []
        for m in messages:
            if m["type"] != "method-call" or m["member"] != "CheckAuthorization":
                continue
            (kind, fields), action, _details, flags, _cancel = m["body"]
            reply = replies.get((m["sender"], m["serial"]))
            answer = details = None
            if reply is not None and reply["type"] == "error":
                answer = reply["error"]
            elif reply is not None:
                authorized, challenge, details = reply["body"][0]
                answer = [bool(authorized), bool(challenge)]
            call = {"caller": m["sender"], "subject_kind": kind, "subject_name": fields.get("name"),
                    "action": action, "flags": flags, "answer": answer, "details": details,
                    "pid": None, "uid": None}
            # polkitd asks the bus who the subject's name is.
            for ask in messages:
                if (ask["type"] == "method-call" and ask["sender"] == self.owner
                        and ask["member"] in ("GetConnectionUnixUser",
                                              "GetConnectionUnixProcessID")
                        and ask["body"] == (call["subject_name"],)):
                    got = replies.get((self.owner, ask["serial"]))
                    if got and got["type"] == "method-return":
                        key = "uid" if ask["member"].endswith("User") else "pid"
                        call[key] = got["body"][0]
            calls.append(call)
        return calls

    def close(self):
        self._bus.close_sync(None)


class Window(gd.Client):
    """A client window run as a transient unit of its own."""

    unit = None

    def main_pid(self):
        return int(sh("systemctl", "show", "-p", "MainPID", "--value", self.unit, check=False)
                   or 0)


class Desk:
    """The display, the stand-in and polkitd's watch, for windows in
    sessions inside one container."""

    def __init__(self, artifacts, bin_dir, certs_dir, screen=SCREEN):
        self.artifacts = os.path.abspath(artifacts)
        self.bin_dir = bin_dir
        self.certs_dir = certs_dir
        self.screen = screen
        self.windows = []
        self.xvfb = None
        self.standin = None
        self.polkit = None

    def __enter__(self):
        os.makedirs(self.artifacts, exist_ok=True)
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self):
        read, write = os.pipe()
        self.xvfb_log = open(os.path.join(self.artifacts, "xvfb.log"), "wb")
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", self.screen, "-nolisten", "tcp",
             "-noreset"], pass_fds=(write,), stdout=self.xvfb_log, stderr=subprocess.STDOUT)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb named no display: see xvfb.log")
        self.display = ":" + number
        # guidriver's xdotool and import, run from here.
        os.environ["DISPLAY"] = self.display
        self.standin = standin_ctl.Standin(os.path.join(self.artifacts, "standin"), port=0,
                                           certs_dir=self.certs_dir)
        self.standin.__enter__()
        sh("systemctl", "start", "polkit.service")
        self.polkit = PolkitWatch()

    def __exit__(self, *exc):
        for window in list(self.windows):
            self.close(window)
        # The whole journal, for a failure's story: the container's goes with it.
        with open(os.path.join(self.artifacts, "journal.txt"), "wb") as f:
            subprocess.run(["journalctl", "-b", "--no-pager", "-o", "short-monotonic"],
                           stdout=f, stderr=subprocess.STDOUT)
        if self.polkit:
            self.polkit.close()
        if self.standin and self.standin.pid:
            self.standin.__exit__(None, None, None)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
            self.xvfb_log.close()

    # -- accounts and windows

    @staticmethod
    def home(account):
        """The account's home inside the container (the machine's account has
        none), made once, private to it."""
        path = "/home/" + account
        entry = pwd.getpwnam(account)
        if entry.pw_dir != path:
            sh("usermod", "-d", path, account)
        if not os.path.isdir(path):
            os.makedirs("/home", exist_ok=True)
            os.mkdir(path, 0o700)
            os.chown(path, entry.pw_uid, entry.pw_gid)
        return path

    def save_login_id(self, account, login_id):
        """The account's saved login ID (None: none saved), as the window
        would have saved it."""
        entry = pwd.getpwnam(account)
        path = os.path.join(self.home(account), ".thistlecove_loginid")
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        if login_id is None:
            return path
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(login_id.encode())
        os.chown(path, entry.pw_uid, entry.pw_gid)
        return path

    def command(self, unit, account, session, env=None):
        """systemd-run's arguments for the window as `account` in `session`."""
        args = ["systemd-run", "--pipe", "--wait", "--quiet", "--collect", "--unit=" + unit,
                "-p", "User=" + account, "-p", "WorkingDirectory=~", "-p", "Nice=10"]
        if session == "seat":
            args += ["-p", "PAMName=login", "-E", "XDG_SEAT=seat0", "-E", "XDG_SESSION_TYPE=x11",
                     "-E", "XDG_SESSION_CLASS=user"]
        elif session == "no-seat":
            args += ["-p", "PAMName=login", "-E", "XDG_SESSION_CLASS=user"]
        elif session is not None:
            raise ValueError(f"no such session kind {session!r}")
        for key, value in dict({"DISPLAY": self.display,
                                "THISTLECOVE_STANDIN_PORT": str(self.standin.port),
                                "ASAN_OPTIONS": "detect_leaks=0"}, **(env or {})).items():
            args += ["-E", f"{key}={value}"]
        # The manager expands $NAME in a command line.
        program = os.path.join(self.bin_dir, "thistlecove").replace("$", "$$")
        return args + ["--", program]

    def open(self, name, account, session="seat", login_id=None, env=None, wait_known=True):
        """The window as `account` in `session`, with `login_id` saved (None:
        none), once its first frame is drawn and (`wait_known`) the tunnel's
        state is known."""
        home = self.home(account)
        self.save_login_id(account, login_id)
        unit = "thistlecove-window-" + name
        window = Window(self.command(unit, account, session, env), home, dict(os.environ),
                        os.path.join(self.artifacts, name), name, reports_frames=True)
        window.unit = unit
        self.windows.append(window)
        window.wait_window()
        if wait_known:
            window.wait_shows(lambda shows: shows["status"]["text"] != "Checking the tunnel...",
                              "the tunnel's state known")
        return window

    def close(self, window):
        """Asks the window to close, and stops its unit if it still runs;
        the window's exit status (systemd-run's, which passes it on)."""
        if window in self.windows:
            self.windows.remove(window)
        try:
            return window.close()
        finally:
            subprocess.run(["systemctl", "stop", window.unit], capture_output=True)

    # -- the system's side

    @staticmethod
    def unit():
        """wg-quick@Thistlecove as systemd shows it: ActiveState,
        UnitFileState, Job (empty when none)."""
        out = sh("systemctl", "show", "-p", "ActiveState,UnitFileState,Job", UNIT)
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    @staticmethod
    def jobs():
        """The tunnel's jobs queued or running (the sessions' come and go)."""
        return sh("systemctl", "list-jobs", "--no-legend", "--plain", "wg-quick@*", check=False)

    @staticmethod
    def interface_exists():
        return subprocess.run(["ip", "link", "show", "Thistlecove"],
                              capture_output=True).returncode == 0

    @staticmethod
    def reset_tunnel():
        """No tunnel, no file, no failed state: as after the install."""
        subprocess.run(["systemctl", "disable", "--now", UNIT], capture_output=True)
        subprocess.run(["systemctl", "reset-failed", UNIT], capture_output=True)
        try:
            os.unlink(CONFIG)
        except FileNotFoundError:
            pass

    @staticmethod
    def polkit_rules_loaded(journal):
        """The rule count of each reload polkitd finished since `journal`'s start."""
        return [int(m.group(1)) for m in
                (re.search(r"Finished loading, compiling and executing (\d+) rules", line)
                 for line in journal.lines()) if m]

    def polkit_rule(self, name, text):
        """Puts rules file `name` in /etc/polkit-1/rules.d (None: removes it),
        and returns once polkitd has loaded the directory again. A file added
        or removed, not one replaced: the reload is told by its count."""
        path = os.path.join(RULES_DIR, name)
        journal = Journal("polkit.service")
        if text is None:
            os.unlink(path)
        else:
            # Made beside the directory and moved in: polkitd sees one
            # change, the whole file.
            staged = os.path.join(os.path.dirname(RULES_DIR), "." + name + ".new")
            try:
                os.unlink(staged)
            except FileNotFoundError:
                pass
            fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
            with os.fdopen(fd, "w") as f:
                f.write(text)
            os.rename(staged, path)
        # One change can make two reloads, and journald may bring a line of
        # an earlier change late: the reload looked for loads every file now.
        files = sum(len([n for n in os.listdir(d) if n.endswith(".rules")])
                    for d in (RULES_DIR, "/usr/share/polkit-1/rules.d") if os.path.isdir(d))
        wait_until(lambda: files in self.polkit_rules_loaded(journal),
                   f"polkitd to load {name} again ({files} rules files)", timeout=20)
