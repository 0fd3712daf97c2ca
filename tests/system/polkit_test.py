#!/usr/bin/python3
"""Who may change the tunnel, decided by the real polkitd: the dev build's
window, as an ordinary account in real logind sessions (active on seat0,
without a seat, none), against the installed package's tunnel service,
systemd's wg-quick@Thistlecove and wireguard-go; the README's rules.d
examples; a start job that never ends.

    polkit_test.py BIN_DIR DEB CERTS_DIR ARTIFACT_DIR [OPENRESOLV_DEB]

Two containers side by side (container.py), each with the package and
openresolv installed by apt, run polkit_cases.py inside as root: one the
polkit cases, one the start that never ends. Needs root; exit status 77
where a container cannot be made or openresolv's package is missing
(scripts/setup.sh fetches it).
"""

import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from container import SKIP, Container, Skip  # noqa: E402
import session_window as sw  # noqa: E402

CASES = os.path.join(HERE, "polkit_cases.py")
OPENRESOLV = os.path.expanduser("~/.cache/thistlecove/openresolv.deb")
CLASSES = ("Polkit", "StartNeverEnds")


def run_class(name, args, results):
    bin_dir, deb, certs, artifacts, openresolv = args
    box = Container(os.path.join(artifacts, name))
    log = os.path.join(artifacts, name + ".log")
    started = time.monotonic()
    try:
        box.up()
    except Skip as why:
        results[name] = ("skip", str(why), 0)
        return
    except Exception as e:  # noqa: BLE001 - reported with the others
        results[name] = ("error", f"{type(e).__name__}: {e}", time.monotonic() - started)
        return
    try:
        sw.install(box, deb, openresolv)
        status = sw.run_inside(box, ["/usr/bin/python3", CASES, bin_dir, certs,
                                     os.path.join(box.share, "artifacts"), name], log)
        with open(log, errors="replace") as f:
            output = f.read()
        if status is None:
            output += f"\n{name}: timed out inside the container\n"
        results[name] = ("ok" if status == 0 else "failed", output, time.monotonic() - started)
    except Exception as e:  # noqa: BLE001
        results[name] = ("error", f"{type(e).__name__}: {e}", time.monotonic() - started)
    finally:
        box.down()


def main():
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    args = [os.path.abspath(a) for a in sys.argv[1:5]]
    args.append(os.path.abspath(sys.argv[5]) if len(sys.argv) == 6 else OPENRESOLV)
    if not os.path.isfile(args[4]):
        print(f"SKIP: no openresolv package at {args[4]} (scripts/setup.sh fetches it)")
        return SKIP
    for path in args[:3]:
        if not os.path.exists(path):
            sys.exit(f"{path} is missing")
    os.makedirs(args[3], exist_ok=True)
    started = time.monotonic()
    results = {}
    threads = [threading.Thread(target=run_class, args=(name, args, results)) for name in CLASSES]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    skipped = [results[n][1] for n in CLASSES if results[n][0] == "skip"]
    if skipped:
        print("SKIP:", skipped[0])
        return SKIP
    failed = 0
    for name in CLASSES:
        outcome, text, seconds = results[name]
        print(f"==== {name}: {outcome} ({seconds:.1f} s)")
        print(text.rstrip())
        failed += outcome != "ok"
    print(f"polkit_test: {len(CLASSES) - failed} of {len(CLASSES)} containers passed "
          f"in {time.monotonic() - started:.1f} s")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
