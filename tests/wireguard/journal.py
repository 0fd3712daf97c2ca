#!/usr/bin/python3
"""What the real-tunnel test reads from the journal of its container's
systemd, one line per entry, in the journal's order.

  journal.py cursor             where the journal ends now, for the others
  journal.py service CURSOR     the tunnel service's unit since CURSOR, as
                                "COMMAND: MESSAGE" (the service's own lines
                                and what the programs it ran wrote)
  journal.py manager CURSOR     systemd's own lines about wg-quick@Thistlecove
                                since CURSOR, and its reloads
  journal.py unit CURSOR        wg-quick's own lines since CURSOR
  journal.py activations        the bus's lines on starting the tunnel service
"""

import json
import subprocess
import sys

TUNNEL_UNIT = "wg-quick@Thistlecove.service"
SERVICE_UNIT = "thistlecove-tunnel.service"
# systemd names a unit with its description, which says nothing here.
DESCRIPTION = " - WireGuard via wg-quick(8) for Thistlecove"


def entries(*args):
    out = subprocess.run(["journalctl", "--no-pager", "-q", "-o", "json"] + list(args),
                         capture_output=True, check=True).stdout
    for line in out.splitlines():
        entry = json.loads(line)
        message = entry.get("MESSAGE", "")
        if isinstance(message, list):  # not UTF-8: bytes
            message = bytes(message).decode(errors="replace")
        entry["MESSAGE"] = message
        yield entry


def since(cursor):
    # No match beside it: journalctl skips one entry past the cursor's, and
    # so the first match when the cursor's own entry does not match.
    return ["--after-cursor=" + cursor] if cursor else []


def main(argv):
    what = argv[0]
    if what == "cursor":
        out = subprocess.run(["journalctl", "-q", "-n", "0", "--show-cursor"],
                             capture_output=True, text=True, check=True).stdout
        print(out.strip().removeprefix("-- cursor: "))
    elif what == "service":
        for e in entries(*since(argv[1])):
            if e.get("_SYSTEMD_UNIT") != SERVICE_UNIT:
                continue
            comm = e.get("_COMM", "?")
            # The kernel keeps 15 characters of a command's name.
            if "thistlecove-tunnel".startswith(comm):
                comm = "service"
            print(f"{comm}: {e['MESSAGE']}")
    elif what == "manager":
        for e in entries(*since(argv[1])):
            if e.get("_PID") != "1":
                continue
            # What resource accounting adds where it can count says
            # nothing of the jobs.
            if " CPU time" in e["MESSAGE"]:
                continue
            if e.get("UNIT") == TUNNEL_UNIT or e["MESSAGE"] == "Reloading.":
                print(e["MESSAGE"].replace(DESCRIPTION, ""))
    elif what == "unit":
        for e in entries(*since(argv[1])):
            if e.get("_SYSTEMD_UNIT") == TUNNEL_UNIT:
                print(e["MESSAGE"])
    elif what == "activations":
        for e in entries("_COMM=dbus-daemon"):
            if "org.thistlecove.Tunnel1" in e["MESSAGE"]:
                print(e["MESSAGE"])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
