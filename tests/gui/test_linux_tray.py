"""The Linux window's icon in the desktop's tray: on a session bus of the
test's own, the project's watcher stand-in (tests/standins/sni_watcher.py)
plays the tray host. It records the item's registration, reads its
pictures and tooltip as the tunnel changes, and clicks its menu and the
icon as a host does; python3-dbusmock's notification server records the
notices. Without a watcher the window follows the tunnel as before and says
so once, and registers when one comes.

Usage: tests/gui/xvfb.sh 1024x1100x24 python3 test_linux_tray.py \\
           BIN_DIR ARTIFACT_DIR CERTS_DIR CONFIG_DIR
"""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import input_checks  # noqa: E402
import session_bus  # noqa: E402
import service_fixture as sf  # noqa: E402
from service_fixture import LOGIN_ID, UNIT  # noqa: E402

WATCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins",
                       "sni_watcher.py")
STOPPED = "Tunnel service stopped."
CONNECTED = "VPN connected."
DISCONNECTED = "VPN disconnected."
REFUSED = "The tunnel's state changed before the click was handled: "
NO_TRAY = "No tray on the session bus ("
TRAY_SHOWS = re.compile(r"^tray-shows\| (\{.*\})$", re.M)
SIZES = [22, 24, 32, 48]
# The badge's colours (tray_icon.cpp), by the probe's names of the states.
BADGES = {"changing": (0xE0, 0xA0, 0x00), "connected": (0x2E, 0xB8, 0x2E),
          "no-answer": (0xE0, 0xA0, 0x00), "failed": (0xD4, 0x20, 0x20)}
MENU_LABELS = ["Connect", "Force Disconnect", "Show window", "Exit"]


def argb(pixmap, x, y):
    """(alpha, red, green, blue) of a pixel of an (iiay) pixmap, its bytes in
    hex as the stand-in hands them: ARGB32 in network byte order."""
    width, _, data = pixmap
    at = (y * width + x) * 8
    return tuple(int(data[at + i:at + i + 2], 16) for i in range(0, 8, 2))


def near(a, b, slack=24):
    return all(abs(p - q) <= slack for p, q in zip(a, b))


def picture_state(pixmap):
    """What one picture shows, read as a person would: the colour of the
    badge in its lower right corner (a dot, or a ring around the logo while
    changing), or none and a grey logo."""
    width, height, data = pixmap
    assert width == height and len(data) == width * height * 8, (width, height, len(data))
    radius, edge = width * 0.24, max(1.0, width * 0.05)
    centre = int(width - radius - edge)
    _, *dot = argb(pixmap, centre, centre)
    _, *ring = argb(pixmap, int(centre + radius * 0.72), centre)
    for name, colour in BADGES.items():
        if name != "changing" and near(dot, colour):
            return name
    if near(ring, BADGES["changing"]):
        return "changing"
    coloured = [p for p in (argb(pixmap, x, y) for y in range(height) for x in range(width))
                if p[0] > 128 and max(p[1:]) - min(p[1:]) > 24]
    return "disconnected" if not coloured else f"unknown ({len(coloured)} coloured pixels)"


def icon_state(pixmaps):
    """The one state all sizes show, or what differs."""
    sizes = [p[0] for p in pixmaps]
    states = {picture_state(p) for p in pixmaps}
    assert sizes == SIZES, f"pixmaps at {sizes}"
    return states.pop() if len(states) == 1 else f"sizes disagree: {states}"


class Host:
    """The watcher stand-in, run as the window's account on its bus."""

    def __init__(self, test, env, account):
        self.log_path = os.path.join(test.runtime, f"tray-host-{id(self)}.log")
        self.process = subprocess.Popen(["/usr/bin/python3", WATCHER, self.log_path], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, **account)
        test.addCleanup(self.stop)
        ready = self.process.stdout.readline()
        test.assertEqual(json.loads(ready or "{}").get("ready"), True, "the watcher never came")

    def ask(self, op, **fields):
        """A command's answer: its value; a D-Bus error as ("error", name)."""
        self.process.stdin.write(json.dumps(dict(op=op, **fields)) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        return ("error", answer["error"]) if "error" in answer else answer["ok"]

    def events(self, kind=None):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                events = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [e for e in events if kind is None or e["event"] == kind]

    def icons(self):
        """The state each reading of IconPixmap showed, in order."""
        return [icon_state(e["value"]) for e in self.events("IconPixmap")]

    def tooltips(self):
        return [e["value"][3] for e in self.events("ToolTip")]

    def layout(self):
        """The menu as drawn now: revision, and {label: (id, enabled)}."""
        got = self.ask("layout")
        items = {}
        for item in got["items"]:
            props = item["properties"]
            if props.get("type") != "separator":
                items[props["label"]] = (item["id"], props.get("enabled", True))
        return got["revision"], items, got["items"]

    def click(self, label, layout=None):
        _, items, _ = layout or self.layout()
        return self.ask("event", id=items[label][0], event="clicked", data=["i", 0])

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def minimise(client):
    """Minimised as a window manager does it: Iconic, and unmapped (GLFW
    maps it again to restore it)."""
    gd.set_minimised(client.window, True)
    gd.xdotool("windowunmap", "--sync", client.window)
    client.wait_until(lambda: client.rests_knowing(shown=False), "the loop at rest, minimised")


def tray_shows(client):
    """Every view the window handed its tray, as the probe reports them."""
    with open(client.stderr_path, "rb") as f:
        data = f.read().decode("utf-8", "replace")
    return [json.loads(m) for m in TRAY_SHOWS.findall(data)]


def choices(client):
    with open(client.stderr_path, "rb") as f:
        return re.findall(r"^tray-choice (\S+)$", f.read().decode("utf-8", "replace"), re.M)


class TrayTest(sf.ServiceFixture):
    def session_bus(self, with_watcher):
        """A session bus of the window's account with the notification
        server on it, and the watcher stand-in when `with_watcher`."""
        self.session = session_bus.SessionBus(self, "tray-bus")
        self.account, self.bus_env = self.session.account, self.session.env
        self.host = self.start_host() if with_watcher else None
        return self.session.address

    def start_host(self):
        return Host(self, self.bus_env, self.account)

    def notifications(self):
        return self.session.notifications()

    def outside(self, method):
        self.as_administrator(method, f"'{UNIT}'", "'replace'")

    def tray_window(self, name, with_watcher=True):
        address = self.session_bus(with_watcher)
        client = self.start(name, saved_id=LOGIN_ID.encode(),
                            env={"DBUS_SESSION_BUS_ADDRESS": address})
        if with_watcher:
            client.wait_until(lambda: self.host.events("registered"), "the item's registration")
        return client

    def wait_host_shows(self, client, icon, what):
        """Until the host's latest readings of the icon and the tooltip show
        `icon` and what the window's latest view says."""
        def agree():
            shows = tray_shows(client)[-1]
            icons, tips = self.host.icons(), self.host.tooltips()
            return (shows["icon"] == icon and icons and icons[-1] == icon and tips and
                    tips[-1] == shows["stateLine"])
        client.wait_until(agree, f"the host showing {what} ({icon})")

    def connect_from_menu(self, client):
        connected = client.debug_log().count(CONNECTED)
        # A request just refused shows "Disconnecting..." until the window
        # has taken its end: the menu offers "Connect" once it has.
        client.wait_until(lambda: self.host.layout()[1].get("Connect", (0, False))[1],
                          "the menu offering Connect")
        self.assertIsNone(self.host.click("Connect"))
        client.wait_until(lambda: client.debug_log().count(CONNECTED) > connected,
                          "connected from the menu")
        self.wait_host_shows(client, "connected", "the connection")

    def disconnect_from_menu(self, client):
        before = client.debug_log().count(DISCONNECTED)
        self.assertIsNone(self.host.click("Disconnect"))
        client.wait_until(lambda: client.debug_log().count(DISCONNECTED) > before,
                          "disconnected from the menu")
        self.wait_host_shows(client, "disconnected", "the disconnection")

    def test_icon_tooltip_and_menu_follow_the_tunnel(self):
        client = self.tray_window("follows")
        registered = self.host.events("registered")
        self.assertEqual(len(registered), 1, registered)
        self.assertEqual(registered[0]["service"],
                         f"org.kde.StatusNotifierItem-{client.process.pid}-1")
        self.assertTrue(registered[0]["sender"].startswith(":"), registered)
        item = self.host.ask("item")
        for name, value in (("Category", "ApplicationStatus"), ("Id", "thistlecove"),
                            ("Title", "Thistlecove VPN"), ("Status", "Active"),
                            ("IconName", ""), ("ItemIsMenu", False), ("Menu", "/MenuBar")):
            self.assertEqual(item[name], value, name)
        shows = tray_shows(client)[-1]
        self.assertEqual(icon_state(item["IconPixmap"]), "disconnected")
        self.assertEqual(item["ToolTip"], ["", [], "Thistlecove VPN", shows["stateLine"]])
        self.assertTrue(shows["stateLine"].startswith("Disconnected"), shows)
        _, items, drawn = self.host.layout()
        kinds = [i["properties"].get("type", i["properties"].get("label")) for i in drawn]
        self.assertEqual(kinds, [shows["stateLine"], "separator", "Connect", "Force Disconnect",
                                 "separator", "Show window", "Exit"])
        self.assertEqual(items[shows["stateLine"]][1], False)
        self.assertEqual(items["Force Disconnect"][1], shows["forceEnabled"])

        # Connecting shows the amber ring, then the green dot, in words too.
        self.connect_from_menu(client)
        self.assertIn("changing", self.host.icons())
        self.assertIn("Connecting...", self.host.tooltips())
        self.assertEqual(choices(client), ["connect"])

        # Stopped behind the client's back: the icon and tooltip follow, and
        # a Disconnect from the menu drawn before is refused.
        revision, stale, _ = self.host.layout()
        self.assertTrue(stale["Disconnect"][1], stale)
        self.outside("StopUnit")
        client.wait_log(STOPPED)
        self.wait_host_shows(client, "disconnected", "the stop")
        later, _, _ = self.host.layout()
        self.assertGreater(later, revision)
        self.assertIsNone(self.host.click("Disconnect", (revision, stale, None)))
        client.wait_until(lambda: [x for x in client.debug_log() if x.startswith(REFUSED)],
                          "the stale click refused")
        self.assertEqual(self.systemd_calls().count(f"StopUnit {UNIT} replace"), 1,
                         "the stale Disconnect reached systemd")
        # And the menu drawn now acts.
        self.connect_from_menu(client)
        self.disconnect_from_menu(client)
        self.assertEqual(choices(client), ["connect", "disconnect", "connect", "disconnect"])

    def test_activate_and_a_drop_while_minimised(self):
        client = self.tray_window("minimised")
        self.connect_from_menu(client)
        # The focus goes to another program and back: the menu and the icon
        # still act at once.
        other = input_checks.OtherWindow()
        self.addCleanup(other.close)
        input_checks.focus_away_and_back(client, other)
        self.disconnect_from_menu(client)
        other.take_focus()
        self.connect_from_menu(client)
        raised = client.fresh_shows()["raised"]
        self.assertIsNone(self.host.ask("activate"))
        client.wait_shows(lambda s: s["raised"] > raised and s["focused"],
                          "the window raised and focused by Activate")
        # Minimised, a drop is told once, in the panel's words, and the icon
        # shows it.
        earlier = len(self.notifications())
        minimise(client)
        self.outside("StopUnit")
        client.wait_log(STOPPED)
        self.wait_host_shows(client, "disconnected", "the drop")
        told = client.wait_until(lambda: self.notifications()[earlier:], "a Notify call")
        self.assertEqual(told, ['"Thistlecove VPN" 0 "thistlecove" "Thistlecove VPN" '
                                '"Tunnel service stopped." [] {} -1'])
        # A left click on the icon has the window mapped again and raised;
        # the test then plays the window manager, which would say it Normal.
        raised = client.shows()["raised"]
        self.assertIsNone(self.host.ask("activate"))
        client.wait_until(lambda: not gd.window_hidden(client.window), "the window mapped again")
        gd.set_minimised(client.window, False)
        client.wait_until(lambda: client.rests_knowing(shown=True), "the window shown again")
        client.wait_shows(lambda s: s["raised"] == raised + 1 and s["focused"],
                          "the window raised and focused by the click")
        self.assertEqual(choices(client), ["connect", "disconnect", "connect", "show-window",
                                           "show-window"])
        self.assertEqual(len(self.notifications()), earlier + 1, self.notifications())

    def test_no_watcher_then_one_comes(self):
        client = self.tray_window("no-watcher", with_watcher=False)
        no_tray = lambda: [x for x in client.debug_log() if x.startswith(NO_TRAY)]  # noqa: E731
        client.wait_until(no_tray, "the line saying there is no tray")
        self.assertEqual(no_tray(), ["No tray on the session bus (no StatusNotifierWatcher): "
                                     "the client runs without its icon."])
        # The window runs on as before.
        client.click_on("control", wait=1.0)
        client.wait_log(CONNECTED)
        # A watcher that comes later gets the item, showing the state now.
        self.host = self.start_host()
        client.wait_until(lambda: self.host.events("registered"), "the late registration")
        self.wait_host_shows(client, "connected", "the tunnel up")
        self.check_refuses_what_it_does_not_know(client)
        self.assertEqual(len(no_tray()), 1, no_tray())
        # The watcher going away after a registration is said once more.
        self.host.stop()
        client.wait_until(lambda: len(no_tray()) == 2, "the line saying the tray went")
        self.assertIn("(the StatusNotifierWatcher left)", no_tray()[1])
        self.disconnect_from_panel(client)

    def disconnect_from_panel(self, client):
        client.click_on("control", wait=1.0)
        client.wait_log(DISCONNECTED)

    def check_refuses_what_it_does_not_know(self, client):
        """Calls any session-bus peer could make: each refused or ignored,
        none a choice, and the item serves on."""
        _, items, _ = self.host.layout()
        action = items["Disconnect"][0]
        menu, invalid = "com.canonical.dbusmenu", "org.freedesktop.DBus.Error.InvalidArgs"
        unknown_method = "org.freedesktop.DBus.Error.UnknownMethod"

        def event(ident, name="clicked", data=None):
            return dict(path="/MenuBar", interface=menu, method="Event", signature="isvu",
                        args=[ident, name, {"v": data or ["s", ""]}, 0])
        cases = [
            ("an unknown id", event(123456), ("error", invalid)),
            ("a negative id", event(-5), ("error", invalid)),
            ("the largest id", event(2**31 - 1), ("error", invalid)),
            ("an id between revisions", event(action - action % 8), ("error", invalid)),
            ("another event on the item", event(action, "hovered"), []),
            ("an unknown event", event(action, "x" * 4000), []),
            ("an empty event", event(action, ""), []),
            ("the disabled state line clicked", event(action - 2), []),
            ("a separator clicked", event(action - 1), []),
            ("the root clicked", event(0), []),
            ("data of another type", event(action, "opened", ["av", [["s", "a"]]]), []),
            ("Event with a string id",
             dict(path="/MenuBar", interface=menu, method="Event", signature="ssvu",
                  args=["3", "clicked", {"v": ["s", ""]}, 0]), ("error", invalid)),
            ("Event without its data",
             dict(path="/MenuBar", interface=menu, method="Event", signature="is",
                  args=[action, "clicked"]), ("error", invalid)),
            ("a group of unknown ids",
             dict(path="/MenuBar", interface=menu, method="EventGroup", signature="a(isvu)",
                  args=[[[7, "hovered", {"v": ["i", 1]}, 0],
                         [-1, "clicked", {"v": ["b", True]}, 0]]]),
             [[7, -1]]),
            ("a layout under an unknown parent",
             dict(path="/MenuBar", interface=menu, method="GetLayout", signature="iias",
                  args=[99999, -1, []]), ("error", invalid)),
            ("an unknown property",
             dict(path="/MenuBar", interface=menu, method="GetProperty", signature="is",
                  args=[action, "icon-data"]), ("error", invalid)),
            ("AboutToShow on an unknown id",
             dict(path="/MenuBar", interface=menu, method="AboutToShow", signature="i",
                  args=[-7]), ("error", invalid)),
            ("AboutToShowGroup", dict(path="/MenuBar", interface=menu, method="AboutToShowGroup",
                                      signature="ai", args=[[0, action, 2**31 - 1]]),
             [[], [2**31 - 1]]),
            ("a method the item lacks",
             dict(path="/StatusNotifierItem", interface="org.kde.StatusNotifierItem",
                  method="ProvideXdgActivationToken", signature="s", args=["x"]),
             ("error", unknown_method)),
            ("Scroll", dict(path="/StatusNotifierItem", interface="org.kde.StatusNotifierItem",
                            method="Scroll", signature="is", args=[120, "vertical"]), []),
        ]
        before = choices(client)
        for label, call, expected in cases:
            got = self.host.ask("call", **call)
            self.assertEqual(got, expected, label)
        self.assertEqual(self.host.ask("call", path="/MenuBar", interface=menu,
                                       method="GetProperty", signature="is",
                                       args=[action, "label"]), ["Disconnect"])
        self.assertEqual(icon_state(self.host.ask("item")["IconPixmap"]), "connected")
        self.assertEqual(choices(client), before, "a refused call made a choice")
        self.assertIsNone(client.process.poll())


if __name__ == "__main__":
    sf.run(TrayTest)
