"""Shows the client doing its job on a virtual display: it opens with the
stand-in's message of the day, takes a login ID, connects with a click on the
carrot and disconnects with a second click, saving a screenshot of each step.

Usage (from the project root, inside xvfb-run): python3 scripts/demo.py BIN_DIR SHOT_DIR
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import guidriver as gd  # noqa: E402

DEMO_ID = "DEMO4CARROT2TUNL"


def main():
    bin_dir, shot_dir = (os.path.abspath(a) for a in sys.argv[1:3])
    with tempfile.TemporaryDirectory(prefix="thistlecove-demo-") as tmp:
        run_dir, home = gd.prepare_run(tmp, bin_dir)
        env = dict(os.environ, HOME=home)
        client = gd.Client([os.path.join(bin_dir, "thistlecove")], run_dir, env, shot_dir, "demo")
        try:
            client.wait_window()
            shots = [client.circle("opened")[0]]
            client.click(*gd.LOGIN_FIELD, wait=0.5)
            client.type_text(DEMO_ID)
            shots.append(client.circle("ready")[0])
            client.click(*gd.CONTROL_CENTRE, wait=2.0)
            client.wait_log("VPN connected.")
            client.wait_until(
                lambda: any(line.startswith("Handshake with the server after")
                            for line in client.debug_log()), "the first handshake", timeout=30)
            client.click(*gd.DEBUG_LOG_HEADER, wait=1.0)
            client.park_mouse()
            shots.append(client.screenshot("connected"))
            client.click(*gd.CONTROL_CENTRE, wait=2.0)
            client.wait_log("VPN disconnected.")
            shots.append(client.circle("disconnected")[0])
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
