"""polkit_test.py's cases, run inside its container as root: the dev build's
window as an ordinary account in real logind sessions, against the
installed package's tunnel service, decided by the real polkitd.

    polkit_cases.py BIN_DIR CERTS_DIR ARTIFACT_DIR CLASS

CLASS: Polkit (who may change the tunnel) or StartNeverEnds (the tunnel's
start job that runs for ever, in a container of its own: the endpoint's
name never resolves there).
"""

import os
import pwd
import re
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session_window as sw  # noqa: E402
from session_window import gd  # noqa: E402

BIN_DIR = CERTS = ARTIFACTS = None
LOGIN_ID = "TCV7Q2MXW9ZK4HPA"
FIRST, SECOND = "thistlecove-test-a", "thistlecove-test-b"
STATISTICS = "org.thistlecove.tunnel.statistics"
README = os.path.join(sw.REPO, "README.md")
NOT_ALLOWED = "Not allowed to change the VPN tunnel."
NOT_STARTED = "The tunnel service did not start."
REFUSED_LOG = "Not allowed to change the VPN tunnel: polkit did not allow it."
# Keys in WireGuard's format; the private one carries a JSON-escaped slash.
SERVER_KEY = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0="
CLIENT_KEY = "aIaO3k\\/Pz8mQ1vTn6Yr0bLc5Hd2Wf9Ej7gKs4Ux2Vkg="


def reply(server):
    """The service's reply for a tunnel whose endpoint is `server`."""
    body = ('{"success":true,"serverPublicKey":"%s","privateKey":"%s",'
            '"clientIp":"10.7.0.2","serverIp":"%s"}' % (SERVER_KEY, CLIENT_KEY, server))
    return {"routes": {"/motd.txt": {"body": "Carrots are ready.\n"},
                       "/get_server.php": {"body": body}}}


# No peer is needed: wg-quick brings the interface up through wireguard-go
# without a handshake.
NO_PEER = reply("192.0.2.1")


def readme_rule(names):
    """The README's rules.d example that names `names`, as a person would
    copy it (its indented block, the indent taken off)."""
    with open(README) as f:
        blocks = re.findall(r"^    polkit\.addRule\(.*?^    \}\);$", f.read(), re.M | re.S)
    found = [b for b in blocks if all(n in b for n in names)]
    if len(found) != 1:
        raise AssertionError(f"README has {len(found)} polkit rules naming {names}")
    return "\n".join(line[4:] for line in found[0].splitlines()) + "\n"


# The README's rules: the group may change the tunnel and read its
# statistics from any session; everyone needs an administrator.
GROUP_RULE = readme_rule(('"netdev"', "tunnel.change", "tunnel.statistics"))
ADMIN_RULE = readme_rule(("AUTH_ADMIN", "tunnel.change"))


def file_state(path):
    """What would show a write: None when absent."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    return info.st_ino, info.st_mtime_ns, info.st_size


def colour_is(colour):
    return lambda shows: shows["control"]["colour"] == colour


class DeskCase(unittest.TestCase):
    """One display, stand-in and polkitd watch for the class; every case
    starts with no tunnel, no file and no rule of its own."""

    @classmethod
    def setUpClass(cls):
        cls.desk = sw.Desk(os.path.join(ARTIFACTS, cls.__name__), BIN_DIR, CERTS)
        cls.desk.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.desk.__exit__(None, None, None)

    def setUp(self):
        self.desk.reset_tunnel()
        self.desk.standin.set_scenario(NO_PEER)
        self.mark = self.desk.polkit.mark()
        self.service_log = sw.Journal(sw.SERVICE_UNIT)

    def open(self, name, account=FIRST, session="seat", login_id=LOGIN_ID):
        window = self.desk.open(name, account, session, login_id=login_id)
        self.addCleanup(self.close, window)
        return window

    def close(self, window):
        if window in self.desk.windows:
            self.assertEqual(self.desk.close(window), 0, f"{window.name} ended badly: see "
                             f"{window.stderr_path}")

    def asked(self):
        return self.desk.polkit.calls(self.mark)

    def check_asked_for(self, window, account, answers, action=sw.ACTION):
        """polkitd was asked about `action` for the window's own bus name,
        which it found to be the window's process and account, with a
        prompt allowed for a change alone, and gave `answers`
        ([authorized, challenge] each; a change once each)."""
        calls = self.asked()
        self.assertEqual([c["answer"] for c in calls if c["action"] == action], answers, calls)
        pid = window.main_pid()
        for call in calls:
            self.assertEqual((call["subject_kind"], call["flags"]),
                             ("system-bus-name", 1 if call["action"] == sw.ACTION else 0), call)
            self.assertEqual((call["pid"], call["uid"]), (pid, pwd.getpwnam(account).pw_uid), call)
        self.assertEqual(len({c["subject_name"] for c in calls}), 1, calls)

    def check_statistics_read(self, window, account):
        """The connected window shows the peer's figures (no answer from
        the server here), which polkitd let it read: once, or again
        after the service's 10 s."""
        window.wait_shows(lambda shows: gd.detail_text(shows).startswith(
            ("Waiting for the server...", "No answer from the server")), "the statistics shown")
        answers = [c["answer"] for c in self.asked() if c["action"] == STATISTICS]
        self.assertIn(len(answers), (1, 2), answers)
        self.check_asked_for(window, account, [[True, False]] * len(answers), STATISTICS)

    def check_no_tunnel(self, label):
        """No unit active, enabled, failed or with a job; no interface. A
        unit left failed would have the system say it is degraded."""
        unit = self.desk.unit()
        self.assertEqual(unit["ActiveState"], "inactive", f"{label}: {unit}")
        self.assertEqual(sw.sh("systemctl", "is-system-running", check=False), "running",
                         f"{label}: " + sw.sh("systemctl", "--failed", "--no-legend", check=False))
        self.assertNotEqual(unit["UnitFileState"], "enabled", f"{label}: {unit}")
        self.assertEqual(unit["Job"], "", f"{label}: {unit}")
        self.assertEqual(self.desk.jobs(), "", f"{label}: jobs queued")
        self.assertFalse(self.desk.interface_exists(), f"{label}: the interface stays")
        self.assertEqual(sw.sh("pgrep", "-x", "wireguard-go", check=False), "",
                         f"{label}: wireguard-go still runs")


class Polkit(DeskCase):
    def check_connected(self, window):
        window.wait_log("VPN connected.", timeout=40)
        window.wait_shows(colour_is("green"), "the control green")
        self.assertEqual(self.desk.unit(), {"ActiveState": "active", "UnitFileState": "enabled",
                                            "Job": ""})
        self.assertTrue(self.desk.interface_exists(), "no interface Thistlecove")
        # The service wrote the file, as root, for root alone.
        info = os.lstat(sw.CONFIG)
        self.assertTrue(stat.S_ISREG(info.st_mode))
        self.assertEqual((info.st_uid, info.st_mode & 0o777), (0, 0o600))
        with open(sw.CONFIG) as f:
            self.assertIn("Endpoint = 192.0.2.1:51820\n", f.read())

    def check_disconnected(self, window):
        window.click_on("control", wait=2.0)
        window.wait_log("VPN disconnected.", timeout=40)
        window.wait_shows(colour_is("red"), "the control red")
        self.check_no_tunnel("after the disconnection")
        self.assertEqual(self.desk.unit()["ActiveState"], "inactive")

    def check_refused(self, window, label):
        """A click that polkitd refuses: said on the panel, nothing changed."""
        before = file_state(sw.CONFIG)
        unit_log = sw.Journal(sw.UNIT)
        window.click_on("control", wait=2.0)
        window.wait_log("Failed to connect VPN.", timeout=40)
        self.assertIn(REFUSED_LOG, window.debug_log())
        gd.check_failure_line(self, window, label, NOT_ALLOWED)
        window.wait_shows(colour_is("red"), "the control red")
        self.assertEqual(self.desk.unit(), {"ActiveState": "inactive",
                                            "UnitFileState": "disabled", "Job": ""}, label)
        self.assertEqual(file_state(sw.CONFIG), before, f"{label}: a refused change wrote the file")
        self.assertEqual(unit_log.lines(), [], f"{label}: systemd acted on the unit")

    def test_the_active_seat_session_connects_and_disconnects_without_a_rule(self):
        window = self.open("seat", login_id=None)
        # Typed as a person would; saved in the account's own home.
        window.click_on("login", wait=0.5)
        window.type_text(LOGIN_ID)
        saved = os.path.join(self.desk.home(FIRST), ".thistlecove_loginid")
        window.wait_until(lambda: os.path.exists(saved), "the login ID saved")
        self.assertEqual(os.stat(saved).st_uid, pwd.getpwnam(FIRST).pw_uid)
        window.click_on("control", wait=2.0)
        self.check_connected(window)
        self.check_statistics_read(window, FIRST)
        self.check_disconnected(window)
        self.check_asked_for(window, FIRST, [[True, False], [True, False]])
        self.assertFalse([line for line in self.service_log.lines() if "Refused" in line])

    def test_no_seat_and_no_session_are_refused(self):
        for session in ("no-seat", None):
            with self.subTest(session=session):
                self.mark = self.desk.polkit.mark()
                window = self.open(f"refused-{session or 'none'}", session=session)
                self.check_refused(window, f"refused-{session}")
                # Without an agent polkitd answers the administrator's
                # challenge with a refusal at once.
                self.check_asked_for(window, FIRST, [[False, True]])
                self.close(window)
        refusals = [line for line in self.service_log.lines()
                    if line.startswith("Refused a change for :")]
        self.assertEqual(len(refusals), 2, self.service_log.lines())

    def test_the_readme_group_rule_lets_a_seatless_session_connect(self):
        sh = sw.sh
        # Debian makes netdev only with some packages (none of this
        # machine's): the administrator makes it, as the README's
        # thistlecove group.
        if sh("getent", "group", "netdev", check=False) == "":
            sh("groupadd", "--system", "netdev")
        sh("gpasswd", "-a", SECOND, "netdev")
        self.addCleanup(sh, "gpasswd", "-d", SECOND, "netdev")
        self.desk.polkit_rule("50-thistlecove.rules", GROUP_RULE)
        self.addCleanup(self.desk.polkit_rule, "50-thistlecove.rules", None)
        window = self.open("group", account=SECOND, session="no-seat")
        window.click_on("control", wait=2.0)
        self.check_connected(window)
        # Without a seat the statistics are the group's through the rule.
        self.check_statistics_read(window, SECOND)
        self.check_disconnected(window)
        self.check_asked_for(window, SECOND, [[True, False], [True, False]])
        self.close(window)
        # The rule names the group, not the session: another account's
        # seatless session is still refused.
        self.mark = self.desk.polkit.mark()
        other = self.open("group-other", account=FIRST, session="no-seat")
        self.check_refused(other, "not in the group")
        self.check_asked_for(other, FIRST, [[False, True]])

    def test_the_readme_admin_rule_refuses_the_active_session_without_an_agent(self):
        self.desk.polkit_rule("50-thistlecove.rules", ADMIN_RULE)
        self.addCleanup(self.desk.polkit_rule, "50-thistlecove.rules", None)
        window = self.open("admin", session="seat")
        self.check_refused(window, "admin-rule")
        self.check_asked_for(window, FIRST, [[False, True]])


class StartNeverEnds(DeskCase):
    """The endpoint's name never resolves (resolv.conf names 127.0.0.53,
    where nothing answers): Debian's wg-quick@ retries it for ever, its
    start job never ends."""

    ENDPOINT = "tunnel.thistlecove.example"

    def setUp(self):
        super().setUp()
        self.desk.standin.set_scenario(reply(self.ENDPOINT))
        self.unit_log = sw.Journal(sw.UNIT)

    def begin(self, name):
        window = self.open(name)
        window.click_on("control", wait=0.5)
        window.wait_log("Waiting for the tunnel service to start...", timeout=40)
        # The start job runs and keeps trying the name.
        unit = sw.wait_until(lambda: (lambda u: u if u["Job"] else None)(self.desk.unit()),
                             "the start job", timeout=10)
        self.assertEqual(unit["ActiveState"], "activating", unit)
        sw.wait_until(lambda: any("Trying again" in line for line in self.unit_log.lines()),
                      "wg retrying the endpoint's name", timeout=10)
        shows = window.wait_drawn(lambda s: s["status"]["text"] == "Connecting...", "connecting")
        self.assertTrue(shows["force"]["enabled"], shows)
        return window

    def test_the_wait_gives_the_start_up_and_removes_it(self):
        window = self.begin("wait-decides")
        # The service's own wait (15 s) decides; nothing is left behind.
        window.wait_log("Failed to connect VPN.", timeout=60)
        log = window.debug_log()
        self.assertIn("Tunnel service did not start.", log)
        self.assertIn("Removed the tunnel service that did not start.", log)
        self.assertNotIn("VPN connected.", log)
        gd.check_failure_line(self, window, "not-started", NOT_STARTED)
        window.wait_shows(colour_is("red"), "the control red")
        self.check_no_tunnel("after the wait")
        # "Force Disconnect" then finds nothing to end, and says so as done.
        window.click_on("force", wait=1.0)
        window.wait_log("VPN disconnected.", timeout=40)
        gd.check_failure_line(self, window, "forced-after", None)
        self.check_no_tunnel("after Force Disconnect")
        self.check_asked_for(window, FIRST, [[True, False], [True, False]])

    def test_force_disconnect_ends_the_start(self):
        window = self.begin("forced")
        window.click_on("force", wait=0.5)
        window.wait_log("Failed to connect VPN.", timeout=40)
        log = window.debug_log()
        self.assertIn("Connection attempt stopped.", log)
        self.assertIn("Removed the tunnel service that did not start.", log)
        self.assertNotIn("Tunnel service did not start.", log)
        shows = window.wait_drawn(lambda s: s["status"]["text"] != "Disconnecting...",
                                  "the attempt's end")
        self.assertEqual(shows["control"]["colour"], "red", shows)
        gd.check_failure_line(self, window, "forced", None)
        self.check_no_tunnel("after Force Disconnect")
        self.check_asked_for(window, FIRST, [[True, False], [True, False]])


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    BIN_DIR, CERTS, ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:4])
    gd.run_tests(globals()[sys.argv[4]])
