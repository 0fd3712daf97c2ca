#!/usr/bin/env bash
# Sets up, builds and runs the Linux client against the local stand-in service
# and the systemd stand-in, through the tunnel service on a private system
# bus. Without a display it runs on a virtual one,
# connects and disconnects once, and saves screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target thistlecove thistlecove-tunnel

state=$root/build/run
# A tunnel of an earlier run is not this run's: the stand-ins start afresh.
rm -rf "$state/systemd"
mkdir -p "$state"
python3 tests/standins/standin_ctl.py start --certs build/test-ca "$state/standin"
trap 'python3 tests/standins/standin_ctl.py stop "$state/standin"' EXIT

export THISTLECOVE_SYSTEMCTL_STATE=$state/systemd
export THISTLECOVE_TEST_INTERFACES=$state/systemd/interfaces
export THISTLECOVE_TEST_WIREGUARD_SOCKETS=$state/systemd/wireguard
export THISTLECOVE_WG_CONFIG_DIR=$root/build/dev/tunnel/etc/wireguard
export ASAN_OPTIONS=detect_leaks=0

# The window asks the tunnel service, which demo.py starts as root on a
# private system bus with these settings.
if [ -n "${DISPLAY:-}" ]; then
  python3 scripts/demo.py build/dev/bin "$state/screenshots" --interactive
else
  # A display of its own that the window's account may use too.
  bash tests/gui/xvfb.sh 1024x1100x24 \
    python3 scripts/demo.py build/dev/bin "$state/screenshots"
fi
