"""What the real-tunnel test reads off the client's window, from the reports
of what its frames show (tests/gui/frame_shows.py) in the client's standard
error, LOG.

  panel_read.py layout LOG      shell assignments of the controls' centres as
                                drawn now: location_box_x/_y, debug_log_x/_y,
                                control_x/_y, field_x/_y, radius
  panel_read.py entry LOG I     "X Y": entry I of the open location list
  panel_read.py detail LOG      the tunnel line under the control, as
                                "handshake AGE_S IN_BYTES OUT_BYTES",
                                "no-answer SECONDS", or "other TEXT"
  panel_read.py warning LOG     how many of the two rows under the control
                                are in the warning colour
  panel_read.py colour LOG      the circle's colour: grey, red or green
  panel_read.py first LOG COLOUR AFTER
                                when (CLOCK_MONOTONIC, ns) the first frame
                                drawn after AFTER (ns, the same clock) showed
                                the circle in COLOUR; nothing if none did
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from frame_shows import REPORT, centre, detail_text  # noqa: E402

UNITS = {"b": 1, "kib": 1024, "mib": 1024 ** 2, "gib": 1024 ** 3}


def latest(log):
    with open(log, "rb") as f:
        reports = REPORT.findall(f.read())
    if not reports:
        raise SystemExit(f"no frame-shows report in {log}")
    return json.loads(reports[-1])


def layout(shows):
    # The shell evaluates these as root, and the log is written by the
    # window's account: numbers only.
    for name, point in (("location_box", centre(shows["location"]["rect"])),
                        ("debug_log", centre(shows["log"]["header"])),
                        ("control", shows["control"]["centre"]),
                        ("field", centre(shows["login"]["rect"]))):
        print("%s_x=%d %s_y=%d" % (name, point[0], name, point[1]))
    print("radius=%d" % shows["control"]["radius"])


def size(number, unit):
    return round(float(number) * UNITS[unit.lower()])


def describe(text):
    m = re.search(r"Handshake at (\d\d:\d\d:\d\d)", text)
    traffic = re.search(r"([\d.]+) (B|KiB|MiB|GiB) in, ([\d.]+) (B|KiB|MiB|GiB) out", text)
    if m and traffic:
        return "handshake %s %d %d" % (m.group(1), size(*traffic.group(1, 2)),
                                       size(*traffic.group(3, 4)))
    m = re.search(r"No answer from the server for (\d+) s\b", text)
    if m:
        return "no-answer " + m.group(1)
    return "other " + text


def first(log, colour, after):
    # Each drawn frame's "bench-frame N T" comes just before its report.
    drawn_at = None
    with open(log, "rb") as f:
        for line in f:
            if line.startswith(b"bench-frame "):
                fields = line.split()
                drawn_at = int(fields[2]) if len(fields) == 3 and fields[2].isdigit() else None
                continue
            m = REPORT.match(line.rstrip(b"\n"))
            if m and drawn_at is not None and drawn_at > after and \
                    json.loads(m.group(1))["control"]["colour"] == colour:
                print(drawn_at)
                return


def main():
    if sys.argv[1] == "first":
        first(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    what, shows = sys.argv[1], latest(sys.argv[2])
    if what == "layout":
        layout(shows)
    elif what == "entry":
        entries = shows["location"]["list"]
        index = int(sys.argv[3])
        if len(entries) <= index:
            raise SystemExit(f"the location list is not open: {entries}")
        print("%d %d" % centre(entries[index]))
    elif what == "detail":
        print(describe(detail_text(shows)))
    elif what == "warning":
        print(sum(shows["detail"]["warning"]))
    elif what == "colour":
        print(shows["control"]["colour"])
    else:
        raise SystemExit(f"unknown request {what}")


if __name__ == "__main__":
    main()
