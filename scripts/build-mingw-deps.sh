#!/usr/bin/env bash
# Cross-builds the Windows client's C libraries (GLFW, libcurl) from Debian's
# unpacked sources with mingw-w64 and installs them as static libraries under
# $THISTLECOVE_CACHE/mingw/<name>-<debian version>/. A build whose install dir
# holds a stamp with the same settings is skipped, so reruns cost nothing.
#
#   scripts/build-mingw-deps.sh GLFW_SRC_DIR CURL_SRC_DIR
#
# Writes $THISTLECOVE_CACHE/mingw/prefix-path.txt: the CMAKE_PREFIX_PATH for the
# cross-build (GLFW, curl, and a private copy of stb_image.h so that build
# never reads the host's /usr/include).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 GLFW_SRC_DIR CURL_SRC_DIR" >&2
  exit 2
fi
glfw_src=$(cd "$1" && pwd)
curl_src=$(cd "$2" && pwd)

here=$(cd "$(dirname "$0")" && pwd)
toolchain=$(cd "$here/../cmake" && pwd)/mingw-w64-x86_64.cmake
cache=${THISTLECOVE_CACHE:-$HOME/.cache/thistlecove}
out=$cache/mingw
mkdir -p "$out"

log() { printf '[mingw-deps] %s\n' "$*"; }

# Concurrent setups (several shells, CI) take turns; the later one then finds
# the earlier one's stamps.
exec 9>"$out/.lock"
if ! flock -n 9; then
  log "waiting for another build of the dependencies"
  flock 9
fi

# Source dirs are named <package>_<debian version>[.tree].
debian_version() {
  local b; b=$(basename "$1")
  b=${b%.tree}
  echo "${b#*_}"
}

# build NAME SRC_DIR CMAKE_ARGS... -> installs into $out/NAME-<version>
build() {
  local name=$1 src=$2; shift 2
  local prefix
  prefix="$out/$name-$(debian_version "$src")"
  local stamp="$prefix/.thistlecove-built"
  # The stamp records what was built, so changed settings mean a rebuild.
  local want
  want=$(printf '%s\n' "$src" "$@" | cat - "$toolchain" | sha256sum | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    log "$name: cached in $prefix"
    echo "$prefix" >>"$out/.prefixes"
    return
  fi
  local build_dir="$out/build-$name"
  local build_log="$out/build-$name.log"
  rm -rf "$build_dir" "$prefix"
  log "$name: building from $src (log: $build_log)"
  local t0=$SECONDS
  # An explicit prefix path keeps the toolchain from defaulting it to this
  # script's own (possibly half-built) outputs.
  if ! {
    cmake -S "$src" -B "$build_dir" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_INSTALL_LIBDIR=lib \
      -DCMAKE_PREFIX_PATH=/usr/x86_64-w64-mingw32 \
      "$@" &&
      cmake --build "$build_dir" -j2 &&
      cmake --install "$build_dir"
  } >"$build_log" 2>&1; then
    tail -n 40 "$build_log" >&2
    echo "build-mingw-deps: $name failed; full log in $build_log" >&2
    exit 1
  fi
  rm -rf "$build_dir"
  echo "$want" >"$stamp"
  log "$name: installed in $prefix ($((SECONDS - t0)) s)"
  echo "$prefix" >>"$out/.prefixes"
}

: >"$out/.prefixes"

build glfw "$glfw_src" \
  -DBUILD_SHARED_LIBS=OFF \
  -DGLFW_BUILD_EXAMPLES=OFF \
  -DGLFW_BUILD_TESTS=OFF \
  -DGLFW_BUILD_DOCS=OFF \
  -DGLFW_INSTALL=ON

# HTTP(S) over Schannel and nothing else: every optional library off, so the
# static lib needs only Windows' own DLLs.
build curl "$curl_src" \
  -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_STATIC_LIBS=ON \
  -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF \
  -DBUILD_EXAMPLES=OFF \
  -DBUILD_LIBCURL_DOCS=OFF \
  -DBUILD_MISC_DOCS=OFF \
  -DENABLE_CURL_MANUAL=OFF \
  -DPICKY_COMPILER=OFF \
  -DCURL_USE_PKGCONFIG=OFF \
  -DHTTP_ONLY=ON \
  -DCURL_DISABLE_LDAP=ON \
  -DCURL_USE_SCHANNEL=ON \
  -DCURL_USE_OPENSSL=OFF \
  -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF \
  -DCURL_ZLIB=OFF \
  -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF \
  -DUSE_NGHTTP2=OFF \
  -DUSE_LIBIDN2=OFF \
  -DUSE_WIN32_IDN=OFF \
  -DCURL_CA_BUNDLE=none \
  -DCURL_CA_PATH=none

# stb is header-only; a copy keeps /usr/include off the cross-build's paths.
stb_prefix="$out/stb"
stb_header=/usr/include/stb/stb_image.h
[ -f "$stb_header" ] || { echo "build-mingw-deps: $stb_header missing (libstb-dev)" >&2; exit 1; }
mkdir -p "$stb_prefix/include/stb"
if ! cmp -s "$stb_header" "$stb_prefix/include/stb/stb_image.h"; then
  cp "$stb_header" "$stb_prefix/include/stb/stb_image.h"
  log "stb: copied stb_image.h into $stb_prefix"
fi
echo "$stb_prefix" >>"$out/.prefixes"

paste -sd';' "$out/.prefixes" >"$out/prefix-path.txt"
rm -f "$out/.prefixes"
log "CMAKE_PREFIX_PATH=$(cat "$out/prefix-path.txt") (also in $out/prefix-path.txt)"
