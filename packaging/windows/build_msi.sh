#!/usr/bin/env bash
# build_msi.sh OUT.msi VERSION BIN_DIR ICON
#
# Builds the installer from thistlecove.wxs with wixl, then adds the row wixl
# 0.101 cannot express: RemoveFile for C:\vpn\Thistlecove.conf on removal,
# in the program's component, its directory given by the TUNNELCONFIGDIR
# property that only a real uninstall sets (see the .wxs). wixl takes source
# files by paths relative to where it runs: BIN_DIR and ICON are passed on
# relative to the current directory.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 OUT.msi VERSION BIN_DIR ICON" >&2
  exit 2
fi
out=$1 version=$2 bin=$3 icon=$4
wxs=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/thistlecove.wxs

wixl -a x64 -o "$out" -D Version="$version" -D BinDir="$bin" -D IconFile="$icon" "$wxs"
msibuild "$out" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \
\`DirProperty\`, \`InstallMode\`) VALUES ('TunnelConfiguration', 'Program', 'Thistlecove.conf', \
'TUNNELCONFIGDIR', 2)"
