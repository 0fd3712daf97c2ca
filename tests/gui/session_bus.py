"""A session bus of the window's account for a Linux GUI test, with
python3-dbusmock's notification server on it, which records each Notify.
The bus daemon runs as that account, with its XDG_RUNTIME_DIR, as a
desktop session's does."""

import os
import re
import subprocess

import guidriver as gd

# A Notify call as dbusmock logs it: its arguments in Python's repr.
NOTIFY = re.compile(r"^\S+ Notify (.*)$")


class SessionBus:
    def __init__(self, test, socket_name, with_server=True):
        """Starts the bus (and the notification server when `with_server`)
        for `test` (a ServiceFixture: its `uid` and `runtime`); both end
        with the test."""
        self.account = gd.as_account(test.uid)
        own = dict(os.environ, XDG_RUNTIME_DIR=test.runtime)
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address",
             "--address=unix:path=" + os.path.join(test.runtime, socket_name)],
            stdout=subprocess.PIPE, text=True, env=own, **self.account)
        test.addCleanup(bus.wait)
        test.addCleanup(bus.terminate)
        self.address = bus.stdout.readline().strip()
        test.assertTrue(self.address, "the session bus gave no address")
        self.env = dict(own, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.notify_log = os.path.join(test.runtime, socket_name + "-notifications.log")
        if not with_server:
            return
        server = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
             "notification_daemon", "--logfile", self.notify_log], env=self.env,
            stdout=subprocess.DEVNULL, **self.account)
        test.addCleanup(server.wait)
        test.addCleanup(server.terminate)
        waited = subprocess.run(["gdbus", "wait", "--session", "--timeout", "20",
                                 "org.freedesktop.Notifications"], env=self.env, timeout=30,
                                **self.account)
        test.assertEqual(waited.returncode, 0, "the notification server never came")

    def notifications(self):
        """The arguments of each Notify the server got, in order."""
        try:
            with open(self.notify_log, encoding="utf-8") as f:
                return [m.group(1) for m in map(NOTIFY.match, f) if m]
        except FileNotFoundError:
            return []
