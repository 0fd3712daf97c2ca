#!/usr/bin/python3
"""What `systemctl enable --now UNIT` asks of systemd's manager, as one
process on the bus DBUS_SYSTEM_BUS_ADDRESS names: the unit's state, enable
and reload, then the start, returning once its job is removed. The bench's
raw work against the systemd stand-in, which no systemctl can reach.

    unit_enable_now.py UNIT

Exits 0 when the job's result is "done", 1 otherwise.
"""

import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.systemd1"
MANAGER = NAME + ".Manager"


def main():
    unit = sys.argv[1] + ".service"
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    manager = dbus.Interface(bus.get_object(NAME, "/org/freedesktop/systemd1"), MANAGER)
    path = manager.LoadUnit(unit)
    dbus.Interface(bus.get_object(NAME, path), "org.freedesktop.DBus.Properties").GetAll(
        NAME + ".Unit")
    manager.EnableUnitFiles([unit], False, False)
    manager.Reload()
    loop, result, job = GLib.MainLoop(), [], []

    # systemctl listens before it starts: a quick job may end before the reply.
    def removed(_id, path, _unit, outcome):
        result.append((path, str(outcome)))
        if job and path == job[0]:
            loop.quit()
    bus.add_signal_receiver(removed, "JobRemoved", MANAGER, NAME, "/org/freedesktop/systemd1")
    job.append(manager.StartUnit(unit, "replace"))
    if not any(path == job[0] for path, _ in result):
        GLib.timeout_add_seconds(60, loop.quit)
        loop.run()
    outcome = next((o for path, o in result if path == job[0]), "timed out")
    return 0 if outcome == "done" else 1


if __name__ == "__main__":
    sys.exit(main())
