#!/usr/bin/python3
"""The questions polkit was asked on the system bus, as busctl monitor
--json=short wrote them to LOG, from line SKIP on (0: all):

    polkit_calls.py LOG SKIP

One line per CheckAuthorization call, with polkit's answer to it:

    ACTION SUBJECT_KIND SUBJECT CALLER ANSWER

SUBJECT is a bus name or a pid; CALLER the asker's bus name; ANSWER yes,
no, challenge, error, or pending while polkit has not answered.
"""

import json
import sys


def main(log, skip):
    calls, answers = [], {}
    with open(log, encoding="utf-8", errors="replace") as f:
        lines = f.readlines()
    for number, line in enumerate(lines):
        try:
            m = json.loads(line)
        except ValueError:
            continue  # the last line, still being written
        if m.get("type") == "method_call" and m.get("member") == "CheckAuthorization":
            if number >= skip:
                calls.append(m)
        elif m.get("type") in ("method_return", "error") and "reply_cookie" in m:
            answers[(m.get("destination"), m["reply_cookie"])] = m
    for call in calls:
        (kind, details), action = call["payload"]["data"][:2]
        value = details.get("name") or details.get("pid") or {}
        answer = answers.get((call.get("sender"), call["cookie"]))
        if answer is None:
            said = "pending"
        elif answer["type"] == "error":
            said = "error"
        else:
            authorized, challenge = answer["payload"]["data"][0][:2]
            said = "yes" if authorized else "challenge" if challenge else "no"
        print(action, kind, value.get("data", "?"), call.get("sender", "?"), said)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]))
