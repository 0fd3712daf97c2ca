"""Shows the client doing its job on a virtual display: it opens with the
stand-in's message of the day, takes a login ID, connects with a click on the
carrot and disconnects with a second click, saving a screenshot of each step.
The window runs as an ordinary account and changes the tunnel through the
tunnel service, started as root on a private system bus with the
systemd stand-in (the settings in this environment) and a polkit stand-in that
allows that account. With --interactive, it only starts the window, as the
user running this, on the display already set, and waits until it closes.

Usage (from the project root):
    xvfb-run python3 scripts/demo.py BIN_DIR SHOT_DIR
    python3 scripts/demo.py BIN_DIR SHOT_DIR --interactive
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "standins"))
import guidriver as gd  # noqa: E402
import system_bus  # noqa: E402

DEMO_ID = "DEMO4CARROT2TUNL"


def window_env(bus, tmp, uid):
    """A home and a runtime directory of the account's own, and the bus."""
    os.chmod(tmp, 0o755)
    run_dir, home = gd.prepare_run(tmp, None)
    runtime = os.path.join(tmp, "runtime")
    os.makedirs(runtime, mode=0o700)
    for path in (run_dir, home, runtime):
        os.chown(path, uid, system_bus.account_gid(uid))
    return run_dir, dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime,
                         DBUS_SYSTEM_BUS_ADDRESS=bus.address)


def main():
    bin_dir, shot_dir = (os.path.abspath(a) for a in sys.argv[1:3])
    interactive = "--interactive" in sys.argv[3:]
    uid = os.getuid() if interactive else system_bus.ordinary_uids()[0]
    with tempfile.TemporaryDirectory(prefix="thistlecove-demo-") as tmp, \
            system_bus.SystemBus(tmp, bin_dir, os.environ,
                                 {str(uid): {"session": "active"}}) as bus:
        run_dir, env = window_env(bus, tmp, uid)
        if interactive:
            subprocess.run([os.path.join(bin_dir, "thistlecove")], cwd=run_dir, env=env)
            return
        # The build reports what each frame shows: the clicks aim at that.
        client = gd.Client([os.path.join(bin_dir, "thistlecove")], run_dir, env, shot_dir, "demo",
                           reports_frames=True, user=uid)
        try:
            client.wait_window()
            shots = [client.screenshot("opened")]
            client.wait_shows(lambda s: s["status"]["text"] != "Checking the tunnel...",
                              "the tunnel's state known")
            client.click_on("login", wait=0.5)
            client.type_text(DEMO_ID)
            shots.append(client.screenshot("ready"))
            client.click_on("control", wait=2.0)
            client.wait_log("VPN connected.")
            client.wait_until(
                lambda: any(line.startswith("Handshake with the server after")
                            for line in client.debug_log()), "the first handshake", timeout=30)
            client.click_on("log", wait=1.0)
            client.park_mouse()
            shots.append(client.screenshot("connected"))
            client.click_on("control", wait=2.0)
            client.wait_log("VPN disconnected.")
            shots.append(client.screenshot("disconnected"))
        finally:
            client.close()
    print("Debug log:")
    for line in client.debug_log():
        print("  " + line)
    print("Screenshots:")
    for shot in shots:
        print("  " + shot)


if __name__ == "__main__":
    main()
