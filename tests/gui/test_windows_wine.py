"""The Windows client under Wine against the local stand-in service and the
stand-in wireguard.exe: message of the day over Schannel, the saved login ID,
and connecting end to end through Wine's service manager. Every case starts
the client in a working directory holding what a hostile user would plant
there: programs named like the ones it runs, and a CA bundle of another CA.

Usage: xvfb-run -a -s "-screen 0 1280x1200x24" python3 test_windows_wine.py \\
           WINDOWS_BIN_DIR ARTIFACT_DIR CERTS_DIR

The screen is 1200 pixels high because Wine shrinks a 960-pixel window to fit
a smaller one. One Wine prefix serves every case, as making one takes a while.
"""

import os
import shutil
import signal
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
import guidriver as gd  # noqa: E402
import standin_ctl  # noqa: E402

WIN_BIN = ARTIFACTS = CERTS = None
MAKE_PREFIX = os.path.join(HERE, "..", "windows", "wine_prefix.sh")
LOGIN_ID = "TCV7Q2MXW9ZK4HPA"
SERVICE = "WireGuardTunnel$Thistlecove"
CONFIG = "C:\\vpn\\Thistlecove.conf"
WIREGUARD_LOG = "C:\\wireguard-standin.log"  # where the stand-in wireguard.exe logs its calls
WIREGUARD_EXE = "C:\\Program Files\\WireGuard\\wireguard.exe"  # where its installer puts it
WIREGUARD = '"' + WIREGUARD_EXE + '"'
NOT_INSTALLED = f"WireGuard for Windows is not installed: {WIREGUARD_EXE} not found."
PLANTED_LOG = "C:\\planted-ran.log"  # what the planted programs record their runs in
# planted_marker.exe copies stand for programs, .bat files for scripts.
PLANTED_PROGRAMS = ("wireguard.exe", "sc.exe", "find.exe", "net.exe", "cmd.exe")
PLANTED_SCRIPTS = ("sc.bat", "sc.cmd", "find.bat", "net.bat", "wireguard.bat")

# Keys in WireGuard's format; the private one carries a JSON-escaped slash.
SERVER_KEY = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0="
CLIENT_KEY = "aIaO3k\\/Pz8mQ1vTn6Yr0bLc5Hd2Wf9Ej7gKs4Ux2Vk="
SUCCESS = ('{"success":true,"serverPublicKey":"%s","privateKey":"%s",'
           '"clientIp":"10.7.0.2","serverIp":"192.0.2.1"}' % (SERVER_KEY, CLIENT_KEY))
MOTD = "Carrots are ready. 100% organic tunnels!\n"


class WineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run even when set-up fails half way.
        cls.tmp = tempfile.mkdtemp(prefix="thistlecove-wine-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.standin = standin_ctl.Standin(os.path.join(cls.tmp, "standin"), certs_dir=CERTS)
        cls.standin.__enter__()
        cls.addClassCleanup(cls.standin.__exit__, None, None, None)

        cls.wine = gd.WinePrefix(os.path.join(cls.tmp, "prefix"), os.path.join(ARTIFACTS, "wine"))
        cls.wine.env.pop("THISTLECOVE_WIREGUARD_LOG", None)  # the stand-in's default log, then
        cls.addClassCleanup(cls.wine.kill)
        status, _ = cls.wine.run("bash", MAKE_PREFIX, cls.wine.path, WIN_BIN, timeout=300)
        if status != 0:
            raise AssertionError(f"{MAKE_PREFIX} failed with {status}:\n{cls.wine.last_stderr()}")
        status, out = cls.wine.run("wine", "cmd", "/c", "echo %USERPROFILE%")
        if status != 0 or not out.strip():
            raise AssertionError(f"no USERPROFILE in the prefix:\n{cls.wine.last_stderr()}")
        cls.login_file = os.path.join(cls.wine.unix_path(out.strip()), ".thistlecove_loginid")
        cls.config_file = cls.wine.unix_path(CONFIG)
        cls.wireguard_log = cls.wine.unix_path(WIREGUARD_LOG)
        cls.planted_log = cls.wine.unix_path(PLANTED_LOG)
        cls.wireguard_exe = cls.wine.unix_path(WIREGUARD_EXE)

    def setUp(self):
        # Every case starts without a tunnel, configuration or saved ID.
        if self.service_state()[0] == 0:
            self.wine.run("wine", "sc", "stop", SERVICE)
            self.wine.run("wine", "sc", "delete", SERVICE)
            self.assertNotEqual(self.service_state()[0], 0, "cannot remove the tunnel service")
        for path in (self.config_file, self.login_file, self.wireguard_log, self.planted_log):
            if os.path.exists(path):
                os.remove(path)
        self.standin.clear_requests()
        self.tmp_case = tempfile.mkdtemp(prefix="case-", dir=self.tmp)
        self.addCleanup(shutil.rmtree, self.tmp_case, ignore_errors=True)

    def plant(self, run_dir):
        """What a user who may write the working directory leaves there: the
        client's pictures are absent, its CA bundle is another CA's."""
        marker = os.path.join(WIN_BIN, "standins", "planted_marker.exe")
        for name in PLANTED_PROGRAMS:
            shutil.copy(marker, os.path.join(run_dir, name))
        for name in PLANTED_SCRIPTS:
            with open(os.path.join(run_dir, name), "w") as f:
                f.write(f"@echo %0 %*>>{PLANTED_LOG}\r\n")
        shutil.copy(os.path.join(CERTS, "otherca.pem"), os.path.join(run_dir, "cacert.pem"))

    def start(self, name, saved_id=None, scenario=None, bin_dir=None,
              motd_ok=True):
        self.standin.set_scenario(scenario or {
            "routes": {"/motd.txt": {"body": MOTD}, "/get_server.php": {"body": SUCCESS}}})
        run_dir, _ = gd.prepare_run(self.tmp_case, WIN_BIN, drop=("logo.png", "carrot.png", "cacert.pem"))
        self.plant(run_dir)
        if saved_id is not None:
            with open(self.login_file, "wb") as f:
                f.write(saved_id)
        client = gd.Client(["wine", os.path.join(bin_dir or WIN_BIN, "thistlecove.exe")], run_dir,
                           self.wine.env, os.path.join(ARTIFACTS, name), name)
        self.addCleanup(client.close)
        # A cold Wine start (wineserver, services, explorer) takes a while.
        client.wait_window(timeout=120)
        motd = client.wait_until(lambda: [line for line in client.debug_log()
                                          if line.startswith("MOTD")],
                                 "the message of the day", timeout=60)
        # Every case gets its message over Schannel, trusting only the
        # program folder's cacert.pem, and finds its pictures there too.
        if motd_ok:
            self.assertEqual(motd, ["MOTD fetched successfully."])
        else:
            self.assertTrue(len(motd) == 1 and motd[0].startswith("MOTD fetch failed: "), motd)
        self.assertFalse([line for line in client.debug_log() if line.startswith("Could not load")],
                         client.debug_log())
        return client

    def planted_runs(self):
        try:
            with open(self.planted_log, "rb") as f:
                return f.read().decode("utf-8", "replace").splitlines()
        except FileNotFoundError:
            return []

    def service_state(self):
        """Wine's sc: exit status and the query's output."""
        return self.wine.run("wine", "sc", "query", SERVICE)

    def wireguard_calls(self, service=False):
        """The arguments the client ran wireguard.exe with; with service, those
        the service manager started the service program with instead."""
        try:
            with open(self.wireguard_log, "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()
        except FileNotFoundError:
            return []
        return [line for line in lines if line.startswith("/tunnelservice ") == service]

    def type_login_id(self, client, text=LOGIN_ID):
        client.click(*gd.LOGIN_FIELD, wait=0.5)
        client.type_text(text)

    def saved_id(self):
        with open(self.login_file, "rb") as f:
            return f.read()

    def test_window_message_of_the_day_and_typed_login_id(self):
        client = self.start("motd-and-id")
        self.assertEqual(client.window_size(), (480, 960))
        shot, colour = client.circle("start")
        self.assertTrue(gd.near(colour, gd.GREY), f"no login ID: circle is {colour}")
        # start() saw "MOTD fetched successfully."; the text is on screen too.
        self.assertTrue(gd.shows_text(shot, gd.MOTD_BOX, "Carrots are ready. 100% organic"),
                        gd.read_text(shot, gd.MOTD_BOX))
        self.assertEqual(self.standin.requests(), ["GET /motd.txt HTTP/1.1"])

        self.type_login_id(client)
        shot, colour = client.circle("sixteen")
        self.assertTrue(gd.near(colour, gd.RED), f"16 characters: circle is {colour}")
        self.assertTrue(gd.shows_text(shot, gd.STATUS_LINE, "Click the carrot to connect."),
                        gd.read_text(shot, gd.STATUS_LINE))
        self.assertEqual(self.saved_id(), LOGIN_ID.encode())
        self.assertEqual(client.close(), 0, "the client did not shut down cleanly")

    def test_connect_and_disconnect_through_the_carrot(self):
        client = self.start("connect")
        self.type_login_id(client)
        client.click(*gd.CONTROL_CENTRE, wait=2.0)
        client.wait_log("VPN connected.", timeout=60)

        # The stand-in's keys went into the file, the private key unescaped,
        # with the line ends of a Windows text file.
        with open(self.config_file, "rb") as f:
            data = f.read()
        self.assertIn(b"PrivateKey = " + CLIENT_KEY.replace("\\/", "/").encode() + b"\r\n", data)
        self.assertIn(b"Address = 10.7.0.2\r\n", data)
        self.assertIn(b"PublicKey = " + SERVER_KEY.encode() + b"\r\n", data)
        self.assertIn(b"Endpoint = 192.0.2.1:51820\r\n", data)
        self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), "a line ends without CR")
        status, out = self.service_state()
        self.assertTrue(status == 0 and "RUNNING" in out, f"sc query exited with {status}:\n{out}")
        self.assertEqual(self.wireguard_calls(), ["/installtunnelservice " + CONFIG])
        self.assertTrue(self.wireguard_calls(service=True), "the service program never ran")
        self.assertEqual(self.standin.requests()[-1],
                         f"GET /get_server.php?country=Holland&code={LOGIN_ID} HTTP/1.1")
        log = client.debug_log()
        self.assertIn(f"Running: {WIREGUARD} /installtunnelservice " + CONFIG, log)
        self.assertFalse(any(CLIENT_KEY in line for line in log), "the private key is logged")

        shot, colour = client.circle("connected")
        self.assertTrue(gd.near(colour, gd.GREEN), f"connected: circle is {colour}")
        self.assertTrue(gd.shows_text(shot, gd.STATUS_LINE, "Click carrot to disconnect"),
                        gd.read_text(shot, gd.STATUS_LINE))
        # The field is disabled: typing changes neither it nor the saved file.
        self.assertEqual(self.saved_id(), LOGIN_ID.encode())
        client.click(*gd.LOGIN_FIELD, wait=0.5)
        client.key("End", "BackSpace", "BackSpace")
        self.assertEqual(self.saved_id(), LOGIN_ID.encode())

        client.click(*gd.CONTROL_CENTRE, wait=2.0)
        client.wait_log("VPN disconnected.", timeout=60)
        status, out = self.service_state()
        self.assertTrue(status != 0 and "RUNNING" not in out,
                        f"the service is still installed:\n{out}")
        self.assertEqual(self.wireguard_calls()[-1], "/uninstalltunnelservice Thistlecove")
        _, colour = client.circle("disconnected")
        self.assertTrue(gd.near(colour, gd.RED), f"disconnected: circle is {colour}")
        self.assertEqual(self.planted_runs(), [], "a program planted in the working directory ran")

    def test_force_disconnect_while_not_connected_fails_and_changes_nothing(self):
        client = self.start("force-disconnect", saved_id=LOGIN_ID.encode())
        _, before = client.circle("before-force")
        self.assertTrue(gd.near(before, gd.RED), f"saved login ID: circle is {before}")
        client.click(*gd.FORCE_DISCONNECT, wait=1.5)
        client.wait_log("Disconnect failed.", timeout=60)
        log = client.debug_log()
        at = log.index("Disconnecting VPN...")
        # The stand-in's own failure status (cmd's 9009 would mean it was not found).
        self.assertEqual(log[at:at + 5], [
            "Disconnecting VPN...", "Uninstalling tunnel service...",
            f"Running: {WIREGUARD} /uninstalltunnelservice Thistlecove",
            "Command failed with exit code 1", "Disconnect failed."])
        self.assertEqual(self.wireguard_calls(), ["/uninstalltunnelservice Thistlecove"])
        self.assertEqual(self.planted_runs(), [])
        _, after = client.circle("after-force")
        self.assertTrue(gd.near(after, gd.RED), f"after a failed disconnect: circle is {after}")

    def test_failure_reply_writes_no_file_and_runs_no_command(self):
        client = self.start("failure-reply", saved_id=LOGIN_ID.encode(), scenario={
            "routes": {"/get_server.php": {"body": '{"success":false}'}}})
        client.click(*gd.CONTROL_CENTRE, wait=2.0)
        client.wait_log("Failed to fetch VPN config.", timeout=60)
        log = client.debug_log()
        self.assertIn("Server reported failure.", log)
        self.assertFalse([line for line in log if line.startswith("Running:")], log)
        self.assertFalse(os.path.exists(self.config_file))
        self.assertEqual(self.wireguard_calls(), [])
        _, colour = client.circle("after-failure")
        self.assertTrue(gd.near(colour, gd.RED))

    def test_no_tunnel_manager_installed_says_so_and_runs_nothing(self):
        os.rename(self.wireguard_exe, self.wireguard_exe + ".away")
        self.addCleanup(os.rename, self.wireguard_exe + ".away", self.wireguard_exe)
        client = self.start("not-installed", saved_id=LOGIN_ID.encode())
        client.click(*gd.CONTROL_CENTRE, wait=2.0)
        client.wait_log(NOT_INSTALLED, timeout=60)
        client.wait_log("Failed to connect VPN.", timeout=30)
        log = client.debug_log()
        self.assertFalse([line for line in log if line.startswith("Running:")], log)
        self.assertFalse(os.path.exists(self.config_file))
        self.assertEqual(self.wireguard_calls(), [])
        self.assertEqual(self.planted_runs(), [])
        _, colour = client.circle("not-installed")
        self.assertTrue(gd.near(colour, gd.RED), f"not installed: circle is {colour}")

    def test_ca_bundle_only_from_the_program_folder(self):
        # The good CA only in the working directory, another CA's beside the exe.
        bin_dir = os.path.join(self.tmp_case, "bin")
        os.makedirs(bin_dir)
        for name in ("thistlecove.exe", "logo.png", "carrot.png"):
            shutil.copy(os.path.join(WIN_BIN, name), bin_dir)
        shutil.copy(os.path.join(CERTS, "otherca.pem"), os.path.join(bin_dir, "cacert.pem"))
        real_plant = self.plant

        def plant_good_ca(run_dir):
            real_plant(run_dir)
            shutil.copy(os.path.join(WIN_BIN, "cacert.pem"), os.path.join(run_dir, "cacert.pem"))
        self.plant = plant_good_ca
        client = self.start("wrong-ca-beside-exe", bin_dir=bin_dir, motd_ok=False)
        shot = client.screenshot("wrong-ca")
        self.assertTrue(gd.shows_text(shot, gd.MOTD_BOX, "Error fetching MOTD."),
                        gd.read_text(shot, gd.MOTD_BOX))
        self.assertEqual(self.standin.requests(), [], "the TLS handshake should have failed")
        self.assertEqual(client.close(), 0)


def main():
    global WIN_BIN, ARTIFACTS, CERTS
    WIN_BIN, ARTIFACTS, CERTS = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(ARTIFACTS, exist_ok=True)
    # A kill ends the run like Ctrl-C, so the prefix's processes and the
    # stand-in still go (unittest skips class cleanups on an interrupt).
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        unittest.main(argv=sys.argv[:1], verbosity=2)
    finally:
        WineTest.doClassCleanups()


if __name__ == "__main__":
    main()
