"""The tunnel service with callers that do not play fair, on a private system
bus with the polkit stand-in: a question polkit never answers holds nobody
else, one question per caller, cancelled when the caller leaves, interaction
only when asked, statistics for the person at the computer alone, a bounded
number of calls per caller, and numbered log lines.

    python3 service_callers_test.py BIN_DIR     (as root; exit 77 = skipped)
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
sys.path.insert(0, HERE)
import service_bus_test as base  # noqa: E402
from bus_watch import BusWatch  # noqa: E402
from service_bus_test import ACTION, ERROR, GOOD, STATISTICS, TUNNEL, sb  # noqa: E402

CALLER = os.path.join(HERE, "bus_caller.py")
# Far below the service's own deadlines: a refusal or an answer that does
# not wait on anyone comes at once.
AT_ONCE = 2.0
OK = ""


class Caller:
    """One bus connection of `uid` (bus_caller.py)."""

    def __init__(self, test, uid):
        self.process = subprocess.Popen(sb.user_argv(uid, [sb.SYSTEM_PYTHON, CALLER]),
                                        env=test.bus.user_env(), cwd="/", text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        test.addCleanup(self.close)
        self.results = queue.Queue()
        self.done = {}
        threading.Thread(target=self._read, daemon=True).start()
        self.name = self.results.get(timeout=sb.START_SECONDS)["name"]
        self.count = 0

    def _read(self):
        for line in self.process.stdout:
            self.results.put(json.loads(line))

    def send(self, method, *args, interactive=False, count=1):
        self.count += 1
        key = f"{method}-{self.count}"
        self.process.stdin.write(json.dumps({"id": key, "method": method, "args": list(args),
                                             "interactive": interactive, "count": count}) + "\n")
        self.process.stdin.flush()
        return key

    def result(self, key, seconds=30):
        deadline = time.monotonic() + seconds
        while key not in self.done:
            record = self.results.get(timeout=max(0.01, deadline - time.monotonic()))
            self.done[record["id"]] = record
        return self.done[key]

    def call(self, method, *args, **kw):
        return self.result(self.send(method, *args, **kw))

    def close(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


def reason(result):
    """The one error name of a command's replies, without the prefix; OK for none."""
    assert len(result["errors"]) == 1, result
    (name,) = result["errors"]
    return name[len(ERROR):] if name.startswith(ERROR) else name


class CallersTest(base.TunnelServiceBusTest):
    def rules(self, b_answers=None, b_session="none"):
        return {str(base.PERSON): {"session": "active"},
                str(base.STRANGER): {"session": b_session, "answers": b_answers or {}}}

    def asked(self, uid, action=ACTION):
        return [c for c in self.bus.polkit_calls() if c["uid"] == uid and c["action"] == action]

    def wait_asked(self, uid, count, action=ACTION):
        return sb.wait_for(lambda: len(self.asked(uid, action)) >= count and self.asked(uid, action),
                           f"{count} questions for uid {uid}")

    def timed(self, uid, method, *args, **kw):
        started = time.monotonic()
        r = self.call(uid, method, *args, **kw)
        return r, time.monotonic() - started

    def test_a_question_polkit_never_answers_holds_nobody_else(self):
        cases = [  # (b's unanswered change, a's start takes, a's changes and their answers)
            ("Connect", "0", [("Connect", GOOD, OK), ("Disconnect", (TUNNEL,), OK)]),
            ("Disconnect", "0", [("Connect", GOOD, OK), ("Disconnect", (TUNNEL,), OK)]),
        ]
        for b_method, start, steps in cases:
            with self.subTest(b=b_method):
                self.fresh()
                self.start(start_seconds=start, rules=self.rules({ACTION: "hang"}))
                b = Caller(self, base.STRANGER)
                b_args = GOOD if b_method == "Connect" else (TUNNEL,)
                held = b.send(b_method, *b_args, interactive=True)
                self.wait_asked(base.STRANGER, 1)
                for method, args, expected in steps:
                    r, seconds = self.timed(base.PERSON, method, *args)
                    self.assertEqual(base.error_of(r), None if expected == OK else ERROR + expected,
                                     r.stderr)
                    self.assertLess(seconds, AT_ONCE * 3, f"a's {method} waited on b's question")
                # b's own second change, from the same bus name: refused at once.
                again = b.call("Connect", *GOOD, interactive=True)
                self.assertEqual(reason(again), "AuthorizationPending")
                self.assertLess(again["last"], AT_ONCE)
                self.assertEqual(len(self.asked(base.STRANGER)), 1)
                self.assertNotIn(held, b.done)

    def test_one_question_per_caller(self):
        cases = [  # (first change, second change, second's answer or None: asked anew)
            ("Connect", "Connect", "AuthorizationPending"),
            ("Disconnect", "Disconnect", "AuthorizationPending"),
            ("Disconnect", "Connect", "AuthorizationPending"),
            # "Force Disconnect" while its own Connect is asked: takes it back.
            ("Connect", "Disconnect", None),
        ]
        args = {"Connect": GOOD, "Disconnect": (TUNNEL,)}
        for first, second, answer in cases:
            with self.subTest(first=first, second=second):
                self.fresh()
                self.start(rules=self.rules({ACTION: "hang"}))
                with BusWatch(self.bus, self.tmp) as watch:
                    b = Caller(self, base.STRANGER)
                    held = b.send(first, *args[first], interactive=True)
                    (asked,) = self.wait_asked(base.STRANGER, 1)
                    again = b.send(second, *args[second], interactive=True)
                    if answer:
                        self.assertEqual(reason(b.result(again)), answer)
                        self.assertLess(b.result(again)["last"], AT_ONCE)
                        self.assertEqual(len(self.asked(base.STRANGER)), 1)
                        self.assertNotIn(held, b.done)
                        self.assertEqual(watch.cancelled(), [])
                    else:
                        self.assertEqual(reason(b.result(held)), "Stopped")
                        self.wait_asked(base.STRANGER, 2)
                        sb.wait_for(watch.cancelled, "the first question cancelled")
                        self.assertEqual(watch.cancelled(), [asked["cancellation_id"]])
                        self.assertNotIn(again, b.done)

    def test_force_disconnect_while_another_account_waits_on_polkit(self):
        self.start(start_seconds="infinity", rules=self.rules({ACTION: "hang"}))
        slow = self.call_in_background(base.PERSON, "Connect", *GOOD)
        sb.wait_for(lambda: self.unit("enabled"), "a's slow Connect's unit enabled")
        b = Caller(self, base.STRANGER)
        b.send("Disconnect", TUNNEL, interactive=True)
        self.wait_asked(base.STRANGER, 1)
        stop, seconds = self.timed(base.PERSON, "Disconnect", TUNNEL)
        self.assert_ok(stop)
        out, err = slow.communicate(timeout=60)
        self.assertIn(ERROR + "Stopped", err)
        self.assertFalse(self.unit("enabled") or self.unit("active"))

    def test_questions_are_cancelled_when_their_caller_leaves(self):
        self.start(rules=self.rules({ACTION: "hang"}))
        with BusWatch(self.bus, self.tmp) as watch:
            callers = [Caller(self, base.STRANGER) for _ in range(5)]
            for c in callers[:4]:
                c.send("Connect", *GOOD, interactive=True)
            asked = self.wait_asked(base.STRANGER, 4)
            # An account's questions are few, over all its connections.
            fifth = callers[4].call("Connect", *GOOD, interactive=True)
            self.assertEqual(reason(fifth), "AuthorizationPending")
            ids = [c["cancellation_id"] for c in asked]
            self.assertEqual(len(set(ids)), 4, ids)
            self.assertNotIn("", ids)
            by_name = {c["subject_name"]: c["cancellation_id"] for c in asked}
            callers[1].close()
            sb.wait_for(watch.cancelled, "a CancelCheckAuthorization")
            self.assertEqual(watch.cancelled(), [by_name[callers[1].name]])
            # Its place is free again.
            callers[4].send("Connect", *GOOD, interactive=True)
            self.wait_asked(base.STRANGER, 5)

    def test_questions_are_cancelled_at_their_deadline(self):
        cases = [("Connect", GOOD, ACTION), ("GetStatistics", (TUNNEL,), STATISTICS)]
        for method, args, action in cases:
            with self.subTest(method):
                self.fresh()
                self.bus = None
                self.start_with({"THISTLECOVE_TEST_POLKIT_SECONDS": "2"},
                                rules=self.rules({action: "hang"}))
                with BusWatch(self.bus, self.tmp) as watch:
                    b = Caller(self, base.STRANGER)
                    answer = b.call(method, *args, interactive=True)
                    self.assertEqual(reason(answer), "NotAuthorized")
                    self.assertGreaterEqual(answer["last"], 1.5)
                    (asked,) = self.asked(base.STRANGER, action)
                    sb.wait_for(watch.cancelled, "the question cancelled")
                    self.assertEqual(watch.cancelled(), [asked["cancellation_id"]])

    def test_interaction_only_when_the_call_allows_it(self):
        self.start(rules={str(base.PERSON): {"session": "active"}})
        cases = [  # (method, args, interactive flag on the call, flags polkit gets)
            ("Connect", GOOD, True, 1), ("Connect", GOOD, False, 0),
            ("Disconnect", (TUNNEL,), True, 1), ("Disconnect", (TUNNEL,), False, 0),
            ("GetStatistics", (TUNNEL,), True, 0),
        ]
        for method, args, interactive, flags in cases:
            with self.subTest(method, interactive=interactive):
                c = Caller(self, base.PERSON)
                before = len(self.bus.polkit_calls())
                answer = reason(c.call(method, *args, interactive=interactive))
                # Statistics fail without a tunnel, once polkit has said yes.
                self.assertIn(answer, (OK, "StatisticsFailed"))
                calls = self.bus.polkit_calls()[before:]
                self.assertEqual([(x["subject_name"], x["flags"]) for x in calls],
                                 [(c.name, flags)])

    def test_statistics_for_the_person_at_the_computer(self):
        self.start(rules={str(base.PERSON): {"session": "active"},
                          str(base.STRANGER): {"session": "none"}})
        self.assert_ok(self.call(base.PERSON, "Connect", *GOOD))
        cases = [  # (uid, session, expected)
            (base.PERSON, "active", OK), (base.STRANGER, "none", "NotAuthorized"),
            (base.STRANGER, "inactive", "NotAuthorized"),
        ]
        for uid, session, expected in cases:
            with self.subTest(uid=uid, session=session):
                rules = dict(self.bus._rules)
                rules[str(uid)] = {"session": session}
                self.bus.set_rules(rules)
                c = Caller(self, uid)
                # Pipelined and then once more: polkit is asked once for the name.
                self.assertEqual(reason(c.call("GetStatistics", TUNNEL, count=4)), expected)
                self.assertEqual(reason(c.call("GetStatistics", TUNNEL)), expected)
                names = [x["subject_name"] for x in self.bus.polkit_calls()
                         if x["action"] == STATISTICS]
                self.assertEqual(names.count(c.name), 1, names)
                self.assertEqual(self.call(uid, "GetState", TUNNEL).stdout.strip(),
                                 "('running',)")

    def test_calls_held_per_caller_are_few(self):
        self.start(rules=self.rules({ACTION: "hang", STATISTICS: "hang"}))
        b = Caller(self, base.STRANGER)
        b.send("Connect", *GOOD, interactive=True)
        self.wait_asked(base.STRANGER, 1)
        # A name holds four calls: its question and three statistics calls.
        b.send("GetStatistics", TUNNEL, count=3)
        more = b.call("GetStatistics", TUNNEL, count=2)
        self.assertEqual(more["errors"], {ERROR + "TooManyCalls": 2})
        self.assertLess(more["last"], AT_ONCE)
        # An account holds eight, over all its names.
        b2, b3 = Caller(self, base.STRANGER), Caller(self, base.STRANGER)
        b2.send("GetStatistics", TUNNEL, count=4)
        sb.wait_for(lambda: len(self.asked(base.STRANGER, STATISTICS)) == 2, "b2's question")
        self.assertEqual(reason(b3.call("GetStatistics", TUNNEL)), "TooManyCalls")
        # Questions anyone may ask wait on nobody: the bus itself turns
        # away what one connection sends beyond its pending replies.
        flood = b3.call("GetState", TUNNEL, count=1000)
        self.assertLessEqual(set(flood["errors"]), {OK, "org.freedesktop.DBus.Error.LimitsExceeded"})
        self.assertGreaterEqual(flood["errors"].get(OK, 0), 100)
        r, seconds = self.timed(base.PERSON, "GetState", TUNNEL)
        self.assert_ok(r)
        self.assertLess(seconds, AT_ONCE)
        self.assertEqual(len(self.asked(base.STRANGER, STATISTICS)), 2)

    def test_log_lines_are_numbered_per_change(self):
        cases = [("every line sent", None), ("the second line lost", "1")]
        for what, dropped in cases:
            with self.subTest(what):
                self.fresh()
                self.bus = None
                env_dropped = {} if dropped is None else {"THISTLECOVE_TEST_DROP_LOG_LINE": dropped}
                self.start_with(env_dropped)
                with BusWatch(self.bus, self.tmp) as watch:
                    a = Caller(self, base.PERSON)
                    result = a.call("Connect", *GOOD, interactive=True)
                    self.assertEqual(reason(result), OK)
                    lines = result["values"][0][0]
                    signals = watch.log_signals()
                    serials = watch.connect_serials(a.name)
                self.assertGreater(len(lines), 2, lines)
                sent = [(s[2], s[3]) for s in signals]
                expected = [(i, line) for i, line in enumerate(lines) if str(i) != dropped]
                self.assertEqual(sent, expected)
                self.assertEqual({s[0] for s in signals}, {a.name})
                # The change is named by the serial of the call that asked for it.
                self.assertEqual({s[1] for s in signals}, set(serials))
                self.assertEqual(len(serials), 1)

    def start_with(self, env, **kw):
        saved = base.sb.SystemBus

        class WithEnv(saved):
            def __init__(self, tmp, bin_dir, service_env, rules=None, **kw):
                super().__init__(tmp, bin_dir, dict(service_env, **env), rules, **kw)

        base.sb.SystemBus = WithEnv
        try:
            self.start(**kw)
        finally:
            base.sb.SystemBus = saved


# The base class's own cases run in service_bus_test.py.
for name in [n for n in dir(base.TunnelServiceBusTest) if n.startswith("test_")]:
    setattr(CallersTest, name, None)


if __name__ == "__main__":
    base.BIN_DIR = os.path.abspath(sys.argv.pop(1))
    if not os.access(os.path.join(base.BIN_DIR, sb.PROGRAM), os.X_OK):
        print(f"no {sb.PROGRAM} in {base.BIN_DIR}", file=sys.stderr)
        sys.exit(77)
    base.PERSON, base.STRANGER = sb.accounts_or_skip()
    unittest.main()
