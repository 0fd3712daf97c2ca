#!/usr/bin/env bash
# The release check itself: it must find every test switch the sources name,
# in the platform's programs it belongs to, as 8-bit and as UTF-16 text.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
check=$here/check_test_switch.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# program FILE FORMAT TEXT...: a stand-in program of that format holding TEXTs.
program() {
  local file=$1 format=$2
  shift 2
  python3 - "$file" "$format" "$@" <<'PY'
import sys
path, fmt, *texts = sys.argv[1:]
data = b"\x7fELF\x02\x01\x01" if fmt == "elf" else b"MZ\x90\x00"
for text in texts:
    if text.startswith("u16:"):
        data += b"\0" + text[4:].encode("utf-16-le") + b"\0\0"
    else:
        data += b"\0" + text.encode() + b"\0"
open(path, "wb").write(data + b"\0" * 64)
PY
}

# expect STATUS WHAT ARGS...: the check's exit status for ARGS.
expect() {
  local want=$1 what=$2
  shift 2
  local out status
  out=$(bash "$check" "$@" 2>&1)
  status=$?
  if [ "$status" -eq "$want" ]; then
    echo "ok: $what"
  else
    echo "FAIL: $what: exit $status, not $want"
    echo "$out" | sed 's/^/    /'
    failed=1
  fi
}

# The project's own sources.
program "$tmp/clean" elf
expect 0 "a release program holding no switch passes" --release "$tmp/clean"
for name in THISTLECOVE_STANDIN_PORT THISTLECOVE_TEST_CONFIG_DIR THISTLECOVE_TEST_INTERFACES \
  THISTLECOVE_TEST_SYSTEM_PATH; do
  program "$tmp/linux-$name" elf "$name"
  expect 1 "a Linux release program holding $name fails" --release "$tmp/linux-$name"
done
program "$tmp/windows-prefix" pe u16:THISTLECOVE_
expect 1 "a Windows release program passing THISTLECOVE_ variables on fails" \
  --release "$tmp/windows-prefix"
program "$tmp/windows-port" pe u16:THISTLECOVE_STANDIN_PORT
expect 1 "a Windows release program holding a switch as UTF-16 fails" \
  --release "$tmp/windows-port"

# A switch added later is found from the sources, on its platform only.
mkdir "$tmp/src"
printf 'const char* a = std::getenv("THISTLECOVE_STANDIN_PORT");\n' >"$tmp/src/service.cpp"
printf 'const char* b = std::getenv("THISTLECOVE_TEST_LATER");\n' >"$tmp/src/tunnel_linux.cpp"
program "$tmp/later-elf" elf THISTLECOVE_TEST_LATER
expect 1 "a switch added to the Linux sources later is checked" \
  --sources "$tmp/src" --release "$tmp/later-elf"
program "$tmp/later-pe" pe THISTLECOVE_TEST_LATER
expect 0 "a Linux-only switch is not looked for in a Windows program" \
  --sources "$tmp/src" --release "$tmp/later-pe"
program "$tmp/test-build" elf THISTLECOVE_STANDIN_PORT "frame-shows|" "debug-log|" frame-idle
expect 1 "a test program lacking a switch fails (the check sees the names)" \
  --sources "$tmp/src" --test "$tmp/test-build"
program "$tmp/test-service" elf THISTLECOVE_TEST_LATER
expect 0 "two test programs holding a switch each pass (the window and its service)" \
  --sources "$tmp/src" --test "$tmp/test-build" --test "$tmp/test-service"
program "$tmp/test-other" elf THISTLECOVE_STANDIN_PORT
expect 1 "two test programs that both lack one switch fail" \
  --sources "$tmp/src" --test "$tmp/test-build" --test "$tmp/test-other"
# A build switch in a product file, not in the settings reader, fails.
printf '#ifdef THISTLECOVE_STANDIN\nconst char* c = std::getenv("THISTLECOVE_STANDIN_PORT");\n#endif\n' \
  >"$tmp/src/panel.cpp"
expect 1 "a product file that tests THISTLECOVE_STANDIN itself fails" \
  --sources "$tmp/src" --release "$tmp/clean"
mv "$tmp/src/panel.cpp" "$tmp/src/test_settings_linux.cpp"
expect 0 "the settings reader may" --sources "$tmp/src" --release "$tmp/clean"
exit $failed
