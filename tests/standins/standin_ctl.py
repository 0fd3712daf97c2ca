#!/usr/bin/env python3
"""Starts and stops the service stand-in (service.py) for tests.

Shell / system() use (each returns only when done; exit status 0 = success):

    standin_ctl.py start [--certs DIR] [--timeout S] [--bind A] [--no-ipv6] STATE_DIR [PORT]
    standin_ctl.py stop STATE_DIR
    standin_ctl.py scenario STATE_DIR FILE      (FILE "-" = stdin; installed atomically)
    standin_ctl.py certs DIR                    (only make the test CA)

"start" makes the test CA (in --certs, else $STANDIN_CERTS, else
STATE_DIR/certs), stops a stand-in still running from the same STATE_DIR,
launches service.py in the background (output in STATE_DIR/service.log) and
waits until it listens. The client's CA file is CERTS/ca.pem.

Python use:

    import standin_ctl
    with standin_ctl.Standin(state_dir, port=48443) as s:
        s.set_scenario({"routes": {"/motd.txt": {"body": "hi"}}})
        ...
        s.requests()        # request lines as received
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(HERE, "service.py")
MAKE_CA = os.path.join(HERE, "make_test_ca.sh")
DEFAULT_PORT = 48443
_children = {}  # pid -> Popen, to reap servers this process started


class StandinError(Exception):
    pass


def make_certs(certs_dir):
    """Makes (or keeps) the test CA in certs_dir; returns the absolute path."""
    certs_dir = os.path.abspath(certs_dir)
    r = subprocess.run(["bash", MAKE_CA, certs_dir], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise StandinError(f"make_test_ca.sh {certs_dir} failed:\n{r.stdout.decode(errors='replace')}")
    return certs_dir


def write_atomic(path, data):
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def set_scenario(state_dir, scenario):
    """Installs a scenario (dict, or JSON text/bytes given verbatim)."""
    if isinstance(scenario, dict):
        scenario = json.dumps(scenario, indent=1)
    if isinstance(scenario, str):
        scenario = scenario.encode("utf-8")
    write_atomic(os.path.join(state_dir, "scenario.json"), scenario)


def requests(state_dir):
    """Request lines received so far, as bytes-faithful latin-1 text."""
    try:
        with open(os.path.join(state_dir, "requests.log"), "rb") as f:
            return f.read().decode("latin-1").splitlines()
    except FileNotFoundError:
        return []


def request_details(state_dir):
    try:
        with open(os.path.join(state_dir, "requests.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def clear_requests(state_dir):
    for name in ("requests.log", "requests.jsonl"):
        try:
            os.remove(os.path.join(state_dir, name))
        except FileNotFoundError:
            pass


def _pidfile(state_dir):
    return os.path.join(state_dir, "service.pid")


def _alive(pid):
    """True if pid runs (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _is_our_service(pid, state_dir):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return False
    return SERVICE.encode() in argv and os.path.abspath(state_dir).encode() in argv


def _running_pid(state_dir):
    try:
        with open(_pidfile(state_dir)) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return None
    if _alive(pid) and _is_our_service(pid, state_dir):
        return pid
    return None


def _log_tail(state_dir, lines=20):
    try:
        with open(os.path.join(state_dir, "service.log"), errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(no service.log)\n"


def stop(state_dir, timeout=5.0):
    """Stops the stand-in of state_dir. Returns False if none was running."""
    state_dir = os.path.abspath(state_dir)
    pid = _running_pid(state_dir)
    if pid is not None:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + timeout
        while _alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if _alive(pid):
            os.kill(pid, signal.SIGKILL)
            deadline = time.monotonic() + 2
            while _alive(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
    proc = _children.pop(pid, None)
    if proc is not None:
        proc.wait()
    for name in ("service.pid", "ready"):
        try:
            os.remove(os.path.join(state_dir, name))
        except FileNotFoundError:
            pass
    return pid is not None


def start(state_dir, port=DEFAULT_PORT, certs_dir=None, timeout=10.0, bind=None, no_ipv6=False):
    """Starts service.py in the background; returns (pid, port, certs_dir)
    once it listens. Raises StandinError otherwise."""
    state_dir = os.path.abspath(state_dir)
    os.makedirs(state_dir, exist_ok=True)
    certs_dir = make_certs(certs_dir or os.environ.get("STANDIN_CERTS") or os.path.join(state_dir, "certs"))
    if stop(state_dir):
        print(f"standin: stopped an earlier stand-in of {state_dir}", file=sys.stderr)

    ready = os.path.join(state_dir, "ready")
    cmd = [sys.executable, SERVICE, "--state", state_dir, "--certs", certs_dir,
           "--port", str(port), "--pidfile", _pidfile(state_dir)]
    if bind:
        cmd += ["--bind", bind]
    if no_ipv6:
        cmd.append("--no-ipv6")
    with open(os.path.join(state_dir, "service.log"), "ab") as log:
        # Own session and no inherited pipes: a caller that captures our
        # output (ctest, system()) must not wait for the server to exit.
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True, close_fds=True)
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(ready) as f:
                fields = dict(line.split(None, 1) for line in f.read().splitlines() if " " in line)
            if fields.get("pid") == str(proc.pid):
                _children[proc.pid] = proc
                return proc.pid, int(fields["port"]), certs_dir
        except (OSError, ValueError, KeyError):
            pass
        code = proc.poll()
        if code is not None:
            raise StandinError(f"service.py exited with status {code} before listening "
                               f"on port {port}:\n{_log_tail(state_dir)}")
        if time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            raise StandinError(f"service.py not listening after {timeout:g} s:\n{_log_tail(state_dir)}")
        time.sleep(0.05)


class Standin:
    """Context manager around start()/stop() for Python test drivers."""

    def __init__(self, state_dir, port=DEFAULT_PORT, certs_dir=None, **kw):
        self.state_dir = os.path.abspath(state_dir)
        self._args = dict(port=port, certs_dir=certs_dir, **kw)
        self.pid = self.port = self.certs_dir = None

    @property
    def ca_file(self):
        return os.path.join(self.certs_dir, "ca.pem")

    def url(self, path="/"):
        return f"https://localhost:{self.port}{path}"

    def set_scenario(self, scenario):
        set_scenario(self.state_dir, scenario)

    def requests(self):
        return requests(self.state_dir)

    def request_details(self):
        return request_details(self.state_dir)

    def clear_requests(self):
        clear_requests(self.state_dir)

    def __enter__(self):
        self.pid, self.port, self.certs_dir = start(self.state_dir, **self._args)
        return self

    def __exit__(self, *exc):
        stop(self.state_dir)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="standin", description="Run the service stand-in for tests")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("start", help="start in the background and wait until it listens")
    p.add_argument("state_dir")
    p.add_argument("port", nargs="?", type=int, default=DEFAULT_PORT)
    p.add_argument("--certs", help="test CA directory (default $STANDIN_CERTS or STATE_DIR/certs)")
    p.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for it (default 10)")
    p.add_argument("--bind")
    p.add_argument("--no-ipv6", action="store_true")
    p = sub.add_parser("stop", help="stop the stand-in of STATE_DIR")
    p.add_argument("state_dir")
    p = sub.add_parser("scenario", help="install a scenario file atomically")
    p.add_argument("state_dir")
    p.add_argument("file", help='JSON file, "-" for stdin')
    p = sub.add_parser("certs", help="only make the test CA")
    p.add_argument("certs_dir")
    a = ap.parse_args(argv)

    try:
        if a.cmd == "start":
            pid, port, certs = start(a.state_dir, a.port, a.certs, a.timeout, a.bind, a.no_ipv6)
            print(f"standin: https://localhost:{port}/ pid {pid}, CA {certs}/ca.pem")
        elif a.cmd == "stop":
            if not stop(a.state_dir):
                print(f"standin: none running for {a.state_dir}", file=sys.stderr)
        elif a.cmd == "scenario":
            data = sys.stdin.buffer.read() if a.file == "-" else open(a.file, "rb").read()
            json.loads(data.decode("utf-8"))  # refuse to install a broken one by accident
            os.makedirs(a.state_dir, exist_ok=True)
            set_scenario(a.state_dir, data)
        elif a.cmd == "certs":
            print(make_certs(a.certs_dir))
    except (StandinError, OSError, ValueError) as e:
        print(f"standin: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
