"""The Linux client from the keyboard, its log on the clipboard, and one
window per user: a later start shows the running window and goes; a client
that was killed leaves nothing that stops the next; the window's socket
hears only its own account, and only the one ask; without a runtime
directory, another account cannot switch the check off.

Run by CTest under tests/gui/xvfb.sh (which gives the display a runtime
directory of its own):
    test_linux_keyboard.py BIN_DIR ARTIFACTS_DIR CERTS_DIR CONFIG_DIR
"""

import os
import shutil
import stat
import subprocess
import tempfile
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import guidriver as gd  # noqa: E402
import input_checks as ic  # noqa: E402
import keyboard_checks as kc  # noqa: E402
import service_fixture as sf  # noqa: E402
import system_bus  # noqa: E402
from service_fixture import CLIENT_KEY, LOGIN_ID  # noqa: E402

SOCKET = "thistlecove.sock"
STRANGER = "Ignored a request to the window from another account (uid %d)."
UNKNOWN = "Ignored a request to the window it does not understand."


def ask(path, message, uid=None):
    """Connects to the window's socket (as `uid`, when given), sends
    `message` and returns what comes back before the window closes the
    connection ("" for nothing)."""
    code = ("import socket, sys\n"
            "s = socket.socket(socket.AF_UNIX)\n"
            "s.connect(sys.argv[1])\n"
            "s.settimeout(20)\n"
            "try:\n"
            "    s.sendall(sys.argv[2].encode())\n"
            "    sys.stdout.write(s.recv(64).decode())\n"
            # Closed with the ask unread: a stranger's connection can be
            # closed before its ask is even written.
            "except (BrokenPipeError, ConnectionResetError):\n"
            "    pass\n")
    account = gd.as_account(uid) if uid is not None else {}
    # The system's Python: another account may not reach the test's own.
    done = subprocess.run(["/usr/bin/python3", "-c", code, path, message], capture_output=True,
                          text=True, timeout=60, cwd="/", **account)
    if done.returncode != 0:
        raise AssertionError(f"cannot ask the window: {done.stderr}")
    return done.stdout


class PrivateTmp:
    """A /tmp of the test's own (its `dir`), in a mount namespace of its
    own, holding the test's directory and the X server's sockets as they are
    outside: the machine's /tmp is everyone's, and a name made there would
    reach every client started meanwhile. `command(uid, cwd, program)` is the
    command line that runs `program` there as `uid` in `cwd`."""

    # What is kept is bound into the new /tmp first, which then covers the
    # real one with them.
    SCRIPT = ('mkdir "$1/.X11-unix" && mount --bind /tmp/.X11-unix "$1/.X11-unix" && '
              '{ [ -z "$2" ] || { mkdir "$1/$2" && mount --bind "/tmp/$2" "$1/$2"; }; } && '
              'mount --rbind "$1" /tmp && echo ready && exec sleep infinity')

    def __init__(self, test):
        self.dir = os.path.join(test.tmp, "private-tmp")
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o1777)
        # The test's directory, when it is one of the real /tmp's.
        inside = os.path.relpath(test.tmp, "/tmp")
        inside = "" if inside.startswith("..") else inside
        test.assertNotIn("/", inside)
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", self.SCRIPT, "sh",
             self.dir, inside],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        test.addCleanup(self.close)
        if self.holder.stdout.readline() != "ready\n":
            self.holder.wait()
            raise AssertionError(f"no mount namespace: {self.holder.stderr.read()}")

    def command(self, uid, cwd, program):
        return ["nsenter", f"--mount=/proc/{self.holder.pid}/ns/mnt", f"--wd={cwd}", "--",
                "setpriv", f"--reuid={uid}", f"--regid={system_bus.account_gid(uid)}",
                "--clear-groups", "--", program]

    def close(self):
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()
        self.holder.stderr.close()


class KeyboardTest(sf.ServiceFixture):
    def start_again(self):
        """The client started again as the last start() did (the same
        account and runtime directory), until it exits."""
        return subprocess.run([self.program], cwd=self.run_dir, env=self.env,
                              capture_output=True, text=True, timeout=120,
                              **gd.as_account(self.uid))

    def test_keyboard_connects_and_the_log_copies(self):
        client = self.start("keyboard")
        kc.check_keys_connect(self, client, LOGIN_ID)
        # The log holds the masked ID; neither the ID nor the key is copied.
        kc.check_log_copies(self, client, (LOGIN_ID, CLIENT_KEY, CLIENT_KEY.replace("\\/", "/")))

    def test_a_second_start_shows_the_first_window(self):
        other = ic.OtherWindow()
        self.addCleanup(other.close)
        client = self.start("first", saved_id=LOGIN_ID.encode())
        other.take_focus()
        client.wait_shows(lambda s: not s["focused"], "the focus on another window")
        asked = (self.systemd_reads(), self.systemd_calls())
        second = self.start_again()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("already running", second.stderr)
        shows = client.wait_shows(lambda s: s["raised"] == 1 and s["focused"], "the window raised")
        self.assertEqual(gd.xdotool("getwindowfocus"), client.window)
        self.assertEqual(shows["control"]["colour"], "red", shows)
        windows = gd.run("xdotool", "search", "--name", "^" + gd.TITLE + "$").stdout.split()
        self.assertEqual(windows, [client.window])
        # The second start asked nothing of the tunnel, and the first,
        # shown again, had nothing to ask: systemd tells it of changes.
        self.assertEqual((self.systemd_reads(), self.systemd_calls()), asked)

        # Killed, the client leaves its lock and socket file behind, and
        # neither stops the next start, which the one after finds.
        client.process.kill()
        client.process.wait()
        self.assertTrue(os.path.exists(os.path.join(self.runtime, SOCKET)))
        self.tmp = tempfile.mkdtemp(prefix="thistlecove-gui-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        again = self.start("after-kill", saved_id=LOGIN_ID.encode())
        self.assertEqual(again.shows()["raised"], 0)
        self.assertEqual(self.start_again().returncode, 0)
        again.wait_shows(lambda s: s["raised"] == 1, "the new window raised")

    def test_the_socket_hears_only_its_account_and_the_one_ask(self):
        client = self.start("socket", saved_id=LOGIN_ID.encode())
        reads = self.systemd_reads()
        path = os.path.join(self.runtime, SOCKET)
        # Were the directory and the socket open to everyone, another
        # account's ask would still be turned away.
        for directory in (os.path.dirname(self.runtime), self.runtime):
            os.chmod(directory, 0o711)
            self.addCleanup(os.chmod, directory, 0o700)
        os.chmod(path, 0o666)
        # The other test account: the window's own is the first.
        self.assertEqual(ask(path, "show\n", uid=self.other_uid), "")
        client.wait_log(STRANGER % self.other_uid)
        self.assertEqual(ask(path, "connect\n", uid=self.uid), "")
        client.wait_log(UNKNOWN)
        shows = client.fresh_shows()
        self.assertEqual(shows["raised"], 0, shows)
        self.assertEqual(shows["control"]["colour"], "red", shows)
        # Neither ask reached the tunnel.
        self.assertEqual((self.systemd_reads(), self.systemd_calls()), (reads, []))
        # Its own account's ask is answered.
        self.assertEqual(ask(path, "show\n", uid=self.uid), "shown\n")
        client.wait_shows(lambda s: s["raised"] == 1, "the window raised")

    def test_without_a_runtime_directory_another_account_cannot_switch_it_off(self):
        # Where a start without XDG_RUNTIME_DIR once kept its lock and
        # socket, made first by the other account.
        tmp = PrivateTmp(self)
        planted = os.path.join(tmp.dir, f"thistlecove-{self.uid}")
        subprocess.run(["mkdir", "-m", "700", planted], check=True, cwd="/",
                       **gd.as_account(self.other_uid))
        client = self.start("no-runtime", saved_id=LOGIN_ID.encode(), runtime=None,
                            enter=lambda program: tmp.command(self.uid, self.run_dir, program))
        with open(os.path.join(client.log_dir, "no-runtime-again.stderr"), "w+") as err:
            second = subprocess.Popen(tmp.command(self.uid, self.run_dir, self.program),
                                      cwd=self.run_dir, env=self.env, stdout=subprocess.DEVNULL,
                                      stderr=err, stdin=subprocess.DEVNULL)

            windows = []

            def ended_or_shown():
                windows[:] = gd.run("xdotool", "search", "--name", "^" + gd.TITLE + "$",
                                    check=False).stdout.split()
                return second.poll() is not None or len(windows) > 1

            try:
                gd.wait_until(ended_or_shown, "the second start to end", timeout=60)
            finally:
                if second.poll() is None:
                    second.kill()
                second.wait()
            self.assertEqual(windows, [client.window], "the second start opened a window")
            err.seek(0)
            said = err.read()
        self.assertEqual(second.returncode, 0, said)
        self.assertIn("already running", said)
        client.wait_shows(lambda s: s["raised"] == 1, "the window raised")
        # The lock and socket are in the account's cache, which only it can
        # reach; the other account's directory was left alone.
        cache = os.path.join(self.home, ".cache", "thistlecove")
        info = os.lstat(cache)
        self.assertEqual((stat.S_ISDIR(info.st_mode), info.st_uid, stat.S_IMODE(info.st_mode)),
                         (True, self.uid, 0o700))
        self.assertTrue(stat.S_ISSOCK(os.lstat(os.path.join(cache, SOCKET)).st_mode))
        self.assertEqual(os.listdir(planted), [])


if __name__ == "__main__":
    sf.run(KeyboardTest)
