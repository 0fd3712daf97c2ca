"""What the Windows GUI cases under Wine share: one private Wine prefix with
the stand-in wireguard.exe where its installer puts it, the local stand-in
service, and a client started in a working directory holding what a hostile
user would plant there. test_windows_wine.py sets the paths (configure) and
runs the cases.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
import guidriver as gd  # noqa: E402
import standin_ctl  # noqa: E402

PATHS = {}  # "bin", "artifacts", "certs": set by configure()
MAKE_PREFIX = os.path.join(HERE, "..", "windows", "wine_prefix.sh")
LOGIN_ID = "TCV7Q2MXW9ZK4HPA"
SERVICE = "WireGuardTunnel$Thistlecove"
CONFIG = "C:\\vpn\\Thistlecove.conf"
WIREGUARD_LOG = "C:\\wireguard-standin.log"  # where the stand-in wireguard.exe logs its calls
# The stand-in wg.exe's record of its calls, and its silent-server switch.
WG_CALLS_LOG = WIREGUARD_LOG + ".wg-calls"
SERVER_SILENT = "C:\\wireguard-standin.silent"
WIREGUARD_EXE = "C:\\Program Files\\WireGuard\\wireguard.exe"  # where its installer puts it
WIREGUARD = '"' + WIREGUARD_EXE + '"'
NOT_INSTALLED = f"WireGuard for Windows is not installed: {WIREGUARD_EXE} not found."
PLANTED_LOG = "C:\\planted-ran.log"  # what the planted programs record their runs in
PROBE_STOP = "C:\\hang-probe-stop"  # made when hang_probe.exe may stop watching
# planted_marker.exe copies stand for programs, .bat files for scripts.
PLANTED_PROGRAMS = ("wireguard.exe", "sc.exe", "find.exe", "net.exe", "cmd.exe")
PLANTED_SCRIPTS = ("sc.bat", "sc.cmd", "find.bat", "net.bat", "wireguard.bat")

# Keys in WireGuard's format; the private one carries a JSON-escaped slash.
SERVER_KEY = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0="
CLIENT_KEY = "aIaO3k\\/Pz8mQ1vTn6Yr0bLc5Hd2Wf9Ej7gKs4Ux2Vkg="
MOTD = "Carrots are ready. 100% organic tunnels!\n"


def reply(server_ip="192.0.2.1"):
    """The configuration service's success reply; an empty server_ip makes a
    file the tunnel service refuses (Endpoint = :51820)."""
    return ('{"success":true,"serverPublicKey":"%s","privateKey":"%s",'
            '"clientIp":"10.7.0.2","serverIp":"%s"}' % (SERVER_KEY, CLIENT_KEY, server_ip))


def running_line(server_ip):
    """What the stand-in's service logs once it runs from a file."""
    return f"running: Endpoint = {server_ip}:51820, PublicKey = {SERVER_KEY}"


def windows_path(unix_path):
    """How a program under Wine names a Unix path: through drive Z:."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def configure(bin_dir, artifacts, certs):
    PATHS.update(bin=bin_dir, artifacts=artifacts, certs=certs)


class WineFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run even when set-up fails half way.
        cls.tmp = tempfile.mkdtemp(prefix="thistlecove-wine-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.standin = standin_ctl.Standin(os.path.join(cls.tmp, "standin"), port=0,
                                          certs_dir=PATHS["certs"])
        cls.standin.__enter__()
        cls.addClassCleanup(cls.standin.__exit__, None, None, None)

        cls.wine = gd.WinePrefix(os.path.join(cls.tmp, "prefix"),
                                 os.path.join(PATHS["artifacts"], "wine-" + cls.__name__))
        cls.wine.env.pop("THISTLECOVE_WIREGUARD_LOG", None)  # the stand-in's default log, then
        # Wine hands the environment on: the test build asks this stand-in,
        # and the stand-in tunnel service takes less than its 1.5 s to start
        # and 0.7 s to stop (still several of the client's 250 ms polls);
        # the cases that watch the wait set longer times.
        cls.wine.env.update(THISTLECOVE_STANDIN_PORT=str(cls.standin.port),
                            THISTLECOVE_WIREGUARD_START_MS="600",
                            THISTLECOVE_WIREGUARD_STOP_MS="300")
        cls.addClassCleanup(cls.wine.kill)
        status, _ = cls.wine.run("bash", MAKE_PREFIX, cls.wine.path, PATHS["bin"], timeout=300)
        if status != 0:
            raise AssertionError(f"{MAKE_PREFIX} failed with {status}:\n{cls.wine.last_stderr()}")
        status, out = cls.wine.run("wine", "cmd", "/c", "echo %USERPROFILE%")
        if status != 0 or not out.strip():
            raise AssertionError(f"no USERPROFILE in the prefix:\n{cls.wine.last_stderr()}")
        cls.login_file = os.path.join(cls.wine.unix_path(out.strip()), ".thistlecove_loginid")
        cls.config_file = cls.wine.unix_path(CONFIG)
        cls.wireguard_log = cls.wine.unix_path(WIREGUARD_LOG)
        cls.wg_calls_log = cls.wine.unix_path(WG_CALLS_LOG)
        cls.silent_file = cls.wine.unix_path(SERVER_SILENT)
        cls.planted_log = cls.wine.unix_path(PLANTED_LOG)
        cls.wireguard_exe = cls.wine.unix_path(WIREGUARD_EXE)

    def setUp(self):
        # Every case starts without a tunnel, configuration or saved ID.
        if self.service_state()[0] == 0:
            self.wine.run("wine", "sc", "stop", SERVICE)
            self.wine.run("wine", "sc", "delete", SERVICE)
            self.wait_service_gone()
        for path in (self.config_file, self.login_file, self.wireguard_log, self.planted_log,
                     self.wg_calls_log, self.silent_file):
            if os.path.exists(path):
                os.remove(path)
        self.standin.clear_requests()
        self.tmp_case = tempfile.mkdtemp(prefix="case-", dir=self.tmp)
        self.addCleanup(shutil.rmtree, self.tmp_case, ignore_errors=True)

    def plant(self, run_dir):
        """What a user who may write the working directory leaves there:
        programs named like the ones the client runs, another CA's bundle."""
        marker = os.path.join(PATHS["bin"], "standins", "planted_marker.exe")
        for name in PLANTED_PROGRAMS:
            shutil.copy(marker, os.path.join(run_dir, name))
        for name in PLANTED_SCRIPTS:
            with open(os.path.join(run_dir, name), "w") as f:
                f.write(f"@echo %0 %*>>{PLANTED_LOG}\r\n")
        shutil.copy(os.path.join(PATHS["certs"], "otherca.pem"),
                    os.path.join(run_dir, "cacert.pem"))

    def start(self, name, saved_id=None, server_ip="192.0.2.1", scenario=None, program=None,
              motd_ok=True, env=None):
        """Starts the client (`program`, by default the built one) in a fresh
        working directory with planted files; `env` adds to Wine's."""
        self.standin.set_scenario(scenario or {
            "routes": {"/motd.txt": {"body": MOTD},
                       "/get_server.php": {"body": reply(server_ip)}}})
        run_dir, _ = gd.prepare_run(self.tmp_case, PATHS["bin"])
        self.plant(run_dir)
        if saved_id is not None:
            with open(self.login_file, "wb") as f:
                f.write(saved_id)
        # Wine says every file belongs to the account that runs it; the
        # launcher makes the client see owners as Windows would report them
        # (tests/windows/owners_as_windows_dll.cpp).
        client = gd.Client(["wine", os.path.join(PATHS["bin"], "standins",
                                                 "with_owners_as_windows.exe"),
                            windows_path(program or os.path.join(PATHS["bin"], "thistlecove.exe"))],
                           run_dir, dict(self.wine.env, **(env or {})),
                           os.path.join(PATHS["artifacts"], name), name, reports_frames=True)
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

    def wait_service(self, running, timeout=60):
        """Until sc query shows the service RUNNING (or, not running, gone)."""
        deadline = time.monotonic() + timeout
        while True:
            status, out = self.service_state()
            if (status == 0 and "RUNNING" in out) if running else status != 0:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"the service never got {'running' if running else 'gone'}:"
                                     f" sc query exited with {status}:\n{out}")
            time.sleep(0.5)

    def wait_service_gone(self):
        self.wait_service(False)

    def install_tunnel(self, server_ip, wait_log=False):
        """The tunnel installed and running behind the client's back, from a
        file with this endpoint, as WireGuard for Windows' own UI would; with
        wait_log, running is seen in the stand-in service's log (no sc query:
        a Wine process each, slow when the machine is busy)."""
        os.makedirs(os.path.dirname(self.config_file), exist_ok=True)
        with open(self.config_file, "wb") as f:
            f.write(("[Interface]\r\nPrivateKey = %s\r\nAddress = 10.7.0.2\r\n\r\n[Peer]\r\n"
                     "PublicKey = %s\r\nEndpoint = %s:51820\r\nAllowedIPs = 0.0.0.0/0, ::/0\r\n"
                     % (CLIENT_KEY.replace("\\/", "/"), SERVER_KEY, server_ip)).encode())
        runs = self.wireguard_calls(service=True).count(running_line(server_ip))
        status, _ = self.wine.run("wine", WIREGUARD_EXE, "/installtunnelservice", CONFIG)
        self.assertEqual(status, 0, self.wine.last_stderr())
        if not wait_log:
            self.wait_service(True)
            return
        deadline = time.monotonic() + 60
        while self.wireguard_calls(service=True).count(running_line(server_ip)) == runs:
            if time.monotonic() > deadline:
                raise AssertionError(f"the service never ran: {self.wireguard_calls(True)}")
            time.sleep(0.05)

    def wine_processes(self, program):
        """The command lines of this prefix's processes that run `program`
        (Wine's processes are Linux ones: /proc tells, with no Wine process
        of its own to ask)."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                continue  # gone meanwhile, or not ours to read
            if ("WINEPREFIX=" + self.wine.path).encode() in environ and \
                    program.lower() in command.lower():
                found.append(command)
        return found

    def wait_processes_gone(self, program, timeout=60):
        """Until no process of the prefix runs `program`."""
        deadline = time.monotonic() + timeout
        while self.wine_processes(program):
            if time.monotonic() > deadline:
                raise AssertionError(f"still running: {self.wine_processes(program)}")
            time.sleep(0.1)

    def wireguard_calls(self, service=False):
        """The arguments the client ran wireguard.exe with; with service, the
        service program's lines (its command line, what it ran or refused)."""
        try:
            with open(self.wireguard_log, "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()
        except FileNotFoundError:
            return []
        own = ("/installtunnelservice ", "/uninstalltunnelservice ")
        return [line for line in lines if line.startswith(own) != service]

    def type_login_id(self, client, text=LOGIN_ID):
        client.click_on("login", wait=0.5)
        client.type_text(text)

    def saved_id(self):
        with open(self.login_file, "rb") as f:
            return f.read()

    def assert_colour(self, client, label, expected):
        shows, colour = client.circle(label)
        self.assertEqual(colour, expected, label)
        return shows

    def assert_status(self, shows, text):
        self.assertEqual(shows["status"]["text"], text)

    def start_probe(self, seconds):
        """hang_probe.exe in the same prefix, watching the client's window for
        at most `seconds`; returns the process and its output file, once it
        has seen the window. stop_probe ends its watch."""
        out = os.path.join(PATHS["artifacts"], f"{self.id().split('.')[-1]}-hang-probe.out")
        self.probe_stop = self.wine.unix_path(PROBE_STOP)
        if os.path.exists(self.probe_stop):
            os.remove(self.probe_stop)
        with open(out, "wb") as f:
            probe = subprocess.Popen(
                ["wine", os.path.join(PATHS["bin"], "standins", "hang_probe.exe"), gd.TITLE,
                 str(seconds), PROBE_STOP], env=self.wine.env, stdout=f,
                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: probe.poll() is None and probe.kill())
        deadline = time.monotonic() + 60
        while not probe_lines(out):
            if probe.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"hang_probe never saw the window: {out}")
            time.sleep(0.2)
        return probe, out

    def stop_probe(self, probe, timeout=90):
        """Ends the probe's watch (the action it watched is over) and waits
        for its exit status."""
        open(self.probe_stop, "w").close()
        return probe.wait(timeout=timeout)


def probe_lines(path):
    with open(path, "rb") as f:
        return [line.split()[-1] for line in f.read().decode("utf-8", "replace").splitlines()
                if line.endswith((" ok", " hung"))]
