#!/usr/bin/env bash
# check_test_switch.sh [--sources DIR] [--test PROGRAM | --release PROGRAM]...
#
# Test builds take settings from THISTLECOVE_* environment variables (the
# stand-in's port, the configuration directory, the Linux stand-ins'
# interfaces and system path, and on Windows every THISTLECOVE_ variable
# passed on to the stand-ins); a release build runs elevated and must not
# read any, so its program must not even hold the names. The names are every
# quoted "THISTLECOVE_..." text in the program's sources (DIR, by default
# vpn_gui/), so a switch added later is checked too; one found only in a
# *linux* or *windows* file is looked for in that platform's programs only.
# Checks every --release PROGRAM lacks them, and that each is held by one of
# the --test PROGRAMs of its platform (so the check can see them at all:
# the Linux window and its tunnel service each hold their own), as 8-bit and
# as UTF-16 text.
set -u
usage() {
  echo "usage: $0 [--sources DIR] [--test PROGRAM | --release PROGRAM]..." >&2
  exit 2
}
sources=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../vpn_gui" && pwd)
if [ "${1:-}" = --sources ]; then
  [ $# -ge 2 ] || usage
  sources=$2
  shift 2
fi
[ $# -gt 0 ] && [ $(($# % 2)) -eq 0 ] || usage

# NAME PLATFORM lines: PLATFORM is elf, pe or both.
# One grep for all the files: a process per file costs seconds here.
switches=$(
  find "$sources" -maxdepth 1 -type f -print0 |
    xargs -0 -r grep -oHE '"THISTLECOVE_[A-Z0-9_]*"' |
    awk -F: '{
      n = split($1, parts, "/"); base = parts[n]; name = $2; gsub(/"/, "", name)
      platform = base ~ /linux/ ? "elf" : base ~ /windows/ ? "pe" : "both"
      print name, platform
    }' | sort -u)
if [ -z "$switches" ]; then
  echo "FAIL: no THISTLECOVE_ names found in $sources"
  exit 1
fi

# Nor does a release build carry the probe that reports what the window
# shows (vpn_gui/frame_probe.cpp): its line prefixes must be absent too.
switches=$(printf '%s\n' "$switches" "frame-shows| both" "debug-log| both" "frame-idle both")

# "NAME yes|no" for each NAME of standard input: whether PROGRAM holds it as
# 8-bit or UTF-16 text (the program is read once).
holds() {
  python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
for name in sys.stdin.read().split("\n"):
    if name:
        held = name.encode() in data or name.encode("utf-16-le") in data
        print(name, "yes" if held else "no")
' "$1"
}

failed=0
# The switches are read in one place (test_settings*.cpp): a product file
# that tests the build itself would be a switch this check cannot see.
elsewhere=$(grep -lE '^#\s*if.*THISTLECOVE_STANDIN' "$sources"/* 2>/dev/null |
  grep -v '/test_settings[^/]*\.cpp$')
if [ -n "$elsewhere" ]; then
  echo "FAIL: THISTLECOVE_STANDIN tested outside test_settings*.cpp: $(echo $elsewhere)"
  failed=1
fi
declare -A seen tested
while [ $# -gt 0 ]; do
  kind=$1 program=$2
  shift 2
  case $kind in --test | --release) ;; *) usage ;; esac
  if [ ! -f "$program" ]; then
    echo "FAIL: no $program"
    failed=1
    continue
  fi
  if [ "$(head -c 4 "$program" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    format=elf
  else
    format=pe
  fi
  [ "$kind" = --test ] && tested[$format]=1
  wanted=$(while read -r name platform; do
    if [ "$platform" = both ] || [ "$platform" = "$format" ]; then printf '%s\n' "$name"; fi
  done <<<"$switches")
  while read -r name has; do
    case $kind:$has in
      --test:yes) echo "ok: the test build $program reads $name"; seen[$format:$name]=1 ;;
      --release:no) echo "ok: the release build $program does not hold $name" ;;
      --test:no) ;;
      --release:yes) echo "FAIL: the release build $program holds $name"; failed=1 ;;
    esac
  done < <(holds "$program" <<<"$wanted")
done
while read -r name platform; do
  for format in "${!tested[@]}"; do
    if [ "$platform" = both ] || [ "$platform" = "$format" ]; then
      if [ -z "${seen[$format:$name]:-}" ]; then
        echo "FAIL: no test build ($format) holds $name"
        failed=1
      fi
    fi
  done
done <<<"$switches"
exit $failed
