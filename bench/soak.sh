#!/usr/bin/env bash
# Soaks the client against a real WireGuard tunnel: CYCLES connections and
# disconnections clicked through its window, each connection proven by a ping
# through the tunnel, with the client's memory at the start, every 100 cycles
# and at the end (bench/soak.py). The tunnel's surroundings are the
# real-tunnel test's network namespaces (tests/wireguard/netns.sh); the
# service stand-in runs on the client namespace's own loopback.
#   bash bench/soak.sh [--build DIR] [--cycles N]
# Without --build it builds the bench preset (a release build against the
# stand-in) into build/soak and uses that. DIR must report every drawn frame
# (a test build, or that one). Needs root, like the real-tunnel test. Logs go
# to DIR/soak-artifacts/.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/wireguard" && pwd)
src=$(cd "$here/../.." && pwd)
# The client's side has a WireGuard socket directory of its own (netns.sh):
# the soak may run beside the real-tunnel test.
# shellcheck source=tests/wireguard/netns.sh
. "$here/netns.sh"

build_dir=
cycles=500
while [ $# -gt 0 ]; do
    case $1 in
    --build) build_dir=$2; shift 2 ;;
    --cycles) cycles=$2; shift 2 ;;
    *) die "usage: $0 [--build DIR] [--cycles N]" ;;
    esac
done
# The bench preset's release build, whose probe reports every drawn frame as
# test builds do (the driver waits for frames, not for a time), in build/soak.
if [ -z "$build_dir" ]; then
    build_dir=$src/build/soak
    (cd "$src" && cmake --preset bench -B "$build_dir" >/dev/null &&
        cmake --build "$build_dir" --target thistlecove thistlecove-tunnel -j 2 >/dev/null) ||
        die "cannot build the bench preset in $build_dir"
fi
netns_read_build "$build_dir"
netns_require

on_exit() {
    local rc=$?
    set +e
    netns_teardown
    exit "$rc"
}
trap on_exit EXIT
trap 'exit 1' INT TERM HUP

netns_setup 1 "$build/soak-artifacts"
netns_start_standin "{\"routes\": {\"/motd.txt\": {\"body\": \"Soak\\n\"},
  \"/get_server.php\": {\"body\": $(netns_reply_json 0 "$peer_addr"), \"content_type\": \"application/json\"}}}"
netns_start_xvfb
# The window (root here) asks the tunnel service on a bus of the run's own.
netns_start_bus 0

echo "soak: $cycles cycles with $client_bin ($(netns_cache_value CMAKE_BUILD_TYPE) build)"
in_client HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" DISPLAY="$display" \
    DBUS_SYSTEM_BUS_ADDRESS="$bus_address" \
    python3 "$src/bench/soak.py" --build "$build" --cycles "$cycles" --log-dir "$art"
rc=$?
cp "$units/systemctl.log" "$units/wg-quick.log" "$art/" 2>/dev/null
exit "$rc"
