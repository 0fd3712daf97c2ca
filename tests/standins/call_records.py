"""What the systemd stand-in was asked: one line per call in its state
directory, calls.log for the calls that change something, reads.log for the
reads of units (LoadUnit, GetAll, Subscribe...), wg-calls.log for each read
of a running tunnel's WireGuard socket. A record not yet written is no
calls."""

import os

CHANGES = "calls.log"
READS = "reads.log"
WG = "wg-calls.log"


def calls(units, record=CHANGES):
    """The calls recorded so far in `units`, a line each."""
    try:
        with open(os.path.join(units, record)) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []
