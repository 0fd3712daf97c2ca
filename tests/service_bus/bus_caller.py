#!/usr/bin/python3
"""One connection to the system bus that calls the tunnel service as told,
for tests that need calls from one bus name: several at once, pipelined, with
or without the interactive-authorization flag, and the connection closed on
demand.

    bus_caller.py   (as the calling account; DBUS_SYSTEM_BUS_ADDRESS, else the system bus)

Reads JSON commands, one a line, from stdin:
    {"id": "c1", "method": "Connect", "args": [...], "interactive": true}
    {"id": "f1", "method": "GetState", "args": ["Thistlecove"], "count": 1000}
and writes one JSON line per command once all its replies are in:
    {"id": "c1", "errors": {"": 1} | {"org...Error.Busy": 1}, "values": [...],
     "first": seconds, "last": seconds}
(seconds from the command's arrival; "" counts replies that were no error).
The first line written is {"name": the connection's unique name}. EOF on
stdin closes the connection and ends it.
"""

import json
import os
import sys
import time

from gi.repository import Gio, GLib

SERVICE = ("org.thistlecove.Tunnel1", "/org/thistlecove/Tunnel1", "org.thistlecove.Tunnel1")
SIGNATURES = {"GetState": "(s)", "GetStatistics": "(s)", "Disconnect": "(s)",
              "Connect": "(sssss)"}


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def main():
    address = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket")
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    loop = GLib.MainLoop()
    emit({"name": bus.get_unique_name()})

    def run(command):
        started = time.monotonic()
        count = int(command.get("count", 1))
        result = {"id": command["id"], "errors": {}, "values": [], "first": None, "last": None}
        flags = (Gio.DBusCallFlags.ALLOW_INTERACTIVE_AUTHORIZATION if command.get("interactive")
                 else Gio.DBusCallFlags.NONE)
        params = GLib.Variant(SIGNATURES[command["method"]], tuple(command["args"]))
        left = [count]

        def done(connection, answer, _data):
            seconds = round(time.monotonic() - started, 3)
            try:
                value = connection.call_finish(answer).unpack()
                key = ""
                if len(result["values"]) < 5:
                    result["values"].append(value)
            except GLib.Error as e:
                key = Gio.DBusError.get_remote_error(e) or e.message
            result["errors"][key] = result["errors"].get(key, 0) + 1
            if result["first"] is None:
                result["first"] = seconds
            result["last"] = seconds
            left[0] -= 1
            if left[0] == 0:
                emit(result)

        for _ in range(count):
            bus.call(*SERVICE, command["method"], params, None, flags,
                     int(command.get("timeout", 120)) * 1000, None, done, None)

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        if line.strip():
            run(json.loads(line))
        return True

    stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
    bus.connect("closed", lambda *_: loop.quit())
    loop.run()
    bus.close_sync(None)


if __name__ == "__main__":
    main()
