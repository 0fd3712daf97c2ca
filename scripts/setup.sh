#!/usr/bin/env bash
# Installs and prepares everything the client, its Windows cross-build and its
# tests need. Idempotent: a second run only checks. Built dependencies are cached
# under $THISTLECOVE_CACHE (default ~/.cache/thistlecove), keyed by version.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${THISTLECOVE_CACHE:-$HOME/.cache/thistlecove}
mkdir -p "$cache"

log() { printf '[setup] %s\n' "$*"; }
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo

# Pinned source versions; a pin that has left the mirror falls back to the
# suite's current version.
IMGUI_VERSION=${IMGUI_VERSION:-1.92.2b+ds-1}
GLFW_VERSION=${GLFW_VERSION:-3.4-3}
CURL_VERSION=${CURL_VERSION:-8.14.1-2+deb13u5}

PACKAGES=(
  # native build and unit tests
  build-essential cmake ninja-build pkg-config clang-format ccache
  libglfw3-dev libcurl4-openssl-dev libstb-dev libgl-dev libgl1-mesa-dri
  libgtest-dev googletest
  # fuzzing
  clang libclang-rt-14-dev
  # GUI tests
  xvfb xauth xdotool imagemagick x11-utils tesseract-ocr tesseract-ocr-eng xclip
  # Windows cross-build and its tests
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools wine wine64
  # stand-in service
  python3 openssl ca-certificates
  # the Linux tunnel service (sd-bus) and its tests' private system bus
  libsystemd-dev dbus-daemon python3-dbus python3-gi
  # the notification server stand-in on the notification test's session bus
  python3-dbusmock libglib2.0-bin
  # the system tests: Debian's own systemd, bus, logind and polkitd in a container
  systemd systemd-sysv libpam-systemd dbus polkitd util-linux
  # real tunnel test
  wireguard-tools wireguard-go iproute2 iputils-ping procps nftables
  # source packages; dpkg-shlibdeps for the Debian package
  dpkg-dev
  # release artefacts: MSI, signing, Debian package checks, benchmarks
  wixl msitools osslsigncode lintian icoutils fakeroot time
)

# deb-src entries for the suites whose sources we build, on the mirror this
# machine already uses. Mirrors here can be frozen snapshots whose testing and
# unstable Release files have passed their Valid-Until date; the signatures
# are still checked.
sources_file=/etc/apt/sources.list.d/thistlecove-src.sources
if [ ! -f "$sources_file" ]; then
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  if [ -z "$mirror" ]; then
    mirror=$(awk '$1=="deb" && $0 ~ /bookworm/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  fi
  [ -n "$mirror" ] || { echo "setup: no Debian mirror configured in apt" >&2; exit 1; }
  log "adding deb-src entries for trixie and sid on $mirror"
  $SUDO tee "$sources_file" >/dev/null <<SRC
Types: deb-src
URIs: $mirror
Suites: trixie sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
Check-Valid-Until: no
SRC
  need_update=1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  log "apt-get update"
  $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# fetch_source PACKAGE PINNED_VERSION SUITE -> prints the unpacked directory
fetch_source() {
  local pkg=$1 want=$2 suite=$3 dir="$cache/src"
  mkdir -p "$dir"
  local stamp="$dir/$pkg.$suite.version"
  if [ -f "$stamp" ] && [ -d "$dir/$(cat "$stamp").tree" ]; then
    echo "$dir/$(cat "$stamp").tree"; return
  fi
  local work; work=$(mktemp -d "$dir/fetch.XXXXXX")
  if ! (cd "$work" && apt-get source -qq "$pkg=$want" >/dev/null 2>&1); then
    log "$pkg $want has left the mirror; falling back to $suite's current version" >&2
    # The index can list a version the pool no longer has: try newest first.
    local v ok=
    for v in $(apt-cache madison "$pkg" | awk -v s="$suite/" '$0 ~ s && /Sources/ {print $3}' | sort -rV -u); do
      rm -rf "$work"; work=$(mktemp -d "$dir/fetch.XXXXXX")
      if (cd "$work" && apt-get source -qq "$pkg=$v" >/dev/null 2>&1); then ok=1; log "$pkg: using $v" >&2; break; fi
    done
    [ -n "$ok" ] || { echo "setup: no source of $pkg in $suite could be fetched" >&2; exit 1; }
  fi
  local tree; tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  local got; got=$(basename "$(ls "$work"/*.dsc)" .dsc)
  rm -rf "$dir/$got.tree"
  mv "$tree" "$dir/$got.tree"
  rm -rf "$work"
  echo "$got" >"$stamp"
  log "$pkg source: $got" >&2
  echo "$dir/$got.tree"
}

imgui_src=$(fetch_source imgui "$IMGUI_VERSION" sid)
glfw_src=$(fetch_source glfw3 "$GLFW_VERSION" trixie)
curl_src=$(fetch_source curl "$CURL_VERSION" trixie)
ln -sfn "$imgui_src" "$cache/imgui"

"$here/build-mingw-deps.sh" "$glfw_src" "$curl_src"

# openresolv, the resolvconf that wg-quick hands a tunnel's DNS line to, for
# the real-tunnel test and the soak benchmark only: unpacked under the cache,
# never installed, so this machine's own /etc/resolv.conf stays as it is.
fetch_openresolv() {
  local version dir
  version=$(apt-cache policy openresolv 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    log "openresolv is not in apt's lists; the real-tunnel test will be skipped" >&2
    return 0
  fi
  dir="$cache/openresolv-$version"
  if [ ! -x "$dir/sbin/resolvconf" ] || [ ! -f "$dir.deb" ]; then
    local work
    work=$(mktemp -d "$cache/fetch.XXXXXX")
    if (cd "$work" && apt-get download -qq "openresolv=$version" >/dev/null 2>&1); then
      rm -rf "$dir"
      dpkg-deb -x "$work"/openresolv_*.deb "$dir"
      # The package itself, for apt inside the system tests' containers.
      mv "$work"/openresolv_*.deb "$dir.deb"
      log "openresolv $version unpacked in $dir"
    else
      log "could not fetch openresolv $version; the real-tunnel test will be skipped" >&2
    fi
    rm -rf "$work"
  fi
  [ -x "$dir/sbin/resolvconf" ] && ln -sfn "$dir" "$cache/openresolv"
  [ -f "$dir.deb" ] && ln -sfn "$dir.deb" "$cache/openresolv.deb"
  return 0
}
fetch_openresolv

# Two ordinary accounts the Linux tests run the window as: the system bus
# accepts only callers whose uid the system knows. No home, no login.
for account in thistlecove-test-a thistlecove-test-b; do
  if ! getent passwd "$account" >/dev/null; then
    $SUDO useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      --user-group "$account"
    log "test account $account made"
  fi
done

log "ready: dependencies under $cache"
