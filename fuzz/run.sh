#!/usr/bin/env bash
# run.sh [SECONDS] [FUZZER]
#
# Builds the fuzzers with clang into build/fuzz (incrementally; the dev build
# has built them already) and runs FUZZER (default reply; also reply_config,
# connect_values, statistics, uapi, wg_netlink) over the inputs saved so far
# (the committed seeds in fuzz/corpus/FUZZER and what earlier runs found),
# then for SECONDS (default 60) more. New inputs it finds go to
# build/fuzz/corpus (the reply fuzzer's) or build/fuzz/corpus-FUZZER, a
# crashing input to build/fuzz/artifacts/. Exit status 0 = no property broke.
# FUZZ_BUILD_DIR and FUZZ_CXX override the build directory and compiler.
set -euo pipefail

seconds=${1:-60}
name=${2:-reply}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${FUZZ_BUILD_DIR:-$(dirname "$here")/build/fuzz}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$(dirname "$here")/cmake/compiler_launcher.sh"
fi
cmake --build "$build" -j2 --target "${name}_fuzzer"

found="$build/corpus"
[ "$name" = reply ] || found="$build/corpus-$name"
mkdir -p "$found" "$build/artifacts"
options=()
[ -f "$here/$name.dict" ] && options+=("-dict=$here/$name.dict")
# The first directory receives what the run finds; the seeds stay untouched.
exec "$build/${name}_fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  "${options[@]}" -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 \
  "$found" "$here/corpus/$name"
