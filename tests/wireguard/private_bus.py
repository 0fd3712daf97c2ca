#!/usr/bin/env python3
"""The soak's system bus (bench/soak.sh, netns.sh), for its bash:
system_bus.SystemBus kept running in the namespaces this process was started
in, so that the tunnel service it activates (as root) runs systemctl,
wg-quick and wg there. (The real-tunnel test has the real bus instead.)

    private_bus.py DIR BIN_DIR ADDRESS_FILE UID [NAME=VALUE ...]

DIR holds the bus (DIR/system-bus); BIN_DIR the build's thistlecove-tunnel.
polkit answers as for a local active session to UID, and to nobody else
(root aside). The service's environment is this process's with the
NAME=VALUE settings on top: what dbus-daemon hands to what it activates.
Once the bus and polkit are up, the bus's address is written to
ADDRESS_FILE; SIGTERM, SIGINT or SIGHUP ends the bus and all it started.
Exit status 0 after a clean end, 1 when the bus could not start.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))
import system_bus  # noqa: E402


class Stop(Exception):
    pass


def stop(signum, frame):
    # Once: a second signal must not cut the bus's own clean-up short.
    for other in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(other, signal.SIG_IGN)
    raise Stop()


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    tmpdir, bin_dir, address_file, uid = argv[:4]
    env = dict(os.environ)
    for setting in argv[4:]:
        name, sep, value = setting.partition("=")
        if not sep or not name:
            sys.exit(f"private_bus.py: not NAME=VALUE: {setting!r}")
        env[name] = value
    # Caught, not blocked: the bus's processes must not inherit a mask that
    # would make them deaf to the terminate at the end.
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop)
    try:
        with system_bus.SystemBus(tmpdir, bin_dir, env, {str(int(uid)): {"session": "active"}}) as bus:
            partial = address_file + ".tmp"
            with open(partial, "w") as f:
                f.write(bus.address + "\n")
            os.replace(partial, address_file)
            print(f"private_bus.py: {bus.address}, polkit allows uid {uid}", flush=True)
            while True:
                signal.pause()
    except Stop:
        return 0
    except system_bus.BusError as e:
        print(f"private_bus.py: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
