#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: unit tests, the fuzzer, the
# Linux GUI under Xvfb, the Windows build under Wine, the real-WireGuard test,
# the release artefacts (MSI, .deb, signing) and a short benchmark run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The release artefacts the packaging tests check.
bash scripts/release.sh
# The Windows cross-build first: the Linux test run also exercises its .exe.
cmake --preset windows-dev >/dev/null
cmake --build --preset windows-dev
cmake --preset dev >/dev/null
cmake --build --preset dev
# The tests and stand-ins run Debian's python3, installed by setup.sh with the
# modules they use, rather than a version manager's shim that may come first
# on PATH: a shim costs a third of a second at every start, and the stand-ins
# and the real-WireGuard test start Python hundreds of times.
mkdir -p build/python
ln -sfn /usr/bin/python3 build/python/python3
export PATH="$PWD/build/python:$PATH"
# The tests run side by side (the preset's jobs): most of them wait on Wine,
# services and windows rather than on the processor.
ctest --preset dev --timeout 900 "$@"
