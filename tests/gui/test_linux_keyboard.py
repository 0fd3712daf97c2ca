"""The Linux client from the keyboard, its log on the clipboard, and one
window per user: a later start shows the running window and goes; a client
that was killed leaves nothing that stops the next; the window's socket
hears only its own account, and only the one ask.

Run by CTest under tests/gui/xvfb.sh (which gives the display a runtime
directory of its own):
    test_linux_keyboard.py BIN_DIR ARTIFACTS_DIR CERTS_DIR CONFIG_DIR
"""

import os
import shutil
import subprocess
import tempfile
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import guidriver as gd  # noqa: E402
import input_checks as ic  # noqa: E402
import keyboard_checks as kc  # noqa: E402
import service_fixture as sf  # noqa: E402
from service_fixture import CLIENT_KEY, LOGIN_ID, SHOW  # noqa: E402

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
        calls = len(self.systemctl_calls())
        second = self.start_again()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("already running", second.stderr)
        shows = client.wait_shows(lambda s: s["raised"] == 1 and s["focused"], "the window raised")
        self.assertEqual(gd.xdotool("getwindowfocus"), client.window)
        self.assertEqual(shows["control"]["colour"], "red", shows)
        windows = gd.run("xdotool", "search", "--name", "^" + gd.TITLE + "$").stdout.split()
        self.assertEqual(windows, [client.window])
        # The second start asked nothing of the tunnel (the first's watch asks).
        self.assertEqual(set(self.systemctl_calls()[calls:]) - {SHOW}, set())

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
        self.assertEqual(set(self.systemctl_calls()), {SHOW})
        # Its own account's ask is answered.
        self.assertEqual(ask(path, "show\n", uid=self.uid), "shown\n")
        client.wait_shows(lambda s: s["raised"] == 1, "the window raised")


if __name__ == "__main__":
    sf.run(KeyboardTest)
