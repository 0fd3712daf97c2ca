#!/usr/bin/python3
"""A polkit authentication agent that never answers, registered for another
process of the same account (as pkttyagent --process does): polkitd hands it
every question about that process and waits.

    hanging_agent.py BUS_NAME       (as the account; on the system bus)

Registers for the process that owns BUS_NAME, then writes JSON lines to
standard output, with CLOCK_MONOTONIC seconds:
    {"registered": pid}
    {"begin": cookie, "action": action id, "at": seconds}
    {"cancel": cookie, "at": seconds}
Runs until its standard input ends.
"""

import json
import os
import sys
import time

from gi.repository import Gio, GLib

PATH = "/org/thistlecove/test/HangingAgent"
AGENT = """<node><interface name="org.freedesktop.PolicyKit1.AuthenticationAgent">
  <method name="BeginAuthentication">
    <arg type="s" name="action_id" direction="in"/>
    <arg type="s" name="message" direction="in"/>
    <arg type="s" name="icon_name" direction="in"/>
    <arg type="a{ss}" name="details" direction="in"/>
    <arg type="s" name="cookie" direction="in"/>
    <arg type="a(sa{sv})" name="identities" direction="in"/>
  </method>
  <method name="CancelAuthentication">
    <arg type="s" name="cookie" direction="in"/>
  </method>
</interface></node>"""


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def start_time(pid):
    """The process's start time in clock ticks, as polkit's subject has it."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    held = []  # invocations never answered: polkitd waits on them

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        if method == "BeginAuthentication":
            emit({"begin": params[4], "action": params[0], "at": time.monotonic()})
            held.append(invocation)
        else:
            emit({"cancel": params[0], "at": time.monotonic()})
            invocation.return_value(None)

    info = Gio.DBusNodeInfo.new_for_xml(AGENT).interfaces[0]
    bus.register_object(PATH, info, on_call, None, None)
    pid = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", GLib.Variant("(s)", (sys.argv[1],)),
                        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 10000, None)[0]
    subject = ("unix-process", {"pid": GLib.Variant("u", pid),
                                "start-time": GLib.Variant("t", start_time(pid)),
                                "uid": GLib.Variant("i", os.getuid())})
    bus.call_sync("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                  "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent",
                  GLib.Variant("((sa{sv})ss)", (subject, "C", PATH)), None,
                  Gio.DBusCallFlags.NONE, 10000, None)
    emit({"registered": pid})
    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IO_IN | GLib.IO_HUP, lambda channel, _c: loop.quit() or False)
    loop.run()


if __name__ == "__main__":
    main()
