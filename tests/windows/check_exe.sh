#!/usr/bin/env bash
# Checks the cross-built client: 64-bit GUI exe, only system DLLs imported,
# elevation manifest and the five-image icon in its resources.
#   tests/windows/check_exe.sh PATH_TO_EXE [--allow-dll NAME ...]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 PATH_TO_EXE [--allow-dll NAME ...]" >&2
  exit 2
fi
exe=$1; shift
[ -f "$exe" ] || { echo "check_exe: $exe: no such file" >&2; exit 2; }
exec python3 "$(dirname "$0")/pe_check.py" "$exe" "$@"
