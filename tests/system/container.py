"""The throw-away system of container.sh, from Python tests.

    with Container(os.path.join(artifacts, "case")) as box:
        box.run(["systemctl", "is-system-running"])          # as root
        box.run(["id"], account="thistlecove-test-a")        # active on seat0
        box.run(["id"], account="...", session="no-seat")    # seatless login session
        box.run(["id"], account="...", session=None)         # no session at all
        box.start("window", ["./thistlecove"], account=...)  # a transient unit, not waited for
        box.share                                            # the same directory inside and out

A container that cannot be made here (not root, no systemd) raises Skip;
the test program turns it into exit status 77.
"""

import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "container.sh")
SKIP = 77


class Skip(Exception):
    pass


class Container:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.share = os.path.join(self.path, "share")

    def __enter__(self):
        self.up()
        return self

    def __exit__(self, *exc):
        self.down()

    def up(self):
        if os.path.exists(self.path):
            # A directory of an earlier run: its container is down (its
            # layers may stay when a run was killed).
            if os.path.exists(os.path.join(self.path, "pid")):
                subprocess.run(["bash", SCRIPT, "down", self.path], check=False)
            shutil.rmtree(self.path, ignore_errors=True)
        done = subprocess.run(["bash", SCRIPT, "up", self.path], capture_output=True, text=True)
        if done.returncode == SKIP:
            raise Skip(done.stderr.strip())
        if done.returncode != 0:
            raise RuntimeError("the container did not come up:\n" + done.stderr)
        if done.stderr:
            print(done.stderr, end="")

    def down(self):
        subprocess.run(["bash", SCRIPT, "down", self.path], check=False)

    @property
    def pid(self):
        """PID 1 of the container, as this machine sees it."""
        with open(os.path.join(self.path, "pid")) as f:
            return int(f.read())

    def _args(self, verb, unit, account, session, env):
        args = ["bash", SCRIPT, verb, self.path]
        if unit:
            args.append(unit)
        if account:
            args += ["--as", account,
                     {"seat": "--seat", "no-seat": "--no-seat", None: "--no-session"}[session]]
        for key, value in (env or {}).items():
            args += ["--env", f"{key}={value}"]
        return args + ["--"]

    def run(self, command, account=None, session="seat", env=None, check=False, timeout=120,
            **kwargs):
        """COMMAND inside, as root or as ACCOUNT; a CompletedProcess (text)."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        done = subprocess.run(self._args("run", None, account, session, env) + list(command),
                              timeout=timeout, **kwargs)
        if check and done.returncode != 0:
            raise AssertionError(f"{command} exited {done.returncode}: "
                                 f"{done.stdout or ''}{done.stderr or ''}")
        return done

    def sh(self, script, **kwargs):
        """A shell script inside, as root; its standard output (stripped)."""
        return self.run(["sh", "-c", script], **kwargs).stdout.strip()

    def start(self, unit, command, account=None, session="seat", env=None):
        """COMMAND as the transient unit UNIT, not waited for."""
        subprocess.run(self._args("start", unit, account, session, env) + list(command),
                       check=True, capture_output=True, text=True, timeout=60)

    def show(self, unit, *properties):
        """systemctl show: {property: value}."""
        out = self.run(["systemctl", "show", unit, "--property=" + ",".join(properties)],
                       check=True).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
