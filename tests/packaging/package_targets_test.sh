#!/usr/bin/env bash
# package_targets_test.sh SOURCE_DIR IMGUI_DIR TEST_BUILD_DIR...
#
# A test build (THISTLECOVE_STANDIN) trusts the stand-in's CA and takes
# settings from the environment: it is never packaged. Asking for packages
# in one stops the configuration with an error, and the test builds given
# have no package target (msi, CPack's package).
set -u
[ $# -ge 3 ] || { echo "usage: $0 SOURCE_DIR IMGUI_DIR TEST_BUILD_DIR..." >&2; exit 2; }
source_dir=$1 imgui=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

out=$(cmake -S "$source_dir" -B "$tmp/build" -G Ninja -DTHISTLECOVE_STANDIN=ON \
  -DTHISTLECOVE_PACKAGES=ON -DTHISTLECOVE_TEST_CA_DIR="$tmp/ca" -DTHISTLECOVE_IMGUI_DIR="$imgui" 2>&1)
status=$?
if [ $status -ne 0 ] && grep -q "cannot be" <<<"$out" && grep -q "packaged" <<<"$out"; then
  echo "ok: packages asked of a test build stop the configuration"
else
  echo "FAIL: packages asked of a test build: configure exit $status"
  tail -5 <<<"$out" | sed 's/^/    /'
  failed=1
fi

for build in "$@"; do
  targets=$(cmake --build "$build" --target help 2>/dev/null | sed -n 's/^\([^:]*\): .*/\1/p')
  if [ -z "$targets" ]; then
    echo "FAIL: no targets read from $build"
    failed=1
    continue
  fi
  for target in msi package package_source; do
    if grep -qx "$target" <<<"$targets"; then
      echo "FAIL: the test build $build has the target $target"
      failed=1
    else
      echo "ok: the test build $build has no target $target"
    fi
  done
done
exit $failed
