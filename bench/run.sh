#!/usr/bin/env bash
# Benchmarks the Linux client against its floor under Xvfb and prints a table
# of medians and ratios. Its stand-in takes any free port; it replaces the
# build's tunnel configuration directory, and its figures mean most on an
# otherwise idle machine: run it under the test lock.
#   flock /tmp/thistlecove-tests.lock bash bench/run.sh [--runs N] [--rest S]
#   bench/run.sh --build DIR ...   measure another build (e.g. build/dev)
# Without --build it configures and builds the bench preset first.
#   bench/run.sh --container [--runs N] [--rest S]
# measures instead against the real systemd, wg-quick@ and wireguard-go in a
# container (bench/container_bench.py; root): build/dev's window, the .deb
# of build/release. --with-container runs both, the container's last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
container=
case "${1:-}" in
  --container) container=only; shift ;;
  --with-container) container=after; shift ;;
esac

in_container() {
  local dev=$root/build/dev debs=("$root"/build/release/thistlecove_*_amd64.deb)
  if [ ! -f "${debs[0]}" ]; then
    echo "run.sh: no package in $root/build/release: cmake --preset release &&" \
      "cmake --build --preset release && (cd build/release && cpack -G DEB)" >&2
    return 1
  fi
  python3 "$root/bench/container_bench.py" "$dev/bin" "${debs[0]}" \
    "$(sed -n 's/^THISTLECOVE_TEST_CA_DIR:PATH=//p' "$dev/CMakeCache.txt")" \
    "$dev/test-artifacts/bench-container" "$@"
}
if [ "$container" = only ]; then
  in_container "$@"
  exit
fi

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
if [ "$container" = after ]; then
  # The container's figures come even when the first part fails.
  status=0
  bash "$root/tests/gui/xvfb.sh" 1024x1100x24 python3 "$root/bench/bench.py" "${args[@]}" "$@" ||
    status=$?
  in_container "$@" || status=$?
  exit "$status"
fi
exec bash "$root/tests/gui/xvfb.sh" 1024x1100x24 python3 "$root/bench/bench.py" "${args[@]}" "$@"
