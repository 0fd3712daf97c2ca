"""What the systemctl and wg stand-ins were asked: each appends one line per
call to its record in the state directory they share (calls.log for
systemctl, wg-calls.log for wg). A record not yet written is no calls."""

import os

SYSTEMCTL = "calls.log"
WG = "wg-calls.log"


def calls(units, record=SYSTEMCTL):
    """The calls recorded so far in `units`, a line each."""
    try:
        with open(os.path.join(units, record)) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []
