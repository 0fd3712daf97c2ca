#!/usr/bin/python3
"""The systemd stand-in where the likeness test cannot look: its knob files,
its records, the state files a fixture reads and writes, and the figures of
its WireGuard socket. Each test runs its own bus (systemd_bus.py)."""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import systemd_standin_wg as wg  # noqa: E402

UNIT = "wg-quick@Standin.service"
SD = "org.freedesktop.systemd1"
CONF = ("[Interface]\nPrivateKey = mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=\nListenPort = 51000\n"
        "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\n"
        "Endpoint = 192.0.2.1:51820\nAllowedIPs = 10.7.0.0/24, 10.8.0.0/24\n")


def wait(check, seconds=10):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.02)


class StandinTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="systemd-standin-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.state = os.path.join(self.tmp, "state")
        config = os.path.join(self.tmp, "wg")
        os.makedirs(config)
        with open(os.path.join(config, "Standin.conf"), "w") as f:
            f.write(CONF)
        env = dict(os.environ, THISTLECOVE_SYSTEMCTL_STATE=self.state,
                   THISTLECOVE_WG_CONFIG_DIR=config, THISTLECOVE_SYSTEMCTL_FAIL="Reload")
        bus_dir = os.path.join(self.tmp, "bus")
        script = os.path.join(HERE, "systemd_bus.py")
        out = subprocess.run(["/usr/bin/python3", script, "start", bus_dir], env=env,
                             check=True, capture_output=True, text=True).stdout
        self.addCleanup(subprocess.run, ["/usr/bin/python3", script, "stop", bus_dir])
        self.bus = dbus.bus.BusConnection(out.strip().split("=", 1)[1])
        self.manager = dbus.Interface(self.bus.get_object(SD, "/org/freedesktop/systemd1"),
                                      SD + ".Manager")

    def file(self, *parts):
        return os.path.join(self.state, *parts)

    def knob(self, name, text):
        with open(self.file(name), "w") as f:
            f.write(text)

    def unit_has(self, flag):
        return os.path.exists(self.file("units", UNIT[:-8], flag))

    def lines(self, name):
        try:
            with open(self.file(name)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_failures_from_the_environment_and_the_file_change_nothing(self):
        self.knob("fail", "StartUnit:org.freedesktop.systemd1.NoSuchUnit EnableUnitFiles")
        for method, args, name in (
                ("StartUnit", (UNIT, "replace"), SD + ".NoSuchUnit"),
                ("EnableUnitFiles", ([UNIT], False, False), "org.freedesktop.DBus.Error.Failed"),
                ("Reload", (), "org.freedesktop.DBus.Error.Failed")):
            with self.assertRaises(dbus.DBusException) as e:
                getattr(self.manager, method)(*args)
            self.assertEqual(e.exception.get_dbus_name(), name)
        self.assertFalse(self.unit_has("job") or self.unit_has("enabled"))
        self.assertEqual(self.lines("calls.log"), [
            "StartUnit %s replace" % UNIT, "EnableUnitFiles %s false false" % UNIT, "Reload"])
        self.assertEqual(self.lines("reads.log"), [])

    def test_a_hung_stop_has_stopped_and_a_slow_start_shows_its_job(self):
        self.knob("start-seconds", "0.6")
        job = self.manager.StartUnit(UNIT, "replace")
        wait(lambda: self.unit_has("activating"))
        with open(self.file("units", UNIT[:-8], "job")) as f:
            self.assertEqual(job, "/org/freedesktop/systemd1/job/" + f.read())
        # The files change one after the other: the job's goes last.
        wait(lambda: self.unit_has("active") and not self.unit_has("job"))
        self.assertEqual(self.lines(os.path.join("units", UNIT[:-8], "loaded")),
                         CONF.splitlines())
        self.knob("hang", "StopUnit")
        with self.assertRaises(dbus.DBusException) as e:
            self.manager.StopUnit(UNIT, "replace", timeout=1)
        self.assertEqual(e.exception.get_dbus_name(), "org.freedesktop.DBus.Error.NoReply")
        wait(lambda: not self.unit_has("active"))
        self.assertFalse(os.path.exists(self.file("interfaces", "Standin")))
        self.assertFalse(self.unit_has("failed"))

    def test_socket_figures_follow_the_interface(self):
        unit_dir = self.file("units", UNIT[:-8])
        os.makedirs(unit_dir)
        os.makedirs(self.file("interfaces"), exist_ok=True)
        with open(os.path.join(unit_dir, "loaded"), "w") as f:
            f.write(CONF)
        self.knob("first-handshake-ms", "200")
        made = time.time() - 3
        open(self.file("interfaces", "Standin"), "w").close()
        os.utime(self.file("interfaces", "Standin"), (made, made))
        open(os.path.join(unit_dir, "active"), "w").close()
        sock = self.file("wireguard", "Standin.sock")
        wait(lambda: os.path.exists(sock))
        info = os.stat(sock)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o600, os.getuid()))
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(sock)
            s.sendall(b"get=1\n\n")
            reply = b""
            while not reply.endswith(b"\n\n"):
                reply += s.recv(4096)
        lines = reply.decode().splitlines()
        values = dict(line.split("=", 1) for line in lines if line)
        made_ms = int(made * 1000)
        self.assertEqual(int(values["last_handshake_time_sec"]), (made_ms + 200) // 1000)
        self.assertEqual(values["listen_port"], "51000")
        self.assertEqual(values["public_key"], wg.key_hex(
            "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0="))
        # About 2.8 s of traffic after the handshake, at 1500 and 700 bytes a second.
        self.assertTrue(92 + 1500 * 2.6 < int(values["rx_bytes"]) < 92 + 1500 * 3.5, values)
        self.assertTrue(148 + 700 * 2.6 < int(values["tx_bytes"]) < 148 + 700 * 3.5, values)
        self.assertEqual([l for l in lines if l.startswith("allowed_ip=")],
                         ["allowed_ip=10.7.0.0/24", "allowed_ip=10.8.0.0/24"])
        self.assertEqual(lines[-2:], ["errno=0", ""])
        self.assertEqual(self.lines("wg-calls.log"), ["get Standin"])
        os.unlink(self.file("interfaces", "Standin"))
        wait(lambda: not os.path.exists(sock))

    def test_figures_of_a_silent_server(self):
        # Silent from the start: only initiations, every 5 s.
        self.assertEqual(wg.figures(0, 12000, 1000, 0), (0, 0, 148 * 3))
        # Answered until 130 s: two handshakes, then initiations again.
        latest, received, sent = wg.figures(0, 140000, 1000, 130000)
        self.assertEqual(latest, 121000)
        self.assertEqual(received, 92 * 2 + 1500 * 129)
        self.assertEqual(sent, 148 * 2 + 700 * 129 + 148 * 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
