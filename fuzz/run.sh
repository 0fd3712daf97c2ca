#!/usr/bin/env bash
# run.sh [SECONDS]
#
# Builds the reply fuzzer with clang into build/fuzz (incrementally; the dev
# build has built it already) and runs it over the inputs saved so far (the
# committed seeds in fuzz/corpus/reply and what earlier runs found), then for
# SECONDS (default 60) more. New inputs it finds go to build/fuzz/corpus, a
# crashing input to build/fuzz/artifacts/. Exit status 0 = no property broke.
# FUZZ_BUILD_DIR and FUZZ_CXX override the build directory and compiler.
set -euo pipefail

seconds=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${FUZZ_BUILD_DIR:-$(dirname "$here")/build/fuzz}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$(dirname "$here")/cmake/compiler_launcher.sh"
fi
cmake --build "$build" -j2

mkdir -p "$build/corpus" "$build/artifacts"
# The first directory receives what the run finds; the seeds stay untouched.
exec "$build/reply_fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -dict="$here/reply.dict" -artifact_prefix="$build/artifacts/" -print_final_stats=1 \
  "$build/corpus" "$here/corpus/reply"
