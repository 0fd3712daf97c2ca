#!/usr/bin/env bash
# xvfb.sh SCREEN COMMAND [ARG...]
#
# Runs COMMAND on a virtual X display of its own (Xvfb -screen 0 SCREEN, for
# example 1024x1100x24) and exits with its status. Xvfb picks the display
# number itself (-displayfd): xvfb-run -a looks for a free number first, and
# two runs that start together can pick the same one, after which one test's
# windows open on the other's server and fail when it goes. -noreset keeps the
# server's resources when its last client leaves.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 SCREEN COMMAND [ARG...]" >&2
  exit 2
fi
screen=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/thistlecove-xvfb.XXXXXX") || exit 2
server=
child=
finish() {
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null && wait "$child" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap finish EXIT
trap 'exit 143' TERM INT

Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" \
  >"$dir/xvfb.log" 2>&1 &
server=$!
for _ in $(seq 200); do
  [ -s "$dir/display" ] && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "xvfb.sh: Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 2
  fi
  sleep 0.05
done
if [ ! -s "$dir/display" ]; then
  echo "xvfb.sh: Xvfb named no display within 10 s" >&2
  exit 2
fi
DISPLAY=:$(tr -d '\n' <"$dir/display")
export DISPLAY
# The client allows one window per user, found through its runtime
# directory: every display has a directory of its own, so that tests side by
# side (and other users of the machine) never see each other's client.
mkdir -m 700 "$dir/runtime" || exit 2
XDG_RUNTIME_DIR=$dir/runtime
export XDG_RUNTIME_DIR

"$@" &
child=$!
wait "$child"
status=$?
child=
exit $status
