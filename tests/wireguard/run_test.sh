#!/usr/bin/env bash
# run_test.sh BUILD_DIR [DEB]
#
# The client, clicked as a person would, brings up a real WireGuard tunnel,
# shows what the tunnel does (handshake, traffic, a server that does not
# answer), follows a tunnel started or taken down outside it, and takes the
# tunnel down again, on a real system: a container (tests/system/container.sh)
# that boots Debian's systemd with its system bus, logind and polkitd, where
# the release package DEB and Debian's openresolv are installed with apt.
# The bus starts the package's tunnel service through systemd, the service
# asks polkitd and drives the real wg-quick@Thistlecove unit. The windows
# are BUILD_DIR's (a dev build, against the local stand-in service), run as
# the test accounts in login sessions on seat0. The checks run inside the
# container (inside.sh); here, that nothing of it reached this machine.
#
# DEB defaults to the one package in build/release of the source tree;
# openresolv is the one scripts/setup.sh fetched. Screenshots and logs go
# to BUILD_DIR/test-artifacts/wireguard/share/.
#
# Exit status: 0 all checks passed, 1 a check failed, 77 this machine cannot
# run the test (reason printed).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)
started=$(date +%s%N)
# shellcheck source=tests/wireguard/shared.sh
. "$here/shared.sh"

[ $# -ge 1 ] && [ $# -le 2 ] || die "usage: $0 BUILD_DIR [DEB]"
netns_read_build "$1"
if [ $# -eq 2 ]; then
    deb=$2
    [ -f "$deb" ] || die "no package $deb"
else
    debs=("$src"/build/release/thistlecove_*_amd64.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] ||
        skip "no single package in $src/build/release (the release preset's package target makes it)"
    deb=${debs[0]}
fi
deb=$(realpath "$deb")
openresolv_deb=$(realpath "${THISTLECOVE_CACHE:-$HOME/.cache/thistlecove}/openresolv.deb" 2>/dev/null) ||
    skip "no openresolv package in ${THISTLECOVE_CACHE:-$HOME/.cache/thistlecove} (scripts/setup.sh fetches it)"
[ "$(id -u)" -eq 0 ] || skip "a container needs root"
for account in thistlecove-test-a thistlecove-test-b; do
    getent passwd "$account" >/dev/null || skip "no account $account (scripts/setup.sh makes it)"
done

box=$build/test-artifacts/wireguard
art=$box/share
container() { bash "$src/tests/system/container.sh" "$@"; }

# What the machine has before, for the end.
machine_state() {
    sha256sum /etc/resolv.conf 2>&1
    ls -la /etc/wireguard/ 2>&1
    ip -br link show Thistlecove 2>&1
    getent passwd thistlecove-test-a thistlecove-test-b
    dpkg-query -W -f '${Package} ${Status}\n' thistlecove openresolv 2>&1
}
machine_before=$(machine_state)

# A run killed on the way may have left its container running.
[ ! -e "$box/pid" ] || container down "$box"
rm -rf --one-file-system "$box"
on_exit() {
    local rc=$?
    set +e
    container down "$box"
    exit "$rc"
}
trap on_exit EXIT
trap 'exit 1' INT TERM HUP

container up "$box"
case $? in
0) ;;
77) skip "this machine cannot make a container (above)" ;;
*) die "the container did not come up" ;;
esac
booted=$(date +%s%N)
container run "$box" -- apt-get install -y -q -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts=/dev/null --no-install-recommends "$deb" "$openresolv_deb" \
    >"$art/apt.log" 2>&1 || die "apt-get install failed in the container (see $art/apt.log)"
installed=$(date +%s%N)
container run "$box" -- bash "$here/inside.sh" "$build" "$art"
rc=$?
[ "$rc" -ne 77 ] || exit 77
inside_done=$(date +%s%N)
container down "$box"
trap - EXIT

read -r passed failed <"$art/counts" 2>/dev/null || { passed=0; failed=1; echo "FAIL: the checks inside did not finish"; }
check() {
    local what=$1
    shift
    if "$@"; then
        echo "PASS: $what"
        passed=$((passed + 1))
    else
        echo "FAIL: $what"
        failed=$((failed + 1))
    fi
}
same_machine() {
    local now
    now=$(machine_state)
    [ "$now" = "$machine_before" ] && return
    diff <(echo "$machine_before") <(echo "$now") | sed 's/^/  /'
    return 1
}
check "this machine's resolver, tunnel file, interfaces, accounts and packages are as they were" same_machine

ms() { echo "$((($2 - $1) / 1000000))"; }
printf 'the real-tunnel test took %d ms: container up %d, apt-get install %d, checks inside %d, down %d; logs in %s\n' \
    "$(ms "$started" "$(date +%s%N)")" "$(ms "$started" "$booted")" "$(ms "$booted" "$installed")" \
    "$(ms "$installed" "$inside_done")" "$(ms "$inside_done" "$(date +%s%N)")" "$art"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$rc" -eq 0 ]
