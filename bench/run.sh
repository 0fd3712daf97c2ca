#!/usr/bin/env bash
# Benchmarks the Linux client against its floor under Xvfb and prints a table
# of medians and ratios. Its stand-in takes any free port; it replaces the
# build's tunnel configuration directory, and its figures mean most on an
# otherwise idle machine: run it under the test lock.
#   flock /tmp/thistlecove-tests.lock bash bench/run.sh [--runs N] [--rest S]
#   bench/run.sh --build DIR ...   measure another build (e.g. build/dev)
# Without --build it configures and builds the bench preset first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=
if [ "${1:-}" = --build ]; then build=$2; shift 2; fi
if [ -z "$build" ]; then
  build=$root/build/bench
  (cd "$root" && cmake --preset bench >/dev/null &&
     cmake --build --preset bench --target thistlecove thistlecove-tunnel thistlecove_floor >/dev/null)
fi
certs=$(sed -n 's/^THISTLECOVE_TEST_CA_DIR:PATH=//p' "$build/CMakeCache.txt")
args=("$build" "${certs:-$root/build/test-ca}")
exe=$root/build/windows-release/bin/thistlecove.exe
[ -f "$exe" ] && args+=(--windows-exe "$exe")
exec bash "$root/tests/gui/xvfb.sh" 1024x1100x24 python3 "$root/bench/bench.py" "${args[@]}" "$@"
