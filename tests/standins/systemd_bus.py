#!/usr/bin/python3
"""A private system bus with the systemd stand-in on it, for tests that
cannot hold a Python object for their lifetime (the C++ fixtures).

    systemd_bus.py start DIR   # prints DBUS_SYSTEM_BUS_ADDRESS=... once
                               # org.freedesktop.systemd1 is owned, and exits
                               # leaving the bus and the stand-in running
    systemd_bus.py stop DIR    # ends what start started there

The stand-in takes its state directory and knobs from this program's
environment (THISTLECOVE_SYSTEMCTL_STATE, THISTLECOVE_WG_CONFIG_DIR, ...:
see systemd_standin.py). DIR holds the bus's socket, configuration, pid files
and logs; it is made, and must not be there already. Run as root, root owns
the manager's name as on a real system; run as another account, that
account does.
"""

import os
import pwd
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = os.path.join(HERE, "system_bus.conf.in")
STANDIN = os.path.join(HERE, "systemd_standin.py")
POLICY_CONF = os.path.normpath(os.path.join(HERE, "..", "..", "packaging", "linux",
                                            "org.thistlecove.Tunnel1.conf"))
# Every process started here has it: stop ends only those.
MARK = "THISTLECOVE_SYSTEMD_BUS"
SECONDS = 15


def fail(text):
    print("systemd_bus.py: " + text, file=sys.stderr)
    sys.exit(1)


def log_tail(path):
    try:
        with open(path) as f:
            return f.read()[-2000:]
    except OSError:
        return "(no log)"


def read_address(fd, log):
    deadline = time.monotonic() + SECONDS
    text = b""
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            fail("dbus-daemon gave no address: " + log_tail(log))
        chunk = os.read(fd, 4096)
        if not chunk:
            fail("dbus-daemon ended: " + log_tail(log))
        text += chunk
    return text.decode().strip()


def start(directory):
    os.makedirs(directory)
    socket_path = os.path.join(directory, "system_bus_socket")
    services = os.path.join(directory, "services")
    os.makedirs(services)
    owner = ""
    if os.geteuid() != 0:
        name = pwd.getpwuid(os.geteuid()).pw_name
        owner = ('  <policy user="%s">\n    <allow own="org.freedesktop.systemd1"/>\n'
                 '  </policy>\n' % name)
    with open(CONFIG) as f:
        template = f.read()
    config = os.path.join(directory, "system.conf")
    with open(config, "w") as f:
        f.write(template.format(socket=socket_path, services=services, owner_policy=owner,
                                tunnel_conf=POLICY_CONF))
    env = dict(os.environ, **{MARK: directory})
    env.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
    daemon_log = os.path.join(directory, "dbus-daemon.log")
    read_end, write_end = os.pipe()
    with open(daemon_log, "w") as log:
        daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                   "--print-address=%d" % write_end],
                                  env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=log, pass_fds=(write_end,), start_new_session=True)
    os.close(write_end)
    with open(os.path.join(directory, "dbus.pid"), "w") as f:
        f.write("%d\n" % daemon.pid)
    address = read_address(read_end, daemon_log)
    os.close(read_end)
    ready = os.path.join(directory, "systemd-ready")
    standin_log = os.path.join(directory, "systemd-standin.log")
    with open(standin_log, "w") as log:
        standin = subprocess.Popen(["/usr/bin/python3", STANDIN, "--address", address,
                                    "--ready", ready],
                                   env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=log, start_new_session=True)
    with open(os.path.join(directory, "systemd.pid"), "w") as f:
        f.write("%d\n" % standin.pid)
    deadline = time.monotonic() + SECONDS
    while not os.path.exists(ready):
        if standin.poll() is not None or time.monotonic() > deadline:
            stop(directory)
            fail("the systemd stand-in did not own its name: " + log_tail(standin_log))
        time.sleep(0.02)
    print("DBUS_SYSTEM_BUS_ADDRESS=" + address, flush=True)


def ours(pid, directory):
    mark = ("%s=%s" % (MARK, directory)).encode()
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return mark in f.read().split(b"\0")
    except OSError:
        return False


def stop(directory):
    pids = []
    for name in ("systemd.pid", "dbus.pid"):
        try:
            with open(os.path.join(directory, name)) as f:
                pids.append(int(f.read()))
        except (OSError, ValueError):
            pass
    pids = [pid for pid in pids if ours(pid, directory)]
    for sig, seconds in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + seconds
        while any(ours(pid, directory) for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.02)
        pids = [pid for pid in pids if ours(pid, directory)]
        if not pids:
            return


def main(argv):
    if len(argv) != 2 or argv[0] not in ("start", "stop") or not os.path.isabs(argv[1]):
        sys.exit(__doc__)
    if argv[0] == "start":
        start(argv[1])
    else:
        stop(argv[1])


if __name__ == "__main__":
    main(sys.argv[1:])
