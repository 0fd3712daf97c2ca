#!/usr/bin/python3
"""A stand-in for the desktop's tray on a session bus: it owns
org.kde.StatusNotifierWatcher at /StatusNotifierWatcher and behaves as the
tray host behind it would: it reads a registered item's IconPixmap and
ToolTip, reads them again on NewIcon and NewToolTip, and follows the menu's
LayoutUpdated. What it sees goes to EVENT_LOG, one JSON object a line.

The test drives it through standard input, one JSON command a line, and
reads one JSON answer a line on standard output:

  {"op": "item"}                     the item's properties, pixmaps in hex
  {"op": "layout"}                   GetLayout(0, -1, []): revision, items
  {"op": "event", "id": N, "event": "clicked", "data": ["s", ""]}
  {"op": "activate"}                 Activate(0, 0)
  {"op": "call", "path": P, "interface": I, "method": M, "signature": S,
   "args": [...]}                    any call to the item's connection

An answer is {"ok": VALUE} or {"error": DBUS_ERROR_NAME, "message": ...}.

Where it differs from a real host (plasmashell, GNOME's AppIndicator
extension): it registers no StatusNotifierHost of its own (it says one is
registered), draws nothing, never calls AboutToShow or GetGroupProperties
by itself, sends "clicked" only when told and with the data and time the
test gives, and takes the service argument of RegisterStatusNotifierItem as
a bus name unless it starts with "/" (then it is a path on the sender).

Usage: sni_watcher.py EVENT_LOG   (DBUS_SESSION_BUS_ADDRESS names the bus)
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"
# dbus-python's types by the letter of a variant's signature.
TYPES = {"s": dbus.String, "i": dbus.Int32, "u": dbus.UInt32, "b": dbus.Boolean,
         "y": dbus.Byte, "d": dbus.Double, "x": dbus.Int64, "o": dbus.ObjectPath}


def plain(value):
    """A D-Bus value as JSON can hold it; byte arrays in hex."""
    if isinstance(value, (bytes, dbus.ByteArray)):
        return bytes(value).hex()
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, float)):
        return value
    return str(value)


def variant(typed):
    """["s", "text"] as a variant of that type; ["av", [...]] nests."""
    kind, value = typed
    if kind == "av":
        return dbus.Array([variant(v) for v in value], signature="v", variant_level=1)
    if kind.startswith("a"):
        return dbus.Array([TYPES[kind[1:]](v) for v in value], signature=kind[1:],
                          variant_level=1)
    return TYPES[kind](value, variant_level=1)


def layout_items(layout):
    """GetLayout's tree as a list of the root's children: id and properties."""
    _, _, children = layout
    return [{"id": int(c[0]), "properties": plain(c[1])} for c in children]


class Watcher(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.log = log
        self.items = []  # "service/path" as the watcher lists them
        self.item = None  # (bus name, path) of the last registered item

    def record(self, **event):
        self.log.write(json.dumps(event) + "\n")
        self.log.flush()

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name, path = ((sender, service) if service.startswith("/")
                      else (service, "/StatusNotifierItem"))
        listed = name + path
        if listed not in self.items:
            self.items.append(listed)
        self.item = (name, path)
        self.record(event="registered", service=str(service), sender=str(sender))
        self.StatusNotifierItemRegistered(listed)
        self.follow(name, path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != WATCHER:
            raise dbus.exceptions.DBusException("no such interface",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    def follow(self, name, path):
        """As a host: read the item now and again at each of its signals."""
        def read(what):
            def reread(*_):
                self.record(event=what, value=self.read_item(what))
            return reread
        for signal in ("NewIcon", "NewToolTip"):
            self.bus.add_signal_receiver(read({"NewIcon": "IconPixmap",
                                               "NewToolTip": "ToolTip"}[signal]),
                                         signal_name=signal, dbus_interface=ITEM,
                                         bus_name=name, path=path)
        self.bus.add_signal_receiver(
            lambda revision, parent: self.record(event="LayoutUpdated", revision=int(revision),
                                                 parent=int(parent)),
            signal_name="LayoutUpdated", dbus_interface=MENU, bus_name=name)
        self.bus.add_signal_receiver(
            lambda owner, old, new: new or self.gone(owner), signal_name="NameOwnerChanged",
            dbus_interface="org.freedesktop.DBus", arg0=name)
        for what in ("IconPixmap", "ToolTip"):
            read(what)()

    def gone(self, name):
        for listed in [i for i in self.items if i.startswith(name + "/")]:
            self.items.remove(listed)
            self.StatusNotifierItemUnregistered(listed)
            self.record(event="unregistered", item=listed)

    def read_item(self, name):
        bus_name, path = self.item
        proxy = self.bus.get_object(bus_name, path, introspect=False)
        return plain(proxy.Get(ITEM, name, dbus_interface=PROPERTIES, byte_arrays=True,
                               timeout=10))

    def command(self, request):
        bus_name, path = self.item if self.item else (None, None)
        op = request["op"]
        if op == "item":
            proxy = self.bus.get_object(bus_name, path, introspect=False)
            return plain(proxy.GetAll(ITEM, dbus_interface=PROPERTIES, byte_arrays=True,
                                      timeout=10))
        menu_path = self.read_item("Menu") if op in ("layout", "event") else None
        if op == "layout":
            menu = self.bus.get_object(bus_name, menu_path, introspect=False)
            revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                              dbus_interface=MENU, timeout=10)
            return {"revision": int(revision), "items": layout_items(layout)}
        if op == "event":
            menu = self.bus.get_object(bus_name, menu_path, introspect=False)
            menu.Event(dbus.Int32(request["id"]), request.get("event", "clicked"),
                       variant(request.get("data", ["s", ""])), dbus.UInt32(0),
                       dbus_interface=MENU, timeout=10)
            return None
        if op == "activate":
            proxy = self.bus.get_object(bus_name, path, introspect=False)
            proxy.Activate(0, 0, dbus_interface=ITEM, timeout=10)
            return None
        if op == "call":
            message = dbus.lowlevel.MethodCallMessage(bus_name, request["path"],
                                                      request["interface"], request["method"])
            message.append(*[decode_arg(a) for a in request["args"]],
                           signature=request["signature"])
            reply = self.bus.send_message_with_reply_and_block(message, 10)
            return plain(reply.get_args_list())
        raise ValueError(f"unknown op {op!r}")


def decode_arg(arg):
    """A call's argument from JSON: {"v": [TYPE, VALUE]} for a variant,
    lists for arrays and structs, the rest as is."""
    if isinstance(arg, dict) and "v" in arg:
        return variant(arg["v"])
    if isinstance(arg, list):
        return [decode_arg(a) for a in arg]
    return arg


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    log = open(sys.argv[1], "a", encoding="utf-8")
    watcher = Watcher(bus, log)
    loop = GLib.MainLoop()

    def on_input(source, _condition):
        line = source.readline()
        if not line:
            loop.quit()
            return False
        try:
            answer = {"ok": watcher.command(json.loads(line))}
        except dbus.exceptions.DBusException as e:
            answer = {"error": e.get_dbus_name(), "message": e.get_dbus_message()}
        except Exception as e:  # noqa: BLE001 - the test reads what went wrong
            answer = {"error": "stand-in", "message": repr(e)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    # Owned last: once the name is there, every call is served.
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    sys.stdout.write(json.dumps({"ready": True}) + "\n")
    sys.stdout.flush()
    loop.run()
    del name


if __name__ == "__main__":
    main()
