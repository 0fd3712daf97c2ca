"""Windows GUI cases under Wine, mixed into test_windows_wine's
WineKeyboardTest (a prefix of its own): the keyboard and the clipboard as
on Linux (keyboard_checks.py), and one window per session: a later start
brings the running window back from the taskbar and exits, and a client
that was killed leaves nothing that stops the next start.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import keyboard_checks as kc  # noqa: E402
import wine_fixture as wf  # noqa: E402
from wine_fixture import CLIENT_KEY, LOGIN_ID  # noqa: E402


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
