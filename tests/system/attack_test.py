#!/usr/bin/python3
"""Accounts that attack the tunnel service, against the installed package,
the real polkitd, systemd's wg-quick@Thistlecove and wireguard-go: account b,
without a session, has an authentication agent that never answers ask about
its own Connect; meanwhile the person at the computer (a, active on seat0)
connects, disconnects and force-disconnects a start that never ends; b's
question is cancelled when b's process ends; b floods the questions anyone
may ask while a's are still answered at once; a thousand questions start
no program.

    attack_test.py DEB ARTIFACT_DIR [OPENRESOLV_DEB]

Needs root and a container (container.py); exit status 77 where one cannot
be made or openresolv's package is missing (scripts/setup.sh fetches it).
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
from container import SKIP, Container, Skip  # noqa: E402
import session_window as sw  # noqa: E402

CALLER = os.path.join(REPO, "tests", "service_bus", "bus_caller.py")
AGENT = os.path.join(HERE, "hanging_agent.py")
OPENRESOLV = os.path.expanduser("~/.cache/thistlecove/openresolv.deb")
A, B = "thistlecove-test-a", "thistlecove-test-b"
TUNNEL = "Thistlecove"
ERROR = "org.thistlecove.Tunnel1.Error."
# wireguard-go brings the interface up without a peer answering. The
# service refuses a loopback endpoint (127.0.0.1 is InvalidValue), so the
# far end is a documentation address nothing needs to answer from.
GOOD = (TUNNEL, "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=",
        "aIaO3k/Pz8mQ1vTn6Yr0bLc5Hd2Wf9Ej7gKs4Ux2Vkg=", "10.7.0.2", "192.0.2.1")
NEVER_STARTS = "/run/systemd/system/wg-quick@Thistlecove.service.d/never.conf"
# What the person at the computer waits at most for an answer that waits on
# nobody else.
PROMPT = 1.0
DEB = ARTIFACTS = None
TIMES = {}


class Inside:
    """A process inside the container as `account` (container.sh run, whose
    standard input and output are the process's), writing JSON lines."""

    def __init__(self, box, account, session, command):
        argv = box._args("run", None, account, session, None) + command
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("{"):
                self.lines.put(json.loads(line))

    def wait(self, predicate, what, seconds=30):
        deadline = time.monotonic() + seconds
        while True:
            for record in self.seen:
                if predicate(record):
                    return record
            try:
                self.seen.append(self.lines.get(timeout=min(1.0, max(0.01, deadline
                                                                     - time.monotonic()))))
                continue
            except queue.Empty:
                if self.process.poll() is None and time.monotonic() < deadline:
                    continue
                raise AssertionError(f"timed out waiting for {what}; saw {self.seen}") from None

    def end(self):
        """Its standard input closed, it ends (and its connection with it)."""
        if not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=10)


class Caller(Inside):
    """bus_caller.py: one bus connection of `account`."""

    def __init__(self, box, account, session):
        super().__init__(box, account, session, ["/usr/bin/python3", CALLER])
        self.name = self.wait(lambda r: "name" in r, f"{account}'s connection")["name"]
        self.count = 0

    def send(self, method, *args, interactive=False, count=1):
        self.count += 1
        key = f"{method}-{self.count}"
        self.sent = time.monotonic()
        self.process.stdin.write(json.dumps({"id": key, "method": method, "args": list(args),
                                             "interactive": interactive, "count": count}) + "\n")
        self.process.stdin.flush()
        return key

    def result(self, key, seconds=60):
        return self.wait(lambda r: r.get("id") == key, key, seconds)

    def call(self, method, *args, **kw):
        return self.result(self.send(method, *args, **kw))


class AttackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Container(os.path.join(ARTIFACTS, "box"))
        cls.box.up()
        try:
            sw.install(cls.box, DEB, OPENRESOLV)
        except BaseException:
            cls.box.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.down()

    def caller(self, account, session):
        c = Caller(self.box, account, session)
        self.addCleanup(c.end)
        return c

    def unit(self):
        return self.box.show("wg-quick@Thistlecove", "ActiveState", "Job")

    def assert_answer(self, result, expected=""):
        self.assertEqual(list(result["errors"]), [expected], result)

    def test_a_hanging_agent_of_b_holds_nothing_of_a(self):
        b = self.caller(B, None)
        agent = Inside(self.box, B, None, ["/usr/bin/python3", AGENT, b.name])
        self.addCleanup(agent.end)
        agent.wait(lambda r: "registered" in r, "b's agent registered")
        held = b.send("Connect", *GOOD, interactive=True)
        begin = agent.wait(lambda r: "begin" in r, "polkitd asking b's agent")
        self.assertEqual(begin["action"], "org.thistlecove.tunnel.change")

        a = self.caller(A, "seat")
        connect = a.call("Connect", *GOOD, interactive=True)
        self.assert_answer(connect)
        TIMES["a's Connect during b's question"] = connect["last"]
        self.assertLess(connect["last"], PROMPT, "a's Connect waited")
        self.assertEqual(self.unit()["ActiveState"], "active")
        disconnect = a.call("Disconnect", TUNNEL, interactive=True)
        self.assert_answer(disconnect)
        TIMES["a's Disconnect during b's question"] = disconnect["last"]
        self.assertLess(disconnect["last"], PROMPT, "a's Disconnect waited")

        # A start that never ends: a's "Force Disconnect" ends a's own attempt.
        self.box.sh(f"mkdir -p {os.path.dirname(NEVER_STARTS)} && printf "
                    f"'[Service]\\nExecStartPre=/bin/sleep infinity\\n' > {NEVER_STARTS} && "
                    "systemctl daemon-reload", check=True)
        self.addCleanup(self.box.sh, f"rm -f {NEVER_STARTS} && systemctl daemon-reload")
        slow = a.send("Connect", *GOOD, interactive=True)
        sw.wait_until(lambda: self.unit()["Job"] != "", "a's start job", timeout=30)
        force = a.call("Disconnect", TUNNEL, interactive=True)
        self.assert_answer(force)
        TIMES["a's Force Disconnect of a start that never ends"] = force["last"]
        self.assert_answer(a.result(slow), ERROR + "Stopped")
        self.assertEqual(self.unit(), {"ActiveState": "inactive", "Job": ""})
        self.assertFalse([r for r in b.seen if r.get("id") == held], "b's question was answered")

        # b's process ends: the service has polkitd cancel its question.
        ended = time.monotonic()
        b.end()
        cancel = agent.wait(lambda r: r.get("cancel") == begin["begin"], "CancelAuthentication")
        TIMES["b's process ended to its agent's CancelAuthentication"] = round(
            cancel["at"] - ended, 3)
        self.assertLess(cancel["at"] - ended, 5.0)

    def test_a_flood_from_b_waits_on_nobody(self):
        a = self.caller(A, "seat")
        # A connection of b each: the bus turns away what one connection
        # sends beyond its pending replies (LimitsExceeded).
        b, b2 = self.caller(B, None), self.caller(B, None)
        states = b.send("GetState", TUNNEL, count=1000)
        statistics = b2.send("GetStatistics", TUNNEL, count=1000)
        mine = a.call("GetState", TUNNEL)
        self.assert_answer(mine)
        TIMES["a's GetState during b's flood"] = mine["last"]
        self.assertLess(mine["last"], PROMPT)
        flood = b.result(states, 120)
        TIMES["b's 1000 GetState, last answer"] = flood["last"]
        TIMES["b's GetState answers"] = flood["errors"]
        refused = b2.result(statistics, 120)
        TIMES["b's GetStatistics answers"] = refused["errors"]
        # Without a session b reads no statistics, however it asks.
        self.assertNotIn("", refused["errors"], refused)
        self.assertIn(ERROR + "NotAuthorized", refused["errors"], refused)

    def test_questions_start_no_program(self):
        # The person at the computer, with the tunnel up: the state comes
        # from systemd's signals and the statistics from wireguard-go's
        # socket, so no answer runs systemctl or wg.
        a = self.caller(A, "seat")
        self.assert_answer(a.call("Connect", *GOOD, interactive=True))
        self.addCleanup(a.call, "Disconnect", TUNNEL, interactive=True)
        # polkit's yes stands 10 s for a's connection: asked once, here.
        self.assert_answer(a.call("GetStatistics", TUNNEL))
        service = self.box.show("thistlecove-tunnel", "MainPID")["MainPID"]
        last_pid = "cat /proc/sys/kernel/ns_last_pid"
        first, second = int(self.box.sh(last_pid)), int(self.box.sh(last_pid))
        reading = second - first  # what one reading itself starts
        answers = {}
        # Batches below the bus's pending replies per connection (128), so
        # that every call reaches the service.
        for method in ("GetState", "GetStatistics") * 5:
            for error, count in a.call(method, TUNNEL, count=100)["errors"].items():
                answers[error] = answers.get(error, 0) + count
        started = int(self.box.sh(last_pid)) - second - reading
        TIMES["programs started during 1,000 calls"] = started
        self.assertEqual(answers, {"": 1000})
        self.assertEqual(self.box.show("thistlecove-tunnel", "MainPID")["MainPID"], service,
                         "the service started anew")
        # Room for the container's own life meanwhile; a program a call
        # would be a thousand.
        self.assertLessEqual(started, 2)


def main():
    global DEB, ARTIFACTS, OPENRESOLV
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    DEB, ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:3])
    if len(sys.argv) == 4:
        OPENRESOLV = os.path.abspath(sys.argv[3])
    if not os.path.isfile(OPENRESOLV):
        print(f"SKIP: no openresolv package at {OPENRESOLV} (scripts/setup.sh fetches it)")
        return SKIP
    os.makedirs(ARTIFACTS, exist_ok=True)
    started = time.monotonic()
    try:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(AttackTest)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    except Skip as why:
        print("SKIP:", why)
        return SKIP
    if result.errors and all(isinstance(e[0], unittest.suite._ErrorHolder) and "Skip" in e[1]
                             for e in result.errors):
        print("SKIP:", result.errors[0][1].strip().splitlines()[-1])
        return SKIP
    print(json.dumps(TIMES, indent=1))
    print(f"attack_test: {time.monotonic() - started:.1f} s")
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
