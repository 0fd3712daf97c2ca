"""The keyboard, the clipboard and the one window, for the Linux and the Wine
client alike: Enter in the login field, Tab and Shift+Tab through the
controls with the focus drawn, Space on the round control, the debug log
copied with "Copy log" and selected with Ctrl+A and Ctrl+C (read back from
the X clipboard, which Wine's follows too), and a later start of the client
showing the running window."""

import subprocess

import guidriver as gd

# Tab's order from the login field; Shift+Tab goes back the same way.
TAB_ORDER = ("control", "force", "location", "log", "copy")
# Dear ImGui's focus colour (its dark style's NavCursor), which the ring
# round the circle is drawn in.
RING = (66, 150, 250)
# What the clipboard holds before each copy, so that a copy that did not
# happen cannot pass for one.
MARKER = "nothing copied yet"


def read_clipboard():
    """The X clipboard's text; Wine's own clipboard is handed to X too."""
    return gd.run("xclip", "-selection", "clipboard", "-o", timeout=30).stdout


def set_clipboard(text):
    """xclip holds the clipboard in the background until another program
    takes it."""
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text, text=True, check=True,
                   timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if read_clipboard() != text:
        raise AssertionError("the clipboard does not hold what xclip put there")


def ring_pixel(client, shows, label):
    """The colour just outside the top of the circle, where the focus ring
    is drawn."""
    x, y = shows["control"]["centre"]
    shot = client.screenshot(label)
    return gd.pixel(shot, x, y - shows["control"]["radius"] - 3)


def chord(client, modifier, *keys):
    """Keys with a modifier as a hand presses them: the modifier held down
    before the keys and let go after, each in a frame of its own (a chord
    sent at once can lose its modifier on the way)."""
    client.focus()
    for step in (("keydown", modifier), *(("key", key) for key in keys), ("keyup", modifier)):
        gd.xdotool(*step)
        client.settle(0.4)


def check_tab_order(test, client):
    """From the login field, Tab reaches every control in order with the
    focus drawn, the ring round the circle only while it has the focus;
    Shift+Tab goes back to the round control."""
    shows = client.fresh_shows()
    test.assertEqual(shows["focus"]["item"], "login", shows["focus"])
    test.assertFalse(gd.near(ring_pixel(client, shows, "no-ring"), RING), "a ring without focus")
    for name in TAB_ORDER:
        client.key("Tab")
        shows = client.fresh_shows()
        test.assertEqual(shows["focus"], {"item": name, "shown": True}, f"Tab to {name}")
        if name == "control":
            test.assertTrue(gd.near(ring_pixel(client, shows, "ring"), RING),
                            "no focus ring round the circle")
    for name in reversed(TAB_ORDER[:-1]):
        chord(client, "shift", "Tab")
        shows = client.fresh_shows()
        test.assertEqual(shows["focus"], {"item": name, "shown": True}, f"Shift+Tab to {name}")
    return shows


def check_keys_connect(test, client, login_id, timeout=30):
    """With an empty login field: Enter with 15 characters does nothing and
    leaves the field being edited, so the 16th typed right after goes in and
    Enter then connects; disconnected again, the Tab order; Space on the
    round control connects and, connected, disconnects; Enter in the field
    connects once more."""
    client.click_on("login", wait=0.5)
    client.type_text(login_id[:15])
    client.key("Return")
    shows = client.fresh_shows()
    test.assertEqual(shows["status"]["text"], "Please enter login ID above.", shows)
    test.assertEqual(shows["control"]["colour"], "grey", shows)
    test.assertFalse([line for line in client.debug_log() if line.startswith("Requesting")],
                     "Enter with 15 characters asked the service")
    # No click: the field still has the keyboard and its text cursor.
    client.type_text(login_id[15:])
    test.assertEqual(client.fresh_shows()["login"]["text"], login_id,
                     "the character typed after Enter was lost")
    client.key("Return")
    client.wait_log("VPN connected.", timeout=timeout)
    client.wait_shows(lambda s: s["control"]["colour"] == "green", "connected by Enter")
    client.click_on("control", wait=0.5)
    client.wait_log("VPN disconnected.", timeout=timeout)
    client.wait_shows(lambda s: s["control"]["colour"] == "red", "disconnected by a click")

    client.click_on("login", wait=0.5)
    client.park_mouse()
    check_tab_order(test, client)
    client.key("space")
    client.wait_until(lambda: client.debug_log().count("VPN connected.") == 2,
                      "the connection Space asked for", timeout=timeout)
    shows = client.wait_shows(lambda s: s["control"]["colour"] == "green", "connected")
    test.assertEqual(shows["focus"]["item"], "control", shows["focus"])
    client.key("space")
    client.wait_until(lambda: client.debug_log().count("VPN disconnected.") == 2,
                      "the disconnection Space asked for", timeout=timeout)
    client.wait_shows(lambda s: s["control"]["colour"] == "red", "disconnected")

    # Back in the field, Enter with the 16 characters connects, and the
    # tunnel is left up.
    client.click_on("login", wait=0.5)
    client.key("Return")
    client.wait_until(lambda: client.debug_log().count("VPN connected.") == 3,
                      "the connection Enter asked for", timeout=timeout)
    client.wait_shows(lambda s: s["control"]["colour"] == "green", "connected again")


def check_copied(test, client, copied, secrets):
    """`copied` is the log as shown when it was copied (the lines added
    since excepted), the secrets nowhere in it."""
    lines = copied.splitlines()
    log = client.debug_log()
    test.assertGreater(len(lines), 3, copied)
    test.assertEqual(lines, log[:len(lines)])
    for secret in secrets:
        test.assertNotIn(secret, copied)


def check_log_copies(test, client, secrets):
    """"Copy log" puts the whole log on the clipboard; in the open log's
    text, Ctrl+A and Ctrl+C copy it too. Neither holds `secrets`."""
    set_clipboard(MARKER)
    logged = len(client.debug_log())
    client.click_on("copy", wait=0.5)
    copied = client.wait_until(lambda: (lambda text: text != MARKER and text)(read_clipboard()),
                               "the log on the clipboard")
    check_copied(test, client, copied, secrets)
    test.assertGreaterEqual(len(copied.splitlines()), logged)

    if not client.shows()["log"]["open"]:
        client.click_on("log", wait=1.0)
    set_clipboard(MARKER)
    # The text field fills the log's view.
    client.click(*gd.centre(client.shows()["log"]["view"]), wait=0.5)
    test.assertEqual(client.fresh_shows()["focus"]["item"], "logText")
    chord(client, "ctrl", "a", "c")
    copied = client.wait_until(lambda: (lambda text: text != MARKER and text)(read_clipboard()),
                               "the selected log on the clipboard")
    check_copied(test, client, copied, secrets)
