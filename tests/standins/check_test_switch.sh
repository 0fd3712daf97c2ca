#!/usr/bin/env bash
# check_test_switch.sh [--test PROGRAM | --release PROGRAM]...
#
# Test builds ask the stand-in service on the port THISTLECOVE_STANDIN_PORT
# names and write the tunnel file into THISTLECOVE_TEST_CONFIG_DIR (the Linux
# ones also look for the tunnel's interface in THISTLECOVE_TEST_INTERFACES); a release
# build runs elevated and must not read either, so its program must not even
# hold the names. Nor does it carry the probe that reports what the window
# shows (vpn_gui/frame_probe.cpp): its line prefixes must be absent too.
# Checks every --release PROGRAM lacks them and every --test PROGRAM has them
# (so the check can see them at all).
set -u
[ $# -gt 0 ] && [ $(($# % 2)) -eq 0 ] || {
  echo "usage: $0 [--test PROGRAM | --release PROGRAM]..." >&2
  exit 2
}
names=(THISTLECOVE_STANDIN_PORT THISTLECOVE_TEST_CONFIG_DIR "frame-shows| " "debug-log| " "frame-idle ")
failed=0
while [ $# -gt 0 ]; do
  kind=$1 program=$2
  shift 2
  if [ ! -f "$program" ]; then
    echo "FAIL: no $program"
    failed=1
    continue
  fi
  checked=("${names[@]}")
  if [ "$(head -c 4 "$program" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    checked+=(THISTLECOVE_TEST_INTERFACES)
  fi
  for name in "${checked[@]}"; do
    if grep -qaF "$name" "$program"; then has=yes; else has=no; fi
    case $kind:$has in
      --test:yes) echo "ok: the test build $program reads $name" ;;
      --release:no) echo "ok: the release build $program does not hold $name" ;;
      --test:no) echo "FAIL: the test build $program does not hold $name"; failed=1 ;;
      --release:yes) echo "FAIL: the release build $program holds $name"; failed=1 ;;
      *) echo "usage: $0 [--test PROGRAM | --release PROGRAM]..." >&2; exit 2 ;;
    esac
  done
done
exit $failed
