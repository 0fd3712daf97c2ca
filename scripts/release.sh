#!/usr/bin/env bash
# Builds the release artefacts:
#   build/windows-release/Thistlecove-VERSION-x64.msi  (bin/thistlecove.exe, stripped,
#                                                      with bin/thistlecove.exe.debug)
#   build/release/thistlecove_VERSION_amd64.deb        (bin/thistlecove.debug and
#                                                      bin/thistlecove-tunnel.debug beside the programs)
# The exe and the MSI are signed when THISTLECOVE_SIGN_PFX (a .pfx file) and
# THISTLECOVE_SIGN_PASSWORD are set; otherwise the build says they are not.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >/dev/null
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release --target thistlecove msi
cmake --preset release >/dev/null
cmake --build --preset release
(cd build/release && cpack -G DEB >/dev/null)
ls -l build/windows-release/Thistlecove-*-x64.msi build/windows-release/bin/thistlecove.exe \
  build/release/thistlecove_*_amd64.deb
