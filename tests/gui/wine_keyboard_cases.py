"""Windows GUI cases under Wine, mixed into test_windows_wine's
WineKeyboardTest (a prefix of its own): the keyboard and the clipboard as
on Linux (keyboard_checks.py), and one window per session: a later start
brings the running window back from the taskbar and exits, and a client
that was killed leaves nothing that stops the next start, nor does an
event of that name made by a process that is not elevated.
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import keyboard_checks as kc  # noqa: E402
import wine_fixture as wf  # noqa: E402
from wine_fixture import CLIENT_KEY, LOGIN_ID  # noqa: E402

EVENT = "Local\\Thistlecove VPN Client show"
SQUAT_STOP = "C:\\squatter-stop"
UNTRUSTED = ("Another start of the client cannot find this one: the window's event was made by"
             " a process that is not elevated")


class KeyboardCases:
    def start_again(self):
        """The built client started once more in the prefix, until it exits."""
        return subprocess.run(["wine", os.path.join(wf.PATHS["bin"], "thistlecove.exe")],
                              env=self.wine.env, cwd=self.tmp_case, capture_output=True,
                              timeout=120)

    def test_keys_connect_and_the_log_copies(self):
        client = self.start("keyboard")
        kc.check_keys_connect(self, client, LOGIN_ID, timeout=60)
        self.wait_service(True)
        kc.check_log_copies(self, client, (LOGIN_ID, CLIENT_KEY, CLIENT_KEY.replace("\\/", "/")))

    def test_a_second_start_shows_the_minimised_window(self):
        client = self.start("first", saved_id=LOGIN_ID.encode())
        gd.set_minimised(client.window, True)
        client.wait_until(lambda: client.rests_knowing(False), "the window minimised")
        calls = self.wireguard_calls()
        self.assertEqual(self.start_again().returncode, 0)
        # Restored (Wine shows it again) and raised, as its report says.
        client.wait_until(lambda: client.rests_knowing(True), "the window shown again", timeout=60)
        shows = client.wait_shows(lambda s: s["raised"] == 1 and s["focused"],
                                  "the window raised with the focus")
        self.assertEqual(shows["control"]["colour"], "red", shows)
        self.assertEqual(self.wireguard_calls(), calls)

        # Killed, the client leaves nothing that stops the next start.
        status, _ = self.wine.run("wine", "taskkill", "/f", "/im", "thistlecove.exe")
        self.assertEqual(status, 0, self.wine.last_stderr())
        client.process.wait(timeout=60)
        self.tmp_case = tempfile.mkdtemp(prefix="case-", dir=self.tmp)
        again = self.start("after-kill", saved_id=LOGIN_ID.encode())
        self.assertEqual(again.shows()["raised"], 0)
        self.assertEqual(self.start_again().returncode, 0)
        again.wait_shows(lambda s: s["raised"] == 1, "the new window raised")

    def test_an_event_made_by_another_process_stops_no_start(self):
        stop = self.wine.unix_path(SQUAT_STOP)
        if os.path.exists(stop):
            os.remove(stop)
        out = os.path.join(self.tmp_case, "squatter.out")
        with open(out, "wb") as f:
            squatter = subprocess.Popen(
                ["wine", os.path.join(wf.PATHS["bin"], "standins", "event_squatter.exe"), EVENT,
                 SQUAT_STOP], env=self.wine.env, stdout=f, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: squatter.poll() is None and squatter.kill())
        deadline = time.monotonic() + 60
        while not open(out, "rb").read().startswith(b"holding"):
            if squatter.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"no event made: {open(out, 'rb').read()!r}")
            time.sleep(0.05)
        # The client runs, and says why a later start will not find it.
        client = self.start("squatted")
        client.wait_log(UNTRUSTED)
        open(stop, "w").close()
        self.assertEqual(squatter.wait(timeout=60), 0)
