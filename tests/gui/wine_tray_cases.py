"""Windows GUI cases under Wine, mixed into test_windows_wine's WineTrayTest
(a prefix of its own): the client's icon in Wine's notification area, the
"Wine System Tray" X window that Wine's explorer maps. The icon's pixels
follow the state, its hover tooltip reads as the state, a left click shows
the minimised window, the menu (the client's own X windows) connects,
disconnects and exits leaving the tunnel up, a tunnel stopped behind the
client's back gives one balloon (explorer's X window), and an icon whose
process was killed does not stay behind.

Wine draws what Shell_NotifyIconW was given; it cannot show what a real
shell does with it (toasts, the taskbar's own sizes at other scales).
"""

import json
import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guidriver as gd  # noqa: E402
import input_checks as ic  # noqa: E402
from wine_fixture import LOGIN_ID, SERVICE  # noqa: E402

TRAY_TITLE = "Wine System Tray"
ICON_SIZE = 16  # SM_CXSMICON at 96 dpi
# Where the badge's fill is solid at 16 pixels (tray_icon.cpp: its centre
# 11.16 pixels from the top left, radius 3.84), and the colours it shows.
BADGE = (11, 11)
GREEN = (0x2E, 0xB8, 0x2E)
STOPPED = "Tunnel service stopped."
# Taller than one line of text: a balloon (title and body), not a tooltip.
BALLOON_HEIGHT = 40


def tray_lines(client):
    """Every view the test build reported the icon showing, in order."""
    with open(client.stderr_path, "rb") as f:
        data = f.read().decode("utf-8", "replace")
    return [json.loads(m.group(1)) for m in re.finditer(r"^tray-shows\| (\{.*\})\r?$", data, re.M)]


def choices(client):
    with open(client.stderr_path, "rb") as f:
        data = f.read().decode("utf-8", "replace")
    return re.findall(r"^tray-choice (\S+)\r?$", data, re.M)


def geometry(window):
    out = gd.run("xdotool", "getwindowgeometry", "--shell", window, check=False).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return tuple(int(values.get(k, 0)) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def visible_windows(pid):
    """The mapped X windows Wine made for process `pid` (_NET_WM_PID)."""
    return set(gd.run("xdotool", "search", "--onlyvisible", "--pid", str(pid),
                      check=False).stdout.split())


class Tray:
    """Wine's notification area and the processes behind it."""

    def __init__(self, test, client):
        self.test, self.client = test, client
        self.explorer = test.prefix_pid("explorer.exe")
        self.program = test.prefix_pid("thistlecove.exe", exclude="with_owners_as_windows")
        found = gd.wait_until(lambda: gd.run("xdotool", "search", "--onlyvisible", "--name",
                                             "^" + TRAY_TITLE + "$", check=False).stdout.split(),
                              "Wine's tray window", timeout=30)
        self.window = found[0]
        self.balloons_seen = set()
        # A client stuck in its menu would outlive the launcher's close.
        test.addCleanup(self.end_program)

    def end_program(self):
        self.client.close()
        try:
            os.kill(self.program, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def icon_origin(self):
        x, y, _, h = geometry(self.window)
        margin = (h - ICON_SIZE) // 2
        return x + margin, y + margin

    def icon_centre(self):
        x, y = self.icon_origin()
        return x + ICON_SIZE // 2, y + ICON_SIZE // 2

    def shot(self, label):
        """The screen's picture of the icon (from the screen: Xvfb keeps no
        hidden contents of a window)."""
        self.client.shots += 1
        path = os.path.join(self.client.log_dir,
                            f"{self.client.name}-{self.client.shots:02d}-tray-{label}.png")
        x, y = self.icon_origin()
        gd.run("import", "-window", "root", "-crop", f"{ICON_SIZE}x{ICON_SIZE}+{x}+{y}",
               "+repage", path)
        return path

    def badge(self, label):
        return gd.pixel(self.shot(label), *BADGE)

    def park(self):
        """The pointer away from the icon and the menus, so that no tooltip
        covers what is looked at."""
        gd.xdotool("mousemove", "--sync", "900", "900")

    def click(self, button):
        x, y = self.icon_centre()
        gd.xdotool("mousemove", "--sync", str(x), str(y))
        gd.xdotool("click", str(button))

    def menu(self):
        """Right click: waits for the menu, the program's own new X window."""
        before = visible_windows(self.program)
        self.click(3)
        found = gd.wait_until(lambda: visible_windows(self.program) - before, "the icon's menu",
                              timeout=20)
        return found.pop()

    def choose(self, label):
        """Opens the menu and clicks the item that reads `label` (OCR: under
        Wine the keyboard stays with the X window that has the focus, which
        the hidden owner never gets); waits for the menu to go."""
        menu = self.menu()
        self.client.shots += 1
        path = os.path.join(self.client.log_dir,
                            f"{self.client.name}-{self.client.shots:02d}-menu-{label}.png")
        gd.run("import", "-window", "root", path)
        box = geometry(menu)
        at = gd.find_text(path, label, box)
        self.test.assertIsNotNone(at, f"no {label!r} in the menu: {path}")
        gd.xdotool("mousemove", "--sync", str(at[0]), str(at[1]), "click", "1")
        gd.wait_until(lambda: menu not in visible_windows(self.program), "the menu closed")
        self.park()

    def balloons(self):
        """Explorer's balloons on screen now; every one seen is remembered."""
        now = {w for w in visible_windows(self.explorer) - {self.window}
               if geometry(w)[3] >= BALLOON_HEIGHT}
        self.balloons_seen |= now
        return now

    def tooltips(self):
        return {w for w in visible_windows(self.explorer) - {self.window}
                if 0 < geometry(w)[3] < BALLOON_HEIGHT}

    def window_text(self, window, label):
        """OCR of an explorer window (a tooltip or a balloon), and the
        screenshot kept in the artifacts."""
        x, y, w, h = geometry(window)
        self.client.shots += 1
        path = os.path.join(self.client.log_dir,
                            f"{self.client.name}-{self.client.shots:02d}-{label}.png")
        gd.run("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path)
        return gd.read_text(path, (0, 0, w, h))


class TrayCases:
    def prefix_pid(self, program, exclude=None):
        """The Linux pid of this prefix's process running `program`."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").lower()
            except OSError:
                continue
            if ("WINEPREFIX=" + self.wine.path).encode() in environ and program in command \
                    and not (exclude and exclude in command):
                return int(pid)
        raise AssertionError(f"no {program} runs in the prefix")

    def wait_tray(self, client, icon, count=None):
        """Until the test build says the icon shows `icon` (after `count`
        views, when given); returns that view."""
        def shown():
            lines = tray_lines(client)[count or 0:]
            return [line for line in lines if line["icon"] == icon]
        return client.wait_until(shown, f"the icon showing {icon}", timeout=60)[-1]

    def minimise(self, client):
        gd.set_minimised(client.window, True)
        client.wait_until(lambda: client.rests_knowing(shown=False), "the loop at rest, minimised")

    def check_tooltip(self, tray, view, label):
        """Hovering over the icon: explorer's tooltip reads as the view's."""
        tray.park()
        gd.wait_until(lambda: not tray.tooltips(), "no tooltip left", timeout=20)
        gd.xdotool("mousemove", "--sync", *map(str, tray.icon_centre()))
        tip = gd.wait_until(tray.tooltips, "the icon's tooltip", timeout=20).pop()
        seen = tray.window_text(tip, label)
        self.assertTrue(gd.reads_as(seen, view["tooltip"], ()), f"tooltip reads {seen!r}")
        tray.park()

    def check_changed_from_green(self, tray, label):
        """The icon no longer shows the connected badge. Wine's tray draws
        a new picture over the old one without clearing it first, so the
        grey (80 % opaque) logo shows some of what was there before: only
        the change is checked, not the grey."""
        spot = tray.badge(label)
        self.assertFalse(gd.near(spot, GREEN, tolerance=40), f"{label}: the badge spot is {spot}")

    def test_icon_menu_connects_disconnects_and_exit_leaves_the_tunnel(self):
        client = self.start("tray-menu", saved_id=LOGIN_ID.encode())
        tray = Tray(self, client)
        first = self.wait_tray(client, "disconnected")
        self.assertEqual((first["action"], first["actionEnabled"]), ("Connect", True), first)
        grey = tray.badge("disconnected")
        self.assertTrue(max(grey) - min(grey) < 16, f"disconnected: the badge spot is {grey}")
        self.check_tooltip(tray, first, "tooltip-disconnected")

        # Minimised, with another program's window in front: the menu's
        # Connect acts at its first choice.
        other = ic.OtherWindow()
        self.addCleanup(other.close)
        self.minimise(client)
        other.take_focus()
        seen = len(tray_lines(client))
        tray.choose("Connect")
        client.wait_log("VPN connected.", timeout=60)
        connected = self.wait_tray(client, "connected", seen)
        self.assertEqual(connected["tooltip"], "Thistlecove VPN: connected (Holland)")
        self.assertEqual(choices(client), ["connect"])
        self.assertTrue(gd.near(tray.badge("connected"), GREEN), "connected: no green badge")
        self.check_tooltip(tray, connected, "tooltip-connected")

        # The focus elsewhere and back to the client, shown: Disconnect.
        gd.set_minimised(client.window, False)
        client.wait_until(lambda: client.rests_knowing(shown=True), "the window shown")
        other.take_focus()
        client.focus()
        other.take_focus()
        seen = len(tray_lines(client))
        tray.choose("Disconnect")
        client.wait_log("VPN disconnected.", timeout=60)
        self.wait_tray(client, "disconnected", seen)
        self.wait_service(False)
        self.check_changed_from_green(tray, "disconnected-again")

        # Connected again; Exit ends the client and leaves the tunnel up.
        tray.choose("Connect")
        client.wait_until(lambda: client.debug_log().count("VPN connected.") == 2,
                          "the second connection", timeout=60)
        self.wait_tray(client, "connected", seen + 1)
        calls = self.wireguard_calls()
        tray.choose("Exit")
        self.assertEqual(client.process.wait(timeout=60), 0)
        self.assertEqual(choices(client), ["connect", "disconnect", "connect", "exit"])
        status, out = self.service_state()
        self.assertTrue(status == 0 and "RUNNING" in out, f"the tunnel did not stay:\n{out}")
        self.assertEqual(self.wireguard_calls(), calls, "the exit touched the tunnel")
        # Taken away at the exit (NIM_DELETE): Wine unmaps its empty tray.
        gd.wait_until(lambda: gd.window_hidden(tray.window), "the icon taken away", timeout=20)

    def test_left_click_shows_the_window_and_a_drop_gives_one_balloon(self):
        client = self.start("tray-balloon", saved_id=LOGIN_ID.encode())
        tray = Tray(self, client)
        client.click_on("control", wait=1.0)
        client.wait_log("VPN connected.", timeout=60)
        client.park_mouse()
        seen = len(tray_lines(client))
        self.wait_tray(client, "connected")
        other = ic.OtherWindow()
        self.addCleanup(other.close)
        self.minimise(client)
        other.take_focus()

        # Behind the client's back, while it is minimised: one balloon in
        # the panel's words, and the icon changes.
        status, _ = self.wine.run("wine", "sc", "stop", SERVICE)
        self.assertEqual(status, 0, self.wine.last_stderr())
        client.wait_log(STOPPED, timeout=30)
        after = self.wait_tray(client, "disconnected", seen)
        balloon = gd.wait_until(tray.balloons, "the balloon", timeout=20).pop()
        text = tray.window_text(balloon, "balloon-stopped")
        # Wine's balloon cuts a body longer than its title at the right.
        self.assertTrue(gd.reads_as(text, STOPPED[:19], ()), f"the balloon reads {text!r}")
        self.assertTrue(gd.reads_as(text, "Thistlecove VPN", ()), f"the balloon reads {text!r}")
        # A click on the balloon takes it away; the icon shows underneath.
        x, y, w, h = geometry(balloon)
        gd.xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1")
        gd.wait_until(lambda: not tray.balloons(), "the balloon gone", timeout=20)
        tray.park()
        self.check_changed_from_green(tray, "stopped")

        # One balloon per event: the next one says the next event (a second
        # balloon of the drop would come first).
        tray.choose("Connect")
        client.wait_until(lambda: client.debug_log().count("VPN connected.") == 2,
                          "the connection from the menu", timeout=60)
        balloon = gd.wait_until(lambda: tray.balloons() - {balloon}, "the second balloon",
                                timeout=30).pop()
        text = tray.window_text(balloon, "balloon-connected")
        self.assertTrue(gd.reads_as(text, "VPN connected.", ()), f"the balloon reads {text!r}")
        self.assertEqual(len(tray.balloons_seen), 2, tray.balloons_seen)
        self.assertEqual(after["tooltip"], "Thistlecove VPN: disconnected")

        # A left click shows the minimised window, focused.
        shows = client.shows()
        raised = shows["raised"]
        tray.click(1)
        tray.park()
        client.wait_until(lambda: client.rests_knowing(shown=True), "the window shown")
        self.assertEqual(choices(client)[-1], "show-window")
        shows = client.fresh_shows()
        self.assertEqual(shows["raised"], raised + 1, shows)
        self.assertTrue(shows["focused"], "the window shown without the focus")
        self.assertFalse(gd.window_hidden(client.window))

    def test_a_killed_client_leaves_no_icon(self):
        client = self.start("tray-killed")
        tray = Tray(self, client)
        self.wait_tray(client, "disconnected")
        os.kill(tray.program, signal.SIGKILL)
        client.process.wait(timeout=30)
        # Wine's explorer drops the icons of a window that went.
        gd.wait_until(lambda: gd.window_hidden(tray.window), "the dead client's icon gone",
                      timeout=20)
