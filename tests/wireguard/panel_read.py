"""What the real-tunnel test and the soak benchmark read off the client's
window, from tests/gui's layout and screenshot helpers.

  panel_read.py layout        shell assignments of the panel's coordinates
  panel_read.py detail SHOT   the tunnel line under the control, as
                              "handshake AGE_S IN_BYTES OUT_BYTES",
                              "no-answer SECONDS", or "other TEXT"
  panel_read.py warning SHOT  how many pixels of that line are in the
                              warning colour
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
import guidriver  # noqa: E402
from screenshots import read_text, region_pixels, near  # noqa: E402

WARNING = (255, 176, 0)
UNITS = {"b": 1, "kib": 1024, "mib": 1024 ** 2, "gib": 1024 ** 3}


def layout():
    x, y = guidriver.LOCATION_BOX
    print(f"location_box_x={x} location_box_y={y}")
    x, y = guidriver.DEBUG_LOG_HEADER
    print(f"debug_log_x={x} debug_log_y={y}")
    print("location_entries_y=(" + " ".join(str(y) for _, y in guidriver.LOCATION_ENTRIES) + ")")
    print("location_entry_x=%d" % guidriver.LOCATION_ENTRIES[0][0])


def size(number, unit):
    # OCR reads "KiB" as "KIB" or "K1B" now and then.
    unit = unit.lower().replace("1", "i").replace("l", "i")
    return round(float(number.replace(",", ".")) * UNITS[unit])


def describe(text):
    flat = " ".join(text.split())
    m = re.search(r"handshake\s+(\d+)\s*s\s+ago", flat, re.I)
    traffic = re.search(r"([\d.,]+)\s*(B|K[i1l]B|M[i1l]B|G[i1l]B)\s+in,?\s+"
                        r"([\d.,]+)\s*(B|K[i1l]B|M[i1l]B|G[i1l]B)\s+out", flat, re.I)
    if m and traffic:
        return "handshake %s %d %d" % (m.group(1), size(*traffic.group(1, 2)),
                                       size(*traffic.group(3, 4)))
    m = re.search(r"no answer from the server for\s+(\d+)\s*s\b", flat, re.I)
    if m:
        return "no-answer " + m.group(1)
    return "other " + flat


def warning_pixels(shot):
    data = region_pixels(shot, guidriver.TUNNEL_DETAIL)
    return sum(1 for i in range(0, len(data) - 2, 3)
               if near(tuple(data[i:i + 3]), WARNING, tolerance=30))


def main():
    what = sys.argv[1]
    if what == "layout":
        layout()
    elif what == "detail":
        print(describe(read_text(sys.argv[2], guidriver.TUNNEL_DETAIL)))
    elif what == "warning":
        print(warning_pixels(sys.argv[2]))
    else:
        raise SystemExit(f"unknown request {what}")


if __name__ == "__main__":
    main()
