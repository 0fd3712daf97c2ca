#!/usr/bin/env bash
# Makes a private Wine prefix in which the client's commands find the
# stand-in wireguard.exe and wg.exe where WireGuard for Windows' installer
# puts them (C:\Program Files\WireGuard\) next to Wine's own sc, net and
# find.
#
#   tests/windows/wine_prefix.sh [--fresh] PREFIX_DIR WINDOWS_BIN_DIR
#
# or sourced, as the function thistlecove_wine_prefix with the same arguments
# (--fresh: remove PREFIX_DIR first, its Wine stopped).
# WINDOWS_BIN_DIR is the Windows build's bin/ (with standins/wireguard.exe
# and standins/wg.exe).
# An existing prefix is reused; only the stand-in is copied again. Then run
# programs with
#   WINEPREFIX=PREFIX_DIR WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all wine ...
# with their output redirected to files (Wine's services inherit pipes), and
# finish with WINEPREFIX=PREFIX_DIR wineserver -k. The stand-in logs every run
# to PREFIX_DIR/drive_c/wireguard-standin.log (THISTLECOVE_WIREGUARD_LOG, a
# Windows path, overrides that).
#
# Making a prefix (wineboot) takes most of a minute: with
# THISTLECOVE_WINE_TEMPLATE naming a finished prefix (made by this script,
# its Wine stopped), a new prefix is a copy of it instead.

thistlecove_wine_prefix() {
  if [ "${1:-}" = --fresh ] && [ $# -eq 3 ]; then
    shift
    if [ -d "$1" ]; then
      WINEPREFIX=$(cd "$1" && pwd) wineserver -k >/dev/null 2>&1
      rm -rf "$1" || return 1
    fi
  fi
  if [ $# -ne 2 ]; then
    echo "usage: thistlecove_wine_prefix [--fresh] PREFIX_DIR WINDOWS_BIN_DIR" >&2
    return 2
  fi
  local prefix standin=$2/standins/wireguard.exe
  if [ ! -f "$standin" ] || [ ! -f "$2/standins/wg.exe" ]; then
    echo "wine_prefix: no $standin or wg.exe beside it; build the windows-dev preset first" >&2
    return 1
  fi
  mkdir -p "$1" || return 1
  prefix=$(cd "$1" && pwd)
  local -a wine_env=(WINEPREFIX="$prefix" WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all)
  local template=${THISTLECOVE_WINE_TEMPLATE:-}
  if [ ! -f "$prefix/system.reg" ] && [ -n "$template" ] && [ -f "$template/system.reg" ]; then
    if ! cp -a "$template/." "$prefix/"; then
      echo "wine_prefix: could not copy $template to $prefix" >&2
      return 1
    fi
  fi
  if [ ! -f "$prefix/system.reg" ]; then
    if ! env "${wine_env[@]}" wineboot -i >"$prefix/wineboot.out" 2>"$prefix/wineboot.err"; then
      echo "wine_prefix: wineboot failed, see $prefix/wineboot.err" >&2
      return 1
    fi
    # Let the first session end so the registry is on disk before anyone uses it.
    env "${wine_env[@]}" wineserver -w >>"$prefix/wineboot.out" 2>>"$prefix/wineboot.err"
  fi
  if [ ! -d "$prefix/drive_c/windows" ]; then
    echo "wine_prefix: $prefix has no drive_c/windows" >&2
    return 1
  fi
  # wg.exe lies beside wireguard.exe, as WireGuard for Windows installs it.
  mkdir -p "$prefix/drive_c/Program Files/WireGuard" &&
    cp "$standin" "$prefix/drive_c/Program Files/WireGuard/wireguard.exe" &&
    cp "$2/standins/wg.exe" "$prefix/drive_c/Program Files/WireGuard/wg.exe"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  thistlecove_wine_prefix "$@"
fi
