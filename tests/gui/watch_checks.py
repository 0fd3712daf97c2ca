"""What the Linux and the Windows watch tests check alike: the circle after a
change made outside the client, the line under the control that says whether
the server answers (and whether in the warning colour, as the frames report
them), the statistics tool's calls, and the measured latencies, printed for
the report.
"""

import os
import re
import sys
import time

import guidriver as gd

# The handshake's local time of day, which the client and the tests share.
HANDSHAKE = re.compile(r"Handshake at (\d\d):(\d\d):(\d\d)")
TRAFFIC = re.compile(r"([\d.]+) ?(B|KiB|MiB) in, ([\d.]+) ?(B|KiB|MiB) out")
UNITS = {"B": 1, "KiB": 1024, "MiB": 1024 * 1024}
FIRST_HANDSHAKE = re.compile(r"^Handshake with the server after \d+ s\.$")
# Logged at the first look after 15 s without a handshake (the watch looks
# once a second, so at 15 s or a little later).
NO_ANSWER = re.compile(r"^No answer from the server for (\d+) s\.$")
ANSWERS_AGAIN = "The server answers again."
STATUS = {"green": "Click carrot to disconnect", "red": "Click the carrot to connect."}


def handshake_line(shows):
    """(age in seconds, bytes in) from the line under the control, or None
    when it does not show a handshake and the traffic."""
    text = gd.detail_text(shows)
    age, traffic = HANDSHAKE.search(text), TRAFFIC.search(text)
    if not age or not traffic:
        return None
    return handshake_age(age), float(traffic.group(1)) * UNITS[traffic.group(2)]


def handshake_age(match):
    """Seconds from the shown time of day to now (the day wraps round)."""
    hours, minutes, seconds = (int(part) for part in match.groups())
    now = time.localtime()
    return ((now.tm_hour - hours) * 3600 + (now.tm_min - minutes) * 60
            + now.tm_sec - seconds) % 86400


def no_answer_lines(client):
    return [line for line in client.debug_log() if NO_ANSWER.match(line)]


def warning(shows):
    """Whether any row under the control is in the warning colour."""
    return any(shows["detail"]["warning"])


def check_circle(test, client, label, colour):
    """In a frame drawn after this call (the pointer parked off the
    control by the caller), the circle has `colour` and the status line says
    what a click does."""
    shows = client.fresh_shows()
    test.assertEqual(shows["control"]["colour"], colour, f"{label}: {shows}")
    test.assertEqual(shows["status"]["text"], STATUS[colour], label)
    return shows


def field_takes_typing(test, client, saved_id, login_id):
    """Whether the login field is enabled: one BackSpace there changes the
    saved ID (`saved_id()` reads it) at once. The ID is typed back whole when
    it did."""
    client.click_on("login", wait=0.5)
    client.key("End", "BackSpace")
    if saved_id() == login_id.encode():
        return False
    test.assertEqual(saved_id(), login_id[:-1].encode())
    client.type_text(login_id[-1])
    test.assertEqual(saved_id(), login_id.encode())
    return True


def check_after_outside_change(test, client, label, colour, enabled, saved_id, login_id):
    """After a change made outside the client: the circle has `colour`, the
    login field takes typing as `enabled` says (None: not tried, each try
    costs many frames), and a tunnel started outside shows its own
    handshake."""
    check_circle(test, client, label, colour)
    if enabled is not None:
        test.assertEqual(enabled, field_takes_typing(test, client, saved_id, login_id), label)
    if colour == "green":
        client.wait_shows(handshake_line, f"a handshake after {label}")


def check_first_handshake(test, client):
    """After a connection: the first handshake is logged once, and the line
    shows its time of day and counters that grow while it runs."""
    client.wait_until(lambda: [line for line in client.debug_log() if FIRST_HANDSHAKE.match(line)],
                      "the first handshake logged")
    shows = client.wait_shows(handshake_line, "the handshake line")
    age, received = handshake_line(shows)
    # The handshake of this connection, a second after its start (a wrong
    # clock or unit would show hours); read however late a busy machine
    # reads it.
    test.assertLess(age, 60, shows["detail"])
    test.assertFalse(warning(shows), shows["detail"])
    client.wait_shows(lambda s: (handshake_line(s) or (0, 0))[1] > received, "more bytes in")
    check_circle(test, client, "answering", "green")


def check_silent_then_answering(test, client, unsilence):
    """A connection to a server that does not answer: first waiting, after
    15 s the warning in its colour with the circle still green; once the
    server answers (`unsilence`), the handshake line again. Called as soon
    as the connection is logged, with the pointer still on the control."""
    connected = time.monotonic()
    client.park_mouse()
    waiting = client.wait_shows(
        lambda s: gd.detail_text(s) == "Waiting for the server...", "Waiting for the server...")
    test.assertFalse(no_answer_lines(client), "the warning came before the frame")
    test.assertFalse(warning(waiting), waiting["detail"])
    warned = client.wait_until(lambda: no_answer_lines(client), "the no-answer warning logged",
                               timeout=60)
    print(f"\n{test.id()}: {warned[0]!r} seen {time.monotonic() - connected:.1f} s after"
          " the connection", file=sys.stderr)
    test.assertGreaterEqual(int(NO_ANSWER.match(warned[0]).group(1)), 15, warned)
    shows = client.wait_shows(
        lambda s: NO_ANSWER.match(s["detail"]["rows"][0] + "."), "the no-answer warning on screen")
    test.assertGreaterEqual(int(NO_ANSWER.match(shows["detail"]["rows"][0] + ".").group(1)), 15)
    test.assertEqual(shows["detail"]["warning"][0], True, "the warning is not in its colour")
    check_circle(test, client, "silent", "green")

    unsilence()
    client.wait_log(ANSWERS_AGAIN, timeout=30)
    shows = client.wait_shows(handshake_line, "the handshake line")
    test.assertFalse(warning(shows), shows["detail"])
    check_circle(test, client, "answers-again", "green")
    log = client.debug_log()
    test.assertLess(log.index(warned[0]), log.index(ANSWERS_AGAIN))
    test.assertEqual(len(no_answer_lines(client)), 1, log)
    test.assertFalse([line for line in log if FIRST_HANDSHAKE.match(line)], log)


def check_input_drawn_while_wg_waits(test, client, hold, held, wg_calls):
    """While connected, the statistics tool's next answer is held (its
    stand-in waits while the file `hold` exists and shows `held` meanwhile):
    a click on the log's header is drawn while the watch still waits. The
    window says it has drawn everything only once the watch is back, so the
    frames' reports are watched. Then the watch goes on with its answer."""
    open(hold, "w").close()
    try:
        client.wait_until(lambda: os.path.exists(held), "the watch asking wg", timeout=30)
        calls = len(wg_calls())
        was_open = client.shows()["log"]["open"]
        x, y = client.at("log")
        ox, oy = client.window_origin()
        gd.xdotool("mousemove", "--sync", str(ox + x), str(oy + y))
        # Pressed and released a frame apart, as a hand does: the press is
        # drawn before the release comes.
        frames = client.frames()
        gd.xdotool("mousedown", "1")
        client.wait_until(lambda: client.frames() > frames, "the press drawn")
        gd.xdotool("mouseup", "1")
        try:
            client.wait_until(lambda: client.shows()["log"]["open"] != was_open,
                              "the log opening while the watch waits", timeout=20)
        except AssertionError:
            # What was on the screen where the click went.
            client.screenshot("log-click-lost")
            raise
        test.assertTrue(os.path.exists(held), "wg answered before the log opened")
        test.assertEqual(len(wg_calls()), calls, "the watch went on without its answer")
    finally:
        os.remove(hold)
    client.wait_until(lambda: len(wg_calls()) > calls, "the next question to wg", timeout=30)
    client.park_mouse()
    client.wait_shows(handshake_line, "the health line again")


def watch_round_under_way(client):
    """Whether the tunnel's worker is in a round of the watch: the test
    build's probe says when each begins and ends."""
    with open(client.stderr_path, "rb") as f:
        err = f.read()
    return err.count(b"\nwatch-round start") > err.count(b"\nwatch-round end")


def check_minimised_window_rests(test, client, questions):
    """A connected window, minimised: its loop rests (it says so) and
    neither draws nor reads the statistics (`questions()` is what the watch
    has asked so far of them) over a span in which, shown, it would do both
    twice; minimised, they are read every 10 s (Linux) or 5 minutes
    (Windows), later than the span ends. An event that is not input wakes
    the loop meanwhile, and it rests again. Shown again, the watch reads
    them at once and the health line is drawn. The watch's worker may be in
    a round when the window goes: the count starts once that round is
    over."""
    gd.set_minimised(client.window, True)
    client.wait_until(lambda: client.rests_knowing(shown=False), "the loop at rest, minimised")
    client.wait_until(lambda: not watch_round_under_way(client),
                      "the watch's round under way finished")
    frames, asked = client.frames(), questions()
    # The span looked at: two of the watch's seconds and a half.
    time.sleep(2.5)
    poked = time.time_ns()
    gd.poke(client.window)
    client.wait_until(lambda: client.idle_since(poked), "the loop woken while minimised")
    test.assertEqual((client.frames(), questions()), (frames, asked),
                     "(frames drawn, questions asked) while minimised")
    gd.set_minimised(client.window, False)
    client.wait_until(lambda: questions() != asked, "a question once shown", timeout=30)
    client.wait_until(lambda: client.frames() > frames, "a frame once shown", timeout=30)
    client.wait_shows(handshake_line, "the health line once shown")


def check_statistics_calls(test, calls, show):
    """The statistics tool was asked, and only for the two fields that hold
    no key: never dump, showconf or private-key."""
    test.assertTrue(calls, "the statistics tool never ran")
    allowed = {show + " latest-handshakes", show + " transfer"}
    test.assertEqual(sorted(set(calls)), sorted(allowed))


def report_latencies(test, latencies):
    """Prints (never asserts) how long the window took to follow each change:
    (label, seconds from the outside command's start, from its return). The
    log line is looked for every 50 ms; the start counts the command's own
    start-up too (a Wine process), the return may come after the change."""
    print(f"\n{test.id()}: change seen after (from the command's start / its return) " +
          ", ".join(f"{label} {start:.2f} / {end:.2f} s" for label, start, end in latencies),
          file=sys.stderr)
