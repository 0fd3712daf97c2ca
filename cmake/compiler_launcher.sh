#!/bin/sh
# The presets' compiler launcher: ccache when it is installed (scripts/setup.sh
# installs it), else the compiler itself. The cache lives with the other built
# dependencies in ~/.cache/thistlecove (THISTLECOVE_CACHE), and paths inside
# this tree are hashed relative to it, so a fresh clone anywhere else reuses
# what an earlier clone compiled.
if command -v ccache >/dev/null 2>&1; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  CCACHE_DIR=${CCACHE_DIR:-${THISTLECOVE_CACHE:-$HOME/.cache/thistlecove}/ccache}
  CCACHE_BASEDIR=$root
  CCACHE_NOHASHDIR=1
  export CCACHE_DIR CCACHE_BASEDIR CCACHE_NOHASHDIR
  exec ccache "$@"
fi
exec "$@"
