#!/usr/bin/env bash
# Runs windows_unit_tests.exe of a Windows build under Wine, in a fresh
# private prefix with the stand-in wireguard.exe where WireGuard for
# Windows' installer puts it.
#
#   tests/windows/run_wine_unit_tests.sh BUILD_WINDOWS_DIR ARTIFACT_DIR [GTEST_ARGS...]
#
# ARTIFACT_DIR gets the prefix (replaced on every run), the test output
# (windows_unit_tests.out, printed at the end) and its XML report. Exits with
# the test program's exit status; 2 if the build lacks a piece.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_WINDOWS_DIR ARTIFACT_DIR [GTEST_ARGS...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
artifacts=$2
if [ ! -f "$1/bin/windows_unit_tests.exe" ]; then
  echo "run_wine_unit_tests: no $1/bin/windows_unit_tests.exe; build the windows-dev preset first" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
tests=$build/bin/windows_unit_tests.exe
shift 2
mkdir -p "$artifacts" || exit 2
artifacts=$(cd "$artifacts" && pwd)
prefix=$artifacts/prefix
output=$artifacts/windows_unit_tests.out

export WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
# The stand-in's default log path, which the tests read too.
unset THISTLECOVE_WIREGUARD_LOG

stop_wine() {
  wineserver -k >"$artifacts/wineserver-k.out" 2>&1 || true
}
# A prefix left by an earlier run may still have its server up.
if [ -d "$prefix" ]; then
  stop_wine
  rm -rf "$prefix"
fi
trap stop_wine EXIT

# shellcheck source-path=SCRIPTDIR
. "$here/wine_prefix.sh"
thistlecove_wine_prefix "$prefix" "$build/bin" || exit 2

rm -f "$output" "$artifacts/windows_unit_tests.xml"
(cd "$artifacts" && wine "$tests" "--gtest_output=xml:Z:$artifacts/windows_unit_tests.xml" "$@" \
  >"$output" 2>&1 </dev/null)
status=$?
cat "$output"
echo "run_wine_unit_tests: windows_unit_tests.exe exited with $status"
exit $status
