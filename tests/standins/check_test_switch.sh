#!/usr/bin/env bash
# check_test_switch.sh [--test PROGRAM | --release PROGRAM]...
#
# Test builds ask the stand-in service on the port THISTLECOVE_STANDIN_PORT
# names; a release build runs elevated and must not read that variable, so
# its program must not even hold the name. Checks every --release PROGRAM
# lacks it and every --test PROGRAM has it (so the check can see it at all).
set -u
[ $# -gt 0 ] && [ $(($# % 2)) -eq 0 ] || {
  echo "usage: $0 [--test PROGRAM | --release PROGRAM]..." >&2
  exit 2
}
name=THISTLECOVE_STANDIN_PORT
failed=0
while [ $# -gt 0 ]; do
  kind=$1 program=$2
  shift 2
  if [ ! -f "$program" ]; then
    echo "FAIL: no $program"
    failed=1
    continue
  fi
  if grep -qaF "$name" "$program"; then has=yes; else has=no; fi
  case $kind:$has in
    --test:yes) echo "ok: the test build $program reads $name" ;;
    --release:no) echo "ok: the release build $program does not hold $name" ;;
    --test:no) echo "FAIL: the test build $program does not hold $name"; failed=1 ;;
    --release:yes) echo "FAIL: the release build $program holds $name"; failed=1 ;;
    *) echo "usage: $0 [--test PROGRAM | --release PROGRAM]..." >&2; exit 2 ;;
  esac
done
exit $failed
