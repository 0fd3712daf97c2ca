#!/usr/bin/env bash
# build_msi.sh OUT.msi VERSION BIN_DIR ICON
#
# Builds the installer from thistlecove.wxs with wixl, then adds what wixl
# 0.101 cannot express: the custom actions that run tunnel_folder.exe (the
# Binary row TunnelFolder) as SYSTEM, deferred and without impersonation:
# "install" after InstallFiles whenever the product is installed or
# upgraded to, "uninstall" before RemoveFiles on a real uninstall only.
# An upgrade removes the older product after the newer one is installed:
# the older one's Program component then has another client and is kept,
# so its action is not absent ($Program=2 is false), as the tunnel
# service's removal (ServiceControl on Program) already relies on. Wine's
# RemoveExistingProducts never sets UPGRADINGPRODUCTCODE for the older
# product; Windows does. The actions' exit status is ignored: a user's junction at
# C:\vpn must not hold the installer up. wixl takes source files by paths
# relative to where it runs: BIN_DIR and ICON are passed on relative to the
# current directory.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 OUT.msi VERSION BIN_DIR ICON" >&2
  exit 2
fi
out=$1 version=$2 bin=$3 icon=$4
wxs=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/thistlecove.wxs

wixl -a x64 -o "$out" -D Version="$version" -D BinDir="$bin" -D IconFile="$icon" "$wxs"

# The sequence numbers wixl gave the standard actions.
sequence() {
  msiinfo export "$out" InstallExecuteSequence | tr -d '\r' | awk -F '\t' -v a="$1" '$1 == a { print $3 }'
}
install_files=$(sequence InstallFiles)
remove_files=$(sequence RemoveFiles)
delete_services=$(sequence DeleteServices)
install_finalize=$(sequence InstallFinalize)
remove_existing=$(sequence RemoveExistingProducts)
# $Program=2 keeps the tunnel through an upgrade only if the older product is
# removed once the newer one's components are in place.
if [ -z "$install_files" ] || [ -z "$remove_files" ] || [ -z "$delete_services" ] ||
  [ $((delete_services + 1)) -ge "$remove_files" ] || [ -z "$install_finalize" ] ||
  [ -z "$remove_existing" ] || [ "$remove_existing" -le "$install_finalize" ]; then
  echo "build_msi: unexpected InstallExecuteSequence in $out" >&2
  exit 1
fi
# 3138: an exe from the Binary table (2), exit status ignored (64), deferred
# (1024), as SYSTEM (2048).
msibuild "$out" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) \
VALUES ('MakeTunnelFolder', 3138, 'TunnelFolder', 'install')" \
  -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) \
VALUES ('RemoveTunnelFiles', 3138, 'TunnelFolder', 'uninstall')" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) \
VALUES ('MakeTunnelFolder', 'NOT REMOVE=\"ALL\"', $((install_files + 1)))" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) \
VALUES ('RemoveTunnelFiles', 'REMOVE=\"ALL\" AND NOT UPGRADINGPRODUCTCODE AND \$Program=2', \
$((remove_files - 1)))"
