#!/usr/bin/env bash
# inside.sh BUILD_DIR ARTIFACTS_DIR
#
# The real-tunnel test's checks, run by run_test.sh as root inside its
# container, where the package is installed: the container's systemd, system
# bus, logind and polkitd are the real ones, its network namespace is the
# client's, and the far end (shared.sh) is a namespace made here.
#
# Two windows of the dev build run as the test accounts, each in a PAM login
# session of its own on seat0 (the later one is the seat's active session),
# on displays of their own. The first window's call has the bus start the
# package's thistlecove-tunnel.service through systemd; the service asks
# polkitd, writes /etc/wireguard/Thistlecove.conf and drives the real
# wg-quick@Thistlecove unit, whose wg-quick (wireguard-go: no kernel module
# here) hands the tunnel's DNS line to openresolv, the system's resolvconf.
# What the system did is read back from the system itself: units'
# properties, the journal, the bus (polkit's questions), /proc.
#
# Exit status: 0 all checks passed, 1 a check failed, 77 the container
# cannot run the test (reason printed). The counts also go to
# ARTIFACTS_DIR/counts ("PASSED FAILED") for run_test.sh.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)
started=$(date +%s%N)
# shellcheck source=tests/wireguard/shared.sh
. "$here/shared.sh"

[ $# -eq 2 ] || die "usage: $0 BUILD_DIR ARTIFACTS_DIR"
# It enables units, rewrites /etc/resolv.conf and the accounts' homes: only
# ever where run_test.sh's container runs systemd as PID 1.
tr '\0' '\n' </proc/1/environ 2>/dev/null | grep -qx 'container=thistlecove-test' ||
    die "inside.sh runs only inside run_test.sh's container"
netns_read_build "$1"
art=$2
mkdir -p "$art" || die "no artifacts directory $art"
tmp=$(mktemp -d /tmp/thistlecove-wg.XXXXXX)

unit=wg-quick@Thistlecove.service
service_unit=thistlecove-tunnel.service
config_file=/etc/wireguard/Thistlecove.conf
service_exe=/usr/libexec/thistlecove/thistlecove-tunnel
login_id=WIREGUARD0TEST16
# The windows: "a" clicks, "b" (started first) only looks.
declare -A win_account=([a]=thistlecove-test-a [b]=thistlecove-test-b)
declare -A win_unit=([a]=thistlecove-window-a [b]=thistlecove-window-b)
declare -A win_log=([a]=$art/client.log [b]=$art/client-b.log)
declare -A win_display win_wid win_xvfb win_run
w=a

# Commands of the client's side run here, in the container's namespace.
in_client() { "$@"; }
in_x() { DISPLAY=${win_display[$w]} "$@"; }
mono_ns() { python3 -c 'import time; print(time.monotonic_ns())'; }

on_exit() {
    local rc=$?
    set +e
    local x
    for x in "${win_unit[@]}" thistlecove-seat-b; do systemctl stop "$x" 2>/dev/null; done
    python3 "$src/tests/standins/standin_ctl.py" stop "$tmp/standin" >/dev/null 2>&1
    for x in "${win_xvfb[@]}" ${monitor_pid:-} ${unit_ref_pid:-}; do kill "$x" 2>/dev/null; done
    cp "$tmp/standin/requests.log" "$art/" 2>/dev/null
    journalctl --no-pager -o short-monotonic >"$art/journal.txt" 2>&1
    exit "$rc"
}
trap on_exit EXIT
trap 'exit 1' INT TERM HUP

for tool in ip wg wg-quick wireguard-go resolvconf ping nft Xvfb xdotool import busctl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed in the container"
done
[ -x "$service_exe" ] || die "the package is not installed ($service_exe)"

# --- the system -------------------------------------------------------------

# The accounts' homes (setup.sh gives them none): the windows save the
# login ID there.
for x in a b; do
    home=/home/${win_account[$x]}
    usermod -d "$home" "${win_account[$x]}" && mkdir -m 700 "$home" &&
        chown "${win_account[$x]}:" "$home" || die "cannot give ${win_account[$x]} a home"
done

ip netns add "$ns_peer" 2>"$tmp/err" || skip "cannot make a network namespace: $(cat "$tmp/err")"
far_end_wire "" || die "cannot wire the far end's namespace to the container's"
far_end_keys 2
far_end_start "$art/peer-wireguard-go.log" ||
    die "cannot start the far end's WireGuard interface (see $art/peer-wireguard-go.log)"
# The far end counts the IPv6 pings that reach it outside the tunnel.
in_peer nft -f - <<EOF || die "cannot count the far end's IPv6 pings"
table inet thistlecove_watch {
    counter direct6 {}
    chain input {
        type filter hook input priority 0; policy accept;
        iifname "$veth_peer" ip6 daddr $far_addr6 icmpv6 type echo-request counter name direct6
    }
}
EOF
# The network's name server, handed to resolvconf as a DHCP client's hook
# does: what the tunnel's DNS line replaces, and what comes back after.
echo "nameserver $peer_addr" | resolvconf -a "$veth_client" || die "resolvconf -a failed"
resolv_original=$(cat /etc/resolv.conf)
grep -qx "nameserver $peer_addr" <<<"$resolv_original" ||
    die "resolvconf did not write /etc/resolv.conf: $resolv_original"

# systemd unloads a stopped unit that nothing needs, and its timestamps with
# it: a disabled wg-quick@ right after its stop. A reference of the test's
# own (Unit.Ref, held while its connection lasts) keeps it loaded, so that
# its stop's time can be read; the window and the service see the same
# states either way.
python3 - "$unit" >"$tmp/unit-ref.out" 2>&1 <<'EOF' &
import signal, sys
import dbus
bus = dbus.SystemBus()
systemd = "org.freedesktop.systemd1"
manager = dbus.Interface(bus.get_object(systemd, "/org/freedesktop/systemd1"), systemd + ".Manager")
unit = bus.get_object(systemd, manager.LoadUnit(sys.argv[1]))
dbus.Interface(unit, systemd + ".Unit").Ref()
print("held", flush=True)
signal.pause()
EOF
unit_ref_pid=$!
for _ in $(seq 100); do
    grep -q '^held' "$tmp/unit-ref.out" && break
    sleep 0.05
done
grep -q '^held' "$tmp/unit-ref.out" || die "cannot hold $unit: $(cat "$tmp/unit-ref.out")"

# polkit's questions and answers, as the bus carries them.
polkit_log=$art/polkit-bus.json
busctl --system monitor --json=short org.freedesktop.PolicyKit1 >"$polkit_log" 2>"$tmp/monitor.err" &
monitor_pid=$!
for _ in $(seq 100); do
    grep -q '^Monitoring' "$tmp/monitor.err" && break
    sleep 0.05
done
grep -q '^Monitoring' "$tmp/monitor.err" || die "busctl monitor did not start: $(cat "$tmp/monitor.err")"

# The service's replies in turn, one per connection (the last repeats).
mkdir -p "$tmp/standin"
cat >"$tmp/standin/scenario.json" <<SCENARIO
{"routes": {
  "/motd.txt": {"body": "Real tunnel test\n"},
  "/get_server.php": [
    {"body": $(netns_reply_json 0 "$peer_addr"), "content_type": "application/json"},
    {"body": $(netns_reply_json 1 "$peer_addr"), "content_type": "application/json"},
    {"body": $(netns_reply_json 0 "$peer_addr2"), "content_type": "application/json"},
    {"body": $(netns_reply_json 1 "$peer_addr"), "content_type": "application/json"}
  ]
}}
SCENARIO
python3 "$src/tests/standins/standin_ctl.py" start --certs "$ca_dir" "$tmp/standin" 0 >"$tmp/standin.out" 2>&1 ||
    die "the service stand-in did not start: $(cat "$tmp/standin.out")"
standin_port=$(sed -n 's|^standin: https://localhost:\([0-9]*\)/.*|\1|p' "$tmp/standin.out")
[ -n "$standin_port" ] || die "the stand-in gave no port: $(cat "$tmp/standin.out")"

# start_xvfb W: a display of window W's own.
start_xvfb() {
    local x=$1
    Xvfb -displayfd 3 -screen 0 640x1024x24 -nolisten tcp 3>"$tmp/display-$x" >"$art/xvfb-$x.log" 2>&1 &
    win_xvfb[$x]=$!
    for _ in $(seq 100); do
        [ -s "$tmp/display-$x" ] && break
        sleep 0.1
    done
    win_display[$x]=:$(tr -d '\n' <"$tmp/display-$x")
    [ "${win_display[$x]}" != : ] || die "Xvfb did not start (see $art/xvfb-$x.log)"
    for _ in $(seq 100); do
        w=$x in_x xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    die "Xvfb on ${win_display[$x]} does not answer (see $art/xvfb-$x.log)"
}

# start_window W: the dev build's window as W's account, in a PAM login
# session on seat0 as a display manager would open it; its standard output
# and error (the probe's reports) go to its log through systemd-run. At a
# lower priority it leaves the processor to the X server and the
# screenshots first (Xvfb has no vsync).
start_window() {
    local x=$1 wid=
    systemd-run --pipe --quiet --collect --unit="${win_unit[$x]}" \
        -p User="${win_account[$x]}" -p PAMName=login -p Nice=10 -p WorkingDirectory="$build/bin" \
        -E XDG_SEAT=seat0 -E XDG_SESSION_TYPE=x11 -E XDG_SESSION_CLASS=user -E LANG=C.UTF-8 \
        -E DISPLAY="${win_display[$x]}" -E THISTLECOVE_STANDIN_PORT="$standin_port" \
        -E ASAN_OPTIONS=detect_leaks=0 -- "$client_bin" </dev/null >"${win_log[$x]}" 2>&1 &
    win_run[$x]=$!
    for _ in $(seq 150); do
        wid=$(w=$x in_x xdotool search --name '^Thistlecove VPN Client$' 2>/dev/null | head -n 1)
        [ -n "$wid" ] && break
        kill -0 "${win_run[$x]}" 2>/dev/null || break
        sleep 0.2
    done
    [ -n "$wid" ] || die "window $x did not appear (see ${win_log[$x]})"
    win_wid[$x]=$wid
    for _ in $(seq 100); do
        grep -q '^frame-shows| ' "${win_log[$x]}" && break
        sleep 0.1
    done
}
start_xvfb b
start_xvfb a
# b first: a's session, opened later, is the seat's active one.
start_window b
start_window a
window_pid() { systemctl show -p MainPID --value "${win_unit[$1]}"; }

# Where the panel draws its controls, as its first frame reports them:
# location_box_x/_y, debug_log_x/_y, control_x/_y, field_x/_y, radius. Both
# windows are the same program on displays of the same size.
location_box_x='' location_box_y='' debug_log_x='' debug_log_y='' control_x='' control_y='' field_x='' field_y=''
eval "$(python3 "$here/panel_read.py" layout "${win_log[a]}")" || die "cannot read the panel's layout"
{ [ -n "$location_box_x" ] && [ -n "$location_box_y" ] && [ -n "$debug_log_x" ] && [ -n "$debug_log_y" ] &&
    [ -n "$control_x" ] && [ -n "$control_y" ] && [ -n "$field_x" ] && [ -n "$field_y" ]; } ||
    die "panel_read.py gave no layout"

# --- checks ----------------------------------------------------------------

# A case's heading, with the time the run has taken so far.
section() {
    local ms=$((($(date +%s%N) - started) / 1000000))
    printf -- '--- %s (at %d.%d s)\n' "$1" $((ms / 1000)) $((ms % 1000 / 100))
}

passed=0
failed=0
contains() { grep -qF -- "$2" <<<"$1"; }
lacks() { ! grep -qF -- "$2" <<<"$1"; }
same_text() {
    [ "$1" = "$2" ] && return
    diff <(echo "$2") <(echo "$1") | sed 's/^/  /'
    return 1
}
# settles SECONDS COMMAND...: COMMAND (a check) until it holds, for at most
# SECONDS; what the system logs reaches the journal a moment later. The last
# run's output says why.
settles() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$deadline" ] || break
        sleep 0.1
    done
    "$@"
}

# The real user and group ids of process PID, all four of each: "U U U U G G G G".
ids_of() { awk '$1 == "Uid:" || $1 == "Gid:" {printf "%s%s %s %s %s", sep, $2, $3, $4, $5; sep = " "}' "/proc/$1/status"; }
sorted_words() { tr ' ' '\n' | grep . | sort -n | tr '\n' ' '; }
# Window W is its account's own process, with the account's groups and no
# other, in a local x11 login session of that account on seat0.
window_is_accounts() {
    local x=$1 account=${win_account[$1]} pid uid gid exe groups want session
    pid=$(window_pid "$x")
    uid=$(id -u "$account")
    gid=$(id -g "$account")
    exe=$(readlink "/proc/$pid/exe")
    groups=$(awk '$1 == "Groups:" {$1 = ""; print}' "/proc/$pid/status" | sorted_words)
    want=$(id -G "$account" | sorted_words)
    session=$(loginctl show-session "$(cat "/proc/$pid/sessionid")" -p Name -p Seat -p Remote -p Type -p Class 2>&1 | tr '\n' ' ')
    echo "  pid $pid: $exe, ids $(ids_of "$pid"), groups \"$groups\"; session: $session"
    [ "$exe" = "$(readlink -f "$client_bin")" ] && [ "$(ids_of "$pid")" = "$uid $uid $uid $uid $gid $gid $gid $gid" ] &&
        [ "$groups" = "$want" ] &&
        [ "$session" = "Name=$account Seat=seat0 Remote=no Type=x11 Class=user " ]
}
session_active() {
    loginctl show-session "$(cat "/proc/$(window_pid "$1")/sessionid")" -p Active --value
}
check "window a runs as ${win_account[a]} in a local seat0 session, not root" window_is_accounts a
check "window b runs as ${win_account[b]} in a local seat0 session, not root" window_is_accounts b
check "a's session is the seat's active one, b's no longer" \
    same_text "$(session_active a) $(session_active b)" "yes no"

# The bus: the unique name's pid and uid.
bus_name_pid() {
    busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
        GetConnectionUnixProcessID s "$1" 2>/dev/null | awk '{print $2}'
}
bus_name_uid() {
    busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
        GetConnectionUnixUser s "$1" 2>/dev/null | awk '{print $2}'
}
service_pid() { systemctl show -p MainPID --value "$service_unit"; }
# The tunnel service is the package's program, root's, the main process of
# its unit, and owns the bus name.
service_is_the_packages() {
    local pid exe owner package
    pid=$(service_pid)
    owner=$(bus_name_pid org.thistlecove.Tunnel1)
    exe=$(readlink "/proc/$pid/exe")
    package=$(dpkg -S "$service_exe" 2>&1)
    echo "  $service_unit: MainPID $pid ($exe, ids $(ids_of "$pid")); org.thistlecove.Tunnel1 owned by pid $owner; $package"
    [ "$pid" -gt 0 ] && [ "$owner" = "$pid" ] && [ "$exe" = "$service_exe" ] &&
        [ "$(ids_of "$pid")" = "0 0 0 0 0 0 0 0" ] && [ "$package" = "thistlecove: $service_exe" ] &&
        [ -z "$(dpkg --verify thistlecove 2>&1)" ]
}
# dbus-daemon started it through systemd at window W's call (the first).
service_activated_by() {
    local x=$1 lines by="requested by '[^']+' \(uid=([0-9]+) pid=([0-9]+)"
    lines=$(python3 "$here/journal.py" activations)
    echo "$lines" | sed 's/^/  /'
    contains "$lines" "Activating via systemd: service name='org.thistlecove.Tunnel1' unit='$service_unit' requested by" &&
        [[ $lines =~ $by ]] &&
        [ "${BASH_REMATCH[1]}" = "$(id -u "${win_account[$x]}")" ] && [ "${BASH_REMATCH[2]}" = "$(window_pid "$x")" ] &&
        contains "$lines" "Successfully activated service 'org.thistlecove.Tunnel1'" &&
        [ "$(grep -c 'Activating' <<<"$lines")" -eq 1 ]
}
# The windows read the tunnel's state from systemd: showing it starts nothing of root's.
check "two windows shown and no tunnel service started for them" \
    [ -z "$(python3 "$here/journal.py" activations)" ]

# IPv6 to the far address: whether it answers, and how many of the pings
# reached the far end outside the tunnel.
reaches_ipv6() { ping -6 -c 1 -W 2 "$far_addr6" >/dev/null 2>&1; }
direct_ipv6() { in_peer nft list counter inet thistlecove_watch direct6 | awk '$1 == "packets" {print $2}'; }
ipv6_direct() {
    local before
    before=$(direct_ipv6)
    reaches_ipv6 && [ "$(direct_ipv6)" -eq $((before + 1)) ]
}
check "IPv6 reaches $far_addr6 directly before any tunnel (the far end counts it)" ipv6_direct

# The round control's centre as drawn (the layout above).
cx=$control_x
cy=$control_y
# The circle's colour in window W's latest frame: grey, red or green.
circle_colour() { python3 "$here/panel_read.py" colour "${win_log[$w]}"; }
# import waits for ever on a window that has gone.
screenshot() { in_x timeout 20 import -window "${win_wid[$w]}" "$1" 2>/dev/null; }
# Waits for the frames to show the circle in COLOUR; a screenshot of the
# last look is kept as NAME.
circle_becomes() {
    local name=$1 want=$2 got=
    for _ in $(seq 60); do
        systemctl is-active --quiet "${win_unit[$w]}" || { got="gone (the client exited)"; break; }
        got=$(circle_colour) && [ "$got" = "$want" ] && break
        sleep 0.25
    done
    screenshot "$art/$name.png"
    [ "$got" = "$want" ] || echo "  circle is $got (see $art/$name.png), expected $want"
    [ "$got" = "$want" ]
}
# on_b COMMAND...: COMMAND about window b.
on_b() {
    local w=b
    "$@"
}

# Waits until window W has drawn everything it read up to now: test builds
# print "frame-idle T" (T: wall clock in nanoseconds) each time the loop has
# drawn what it read up to T and rests. A window draws only when something
# changed, so counting frames would wait for frames that never come. Gives
# up after 10 s.
wait_drawn() {
    local sent deadline=$((SECONDS + 10)) idle
    sent=$(date +%s%N)
    while [ "$SECONDS" -lt "$deadline" ]; do
        idle=$(grep -a '^frame-idle ' "${win_log[$w]}" | tail -n 1 | cut -d' ' -f2)
        [ -n "$idle" ] && [ "$idle" -gt "$sent" ] && return 0
        sleep 0.02
    done
}
# Between clicks the pointer rests on an empty spot of the window, away from
# the circle's hover tint. Not off the window: GLFW reports no motion when a
# warped pointer comes back to the very pixel it left from, and ImGui's GLFW
# backend then keeps the position it polled while the pointer was outside,
# so a second click on the same spot would miss.
park_x=20
park_y=940
park() {
    in_x xdotool mousemove --window "${win_wid[$w]}" "$park_x" "$park_y"
    wait_drawn
}
click_at() {
    in_x xdotool mousemove --window "${win_wid[$w]}" "$1" "$2"
    wait_drawn
    in_x xdotool click 1
    wait_drawn
    park
}

# How many times window W has logged ENTRY (an extended regex) so far.
log_count() { grep -cE "^debug-log\| $1\$" "${win_log[$w]}"; }
# Waits (up to SECONDS) for window W to log ENTRY more often than BEFORE.
logs_again() {
    local entry=$1 before=$2 deadline=$((SECONDS + ${3:-20}))
    while [ "$(log_count "$entry")" -le "$before" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "  window $w did not log \"$entry\""; return 1; }
        sleep 0.1
    done
}

# The tunnel line under the control, as panel_read.py reads it:
# "handshake HH:MM:SS IN OUT", "no-answer SECONDS" or "other TEXT".
detail_of() { python3 "$here/panel_read.py" detail "${win_log[$w]}"; }
# Waits (up to SECONDS) for the line to match the extended regex PATTERN; the
# reading is left in $detail and its screenshot kept as NAME.
detail_matches() {
    local name=$1 pattern=$2 deadline=$((SECONDS + $3))
    detail=
    while :; do
        shot_at=$(date +%s)
        screenshot "$tmp/detail.png"
        detail=$(detail_of)
        [[ $detail =~ $pattern ]] && break
        [ "$SECONDS" -lt "$deadline" ] || break
        sleep 0.2
    done
    cp "$tmp/detail.png" "$art/$name.png" 2>/dev/null
    [[ $detail =~ $pattern ]] || echo "  the tunnel line reads \"$detail\" in $art/$name.png"
    [[ $detail =~ $pattern ]]
}
# How many of the two rows are in the warning colour, in the latest frame.
warning_rows() { python3 "$here/panel_read.py" warning "${win_log[$w]}"; }
# detail_until NAME PATTERN SECONDS PREDICATE [ARGS...]: reads the line again
# until PREDICATE holds over it, for at most SECONDS; a loaded machine may
# show a line a few seconds old. The last reading's PREDICATE output says why.
detail_until() {
    local name=$1 pattern=$2 seconds=$3 deadline=$((SECONDS + $3))
    shift 3
    while [ "$SECONDS" -lt "$deadline" ]; do
        detail_matches "$name" "$pattern" "$seconds" >/dev/null && "$@" >/dev/null && break
    done
    "$@"
}
# The panel's handshake is this connection's (made after CLICKED_AT, in
# seconds since the epoch), at the time of day wg has for it (the window and
# this script share the zone).
handshake_is_fresh() {
    local clicked_at=$1 at latest real
    read -r _ at _ <<<"$detail"
    latest=$(wg show Thistlecove latest-handshakes 2>/dev/null | cut -f 2)
    real=$(date -d "@${latest:-0}" +%T)
    echo "  the panel: handshake at $at, $((shot_at - clicked_at)) s after the click; wg: $real"
    [ "${latest:-0}" -ge $((clicked_at - 1)) ] && [ "$at" = "$real" ]
}
# The counters grew by at least BYTES each way since "handshake HH:MM:SS IN OUT".
counters_grew() {
    local before=$1 bytes=$2 in0 out0 in out
    read -r _ _ in0 out0 <<<"$before"
    read -r _ _ in out <<<"$detail"
    echo "  the panel: $in0 -> $in bytes in, $out0 -> $out bytes out"
    [ "$in" -ge $((in0 + bytes)) ] && [ "$out" -ge $((out0 + bytes)) ]
}

in_x xdotool windowfocus --sync "${win_wid[a]}"
park
check "window a shows a grey circle" circle_becomes 1-start grey
on_b in_x xdotool windowfocus --sync "${win_wid[b]}"
on_b park
check "window b shows a grey circle" on_b circle_becomes b-1-start grey

# The login ID typed into window W.
type_login_id() {
    click_at "$field_x" "$field_y"
    in_x xdotool type --delay 120 "$login_id"
}
type_login_id
check "a 16-character login ID turns window a's circle red" circle_becomes 2-login-typed red
on_b type_login_id
check "... and window b's" on_b circle_becomes b-2-login-typed red

# expected_config KEY_INDEX ENDPOINT_ADDRESS
expected_config() {
    cat <<EOF
[Interface]
PrivateKey = ${client_keys[$1]}
Address = ${client_ips[$1]}
DNS = 10.7.0.1
MTU = 1280

[Peer]
PublicKey = $peer_pub
Endpoint = $2:51820
AllowedIPs = 0.0.0.0/0, ::/0
PersistentKeepalive = 25
EOF
}
tunnel_exists() { ip link show Thistlecove >/dev/null 2>&1; }
tunnel_gone() { ! tunnel_exists; }
# The unit as systemd has it: "ActiveState SubState UnitFileState Job".
unit_state() {
    systemctl show -p ActiveState -p SubState -p UnitFileState -p Job "$unit" |
        awk -F= '{v[$1] = $2} END {print v["ActiveState"], v["SubState"], v["UnitFileState"], v["Job"]}'
}
unit_property() { systemctl show -p "$2" --value "$1"; }
# The wireguard-go processes in the unit's own cgroup, as "PID EXE ARGS".
unit_wireguard_go() {
    local cg pid
    cg=$(unit_property "$unit" ControlGroup)
    [ -n "$cg" ] && [ -f "/sys/fs/cgroup$cg/cgroup.procs" ] || return 0
    while read -r pid; do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = wireguard-go ] &&
            echo "$pid $(readlink "/proc/$pid/exe") $(tr '\0' ' ' <"/proc/$pid/cmdline")"
    done <"/sys/fs/cgroup$cg/cgroup.procs"
}
journal_cursor() { python3 "$here/journal.py" cursor; }
# service_ran CURSOR CHANGE: since CURSOR, the tunnel service asked systemd
# on the bus for CHANGE (as systemctl CHANGE would) and ran nothing.
service_ran() {
    local u=wg-quick@Thistlecove.service calls
    case $2 in
    "enable --now") calls=("EnableUnitFiles $u" Reload "StartUnit $u replace") ;;
    "disable --now") calls=("DisableUnitFiles $u" Reload "StopUnit $u replace") ;;
    start) calls=("StartUnit $u replace") ;;
    restart) calls=("RestartUnit $u replace") ;;
    esac
    same_text "$(python3 "$here/journal.py" service "$1" | grep -E '^service: (Running|Asking)')" \
        "$(printf 'service: Asking systemd: %s\n' "${calls[@]}")"
}
# What systemd does for each change the service asks, in order: enabling
# and disabling reload its configuration first.
expected_jobs() {
    case $1 in
    "enable --now") printf '%s\n' "Reloading." "Starting $unit..." "Finished $unit." ;;
    start) printf '%s\n' "Starting $unit..." "Finished $unit." ;;
    "disable --now") printf '%s\n' "Reloading." "Stopping $unit..." \
        "$unit: Deactivated successfully." "Stopped $unit." ;;
    # A unit left active without its interface: its ExecStop (wg-quick down)
    # fails, and systemd starts it all the same.
    restart) printf '%s\n' "Stopping $unit..." \
        "$unit: Control process exited, code=exited, status=1/FAILURE" \
        "$unit: Failed with result 'exit-code'." "Stopped $unit." \
        "Starting $unit..." "Finished $unit." ;;
    esac
}
systemd_ran() { same_text "$(python3 "$here/journal.py" manager "$1")" "$(expected_jobs "$2")"; }
# For a start: the unit's start began after the click (CLOCK_MONOTONIC ns),
# and window W showed green only once the unit was active.
green_after_active() {
    local clicked=$1 began active green
    began=$(($(unit_property "$unit" InactiveExitTimestampMonotonic) * 1000))
    active=$(($(unit_property "$unit" ActiveEnterTimestampMonotonic) * 1000))
    green=$(python3 "$here/panel_read.py" first "${win_log[$w]}" green "$clicked")
    echo "  the start began $(((began - clicked) / 1000000)) ms after the click, the unit was active" \
        "$(((active - began) / 1000000)) ms later, the window green $(((${green:-0} - active) / 1000000)) ms after that"
    [ "$began" -gt "$clicked" ] && [ "$active" -ge "$began" ] && [ -n "$green" ] && [ "$green" -ge "$active" ]
}
# For a stop: window W showed red only once the unit was inactive again.
red_after_inactive() {
    local clicked=$1 inactive red
    inactive=$(($(unit_property "$unit" InactiveEnterTimestampMonotonic) * 1000))
    red=$(python3 "$here/panel_read.py" first "${win_log[$w]}" red "$clicked")
    echo "  the unit was inactive $(((inactive - clicked) / 1000000)) ms after the click," \
        "the window red $(((${red:-0} - inactive) / 1000000)) ms after that"
    [ "$inactive" -gt "$clicked" ] && [ -n "$red" ] && [ "$red" -ge "$inactive" ]
}

polkit_count() { wc -l <"$polkit_log"; }
# polkit_asked SKIP W ANSWER: since line SKIP of the bus's log, polkit was
# asked about window W's changing the tunnel, by the tunnel service (root),
# the subject the window's own connection, and answered ANSWER.
polkit_asked() {
    local skip=$1 x=$2 want=$3 calls action kind name caller said pid ok=0 changes=0
    calls=$(python3 "$here/polkit_calls.py" "$polkit_log" "$skip")
    [ -n "$calls" ] || { echo "  polkit was not asked"; return 1; }
    while read -r action kind name caller said; do
        pid=$(bus_name_pid "$name")
        echo "  polkit: $action for $kind $name (uid $(bus_name_uid "$name"), pid ${pid:-gone})" \
            "asked by $caller (uid $(bus_name_uid "$caller"), pid $(bus_name_pid "$caller")): $said"
        # The statistics' own action is asked for whichever window shows them.
        [ "$action" = org.thistlecove.tunnel.statistics ] && continue
        changes=$((changes + 1))
        [ "$action" = org.thistlecove.tunnel.change ] && [ "$kind" = system-bus-name ] &&
            [ "$pid" = "$(window_pid "$x")" ] && [ "$(bus_name_uid "$name")" = "$(id -u "${win_account[$x]}")" ] &&
            [ "$(bus_name_pid "$caller")" = "$(service_pid)" ] && [ "$(bus_name_uid "$caller")" = 0 ] &&
            [ "$said" = "$want" ] || ok=1
    done <<<"$calls"
    [ "$changes" -gt 0 ] || { echo "  polkit was not asked about a change"; return 1; }
    return "$ok"
}

# Peer's view of client key $1: "handshake rx tx" from wg's dump.
peer_counters() {
    in_peer wg show "$peer_if" dump | awk -v k="${client_pubs[$1]}" '$1 == k {print $5, $6, $7}'
}
peer_endpoint() {
    in_peer wg show "$peer_if" dump | awk -v k="${client_pubs[$1]}" '$1 == k {print $3}'
}
handshake_and_more_traffic() {
    local before=$1 after=$2
    read -r _ rx0 tx0 <<<"$before"
    read -r hs rx tx <<<"$after"
    echo "  far end for this key: latest handshake $hs, received $rx0 -> $rx, sent $tx0 -> $tx bytes"
    [ "${hs:-0}" -gt 0 ] && [ "${rx:-0}" -gt "${rx0:-0}" ] && [ "${tx:-0}" -gt "${tx0:-0}" ]
}
no_answer() { ! ping_far_end "$1" 1; }
# How often the far end's wireguard-go dropped an IPv6 packet that came
# through the tunnel from client key K (it allows the key IPv4 alone).
# wireguard-go names a key by its first four and last four characters.
tunnelled_ipv6() {
    local key=${client_pubs[$1]}
    grep -cF "IPv6 packet with disallowed source address from peer(${key:0:4}…${key:39:4})" \
        "$art/peer-wireguard-go.log"
}
# IPv6 to the far address while key K's tunnel is up: no answer, nothing
# reaches the far end outside the tunnel, and (unless the far end is
# silent) its WireGuard got it through the tunnel.
ipv6_kept_inside() {
    local k=$1 silent=$2 direct tunnelled
    direct=$(direct_ipv6)
    tunnelled=$(tunnelled_ipv6 "$k")
    ! reaches_ipv6 || { echo "  $far_addr6 answered"; return 1; }
    [ -n "$silent" ] || settles 5 eval "[ \"\$(tunnelled_ipv6 $k)\" -gt $tunnelled ]" >/dev/null
    echo "  outside the tunnel: $direct -> $(direct_ipv6) pings reached the far end;" \
        "through it: $tunnelled -> $(tunnelled_ipv6 "$k") IPv6 packets dropped by its wireguard-go"
    [ "$(direct_ipv6)" -eq "$direct" ] && { [ -n "$silent" ] || [ "$(tunnelled_ipv6 "$k")" -gt "$tunnelled" ]; }
}
resolver() { cat /etc/resolv.conf 2>&1; }
name_servers() { grep '^nameserver' <<<"$1"; }
resolver_by_resolvconf() { [ "$(head -n 1 <<<"$1")" = "# Generated by resolvconf" ]; }
selected_location() {
    if [ -n "$1" ]; then
        click_at "$location_box_x" "$location_box_y"
        local entry
        entry=$(python3 "$here/panel_read.py" entry "${win_log[a]}" "$1") || return 1
        # shellcheck disable=SC2086 # "X Y"
        click_at $entry
    fi
}

# connect N KEY ENDPOINT COUNTRY CHANGE [silent]: clicks window a's circle
# and checks the tunnel that comes up, its file, unit, routes and resolver,
# and that the far end answers through it (unless it is silent).
connect() {
    local n=$1 k=$2 endpoint=$3 country=$4 change=$5 silent=${6:-}
    local mark polkit_before requests_before counters_before wg_out clicked_at clicked_mono
    mark=$(journal_cursor)
    polkit_before=$(polkit_count)
    requests_before=$(grep -c 'get_server.php' "$tmp/standin/requests.log" 2>/dev/null)
    counters_before=$(peer_counters "$k")

    clicked_at=$(date +%s)
    clicked_mono=$(mono_ns)
    click_at "$cx" "$cy"
    check "connection $n: the circle turns green" circle_becomes "connected-$n" green
    if [ -z "$silent" ]; then
        # At once: the handshake came with the tunnel.
        check "connection $n: the panel shows the handshake and the counters" \
            detail_matches "line-$n" '^handshake [0-9:]+ [0-9]+ [0-9]+$' 20
        check "connection $n: ... this connection's handshake, its true age" \
            detail_until "line-$n" '^handshake [0-9:]+ [0-9]+ [0-9]+$' 20 handshake_is_fresh "$clicked_at"
        check "connection $n: ... not in the warning colour" [ "$(warning_rows)" -eq 0 ]
        line_at_start=$detail
    else
        check "connection $n: the panel says it waits for the server" \
            detail_matches "line-$n-waiting" '^other .*aiting for the server' 8
    fi

    check "connection $n: the client asked the service once, with the login ID" same_text \
        "$(grep 'get_server.php' "$tmp/standin/requests.log" | tail -n +$((requests_before + 1)))" \
        "GET /get_server.php?country=$country&code=$login_id HTTP/1.1"
    check "connection $n: polkit was asked, for window a's account and connection, and said yes" \
        settles 5 polkit_asked "$polkit_before" a yes
    check "connection $n: the service asked systemd for $change, on the bus (its journal)" settles 5 service_ran "$mark" "$change"
    if [ "$n" = 1 ]; then
        check "the bus started $service_unit through systemd, at window a's first click" \
            settles 5 service_activated_by a
        check "the tunnel service is the package's program, root's, owning its bus name" service_is_the_packages
    fi
    check "connection $n: systemd ran the unit's jobs, in order (its journal)" settles 5 systemd_ran "$mark" "$change"
    check "connection $n: the start came after the click, the green once the unit was active" \
        green_after_active "$clicked_mono"
    check "connection $n: the unit is active (exited: a oneshot that remains) and enabled, no job left" \
        same_text "$(unit_state)" "active exited enabled "
    check "connection $n: the service wrote $config_file, with this connection's keys and address" \
        same_text "$(cat "$config_file" 2>&1)" "$(expected_config "$k" "$endpoint")"
    check "connection $n: the file is root's and readable by root alone" \
        same_text "$(stat -c '%a %U' "$config_file" 2>&1)" "600 root"

    check "connection $n: interface Thistlecove is up" tunnel_exists
    check "connection $n: ... run by one wireguard-go in the unit's own cgroup" same_text \
        "$(unit_wireguard_go | cut -d' ' -f2-)" "/usr/bin/wireguard-go wireguard-go Thistlecove "
    wg_out=$(wg show Thistlecove 2>&1)
    echo "$wg_out" >"$art/client-wg-show-$n.txt"
    check "connection $n: wg shows the far end as the tunnel's peer" contains "$wg_out" "peer: $peer_pub"
    check "connection $n: ... at its endpoint" contains "$wg_out" "endpoint: $endpoint:51820"
    check "connection $n: the tunnel runs the handed-out private key" same_text \
        "$(wg show Thistlecove private-key 2>&1)" "${client_keys[$k]}"
    check "connection $n: the tunnel's address is the handed-out one" contains \
        "$(ip -4 addr show dev Thistlecove 2>&1)" "inet ${client_ips[$k]}/32"
    check "connection $n: the tunnel's MTU is 1280" contains "$(ip link show dev Thistlecove 2>&1)" "mtu 1280 "

    # wg-quick gave the DNS line to openresolv, the system's resolvconf,
    # which wrote /etc/resolv.conf with the tunnel's server alone (wg-quick
    # asks it exclusive).
    local now
    now=$(resolver)
    check "connection $n: wg-quick handed the DNS line to resolvconf, exclusive (the unit's journal)" \
        contains "$(python3 "$here/journal.py" unit "$mark")" "[#] resolvconf -a Thistlecove -m 0 -x"
    check "connection $n: resolvconf wrote /etc/resolv.conf" resolver_by_resolvconf "$now"
    check "connection $n: ... with the tunnel's DNS server alone" same_text \
        "$(name_servers "$now")" "nameserver 10.7.0.1"
    check "connection $n: resolvconf holds the tunnel's DNS line" same_text \
        "$(resolvconf -l Thistlecove 2>&1 | grep '^nameserver')" "nameserver 10.7.0.1"

    # Route queries only: nothing is sent to these addresses.
    check "connection $n: all IPv4 traffic is routed into the tunnel" contains \
        "$(ip route get 1.1.1.1 2>&1)" "dev Thistlecove"
    check "connection $n: all IPv6 traffic is routed into the tunnel" contains \
        "$(ip -6 route get "$far_addr6" 2>&1)" "dev Thistlecove"
    # The server gives no IPv6 address and drops what comes: nothing must
    # leave outside the tunnel.
    check "connection $n: IPv6 stays inside the tunnel" ipv6_kept_inside "$k" "$silent"
    check "connection $n: the tunnel's own packets still leave by the veth" contains \
        "$(ip route get "$endpoint" mark 51820 2>&1)" "dev $veth_client"
    check "connection $n: loopback (the service) stays local" contains \
        "$(ip route get 127.0.0.1 2>&1)" "dev lo"

    if [ -n "$silent" ]; then
        check "connection $n: 10.7.0.1 does not answer" no_answer "$art/ping-$n.txt"
        return
    fi
    check "connection $n: 10.7.0.1 answers through the tunnel" ping_far_end "$art/ping-$n.txt"
    check "connection $n: the far end saw a handshake and the traffic" handshake_and_more_traffic \
        "$counters_before" "$(peer_counters "$k")"
    check "connection $n: ... from the container's namespace" contains "$(peer_endpoint "$k")" "$client_addr:"
}

# The panel's counters grow with traffic through the tunnel.
panel_follows_traffic() {
    local n=$1
    # Ten pings of 1200 bytes: more than 12 KB each way through the tunnel.
    check "connection $n: ten larger pings through the tunnel" ping_far_end "$art/ping-large-$n.txt" 10 1200 0.05
    check "connection $n: the panel's counters grow by the pings' bytes" \
        detail_matches "line-$n-after-pings" "^handshake " 10
    # The panel rounds to a tenth of a KiB, to whole KiB from 10 KiB on.
    check "connection $n: ... (in and out)" \
        detail_until "line-$n-after-pings" "^handshake " 10 counters_grew "$line_at_start" 10000
}

# disconnect N: clicks window a's green circle and checks that all is undone.
disconnect() {
    local n=$1 mark polkit_before clicked_mono
    mark=$(journal_cursor)
    polkit_before=$(polkit_count)
    clicked_mono=$(mono_ns)
    click_at "$cx" "$cy"
    check "disconnection $n: the circle turns red again" circle_becomes "disconnected-$n" red
    check "disconnection $n: polkit was asked, for window a's account and connection, and said yes" \
        settles 5 polkit_asked "$polkit_before" a yes
    check "disconnection $n: the service asked systemd for disable --now, on the bus (its journal)" \
        settles 5 service_ran "$mark" "disable --now"
    check "disconnection $n: systemd ran the unit's jobs, in order (its journal)" \
        settles 5 systemd_ran "$mark" "disable --now"
    check "disconnection $n: the red came once the unit was inactive" red_after_inactive "$clicked_mono"
    check "disconnection $n: the unit is neither active nor enabled, no job left" \
        same_text "$(unit_state)" "inactive dead disabled "
    check "disconnection $n: no wireguard-go is left in the unit's cgroup" same_text "$(unit_wireguard_go)" ""
    disconnected_checks "disconnection $n"
}
disconnected_checks() {
    local what=$1
    check "$what: interface Thistlecove is gone" tunnel_gone
    check "$what: IPv6 leaves directly again" ipv6_direct
    check "$what: traffic is no longer routed into the tunnel" lacks "$(ip route get 1.1.1.1 2>&1)" "Thistlecove"
    check "$what: wg-quick's routing rules are gone" lacks "$(ip rule 2>&1; ip -6 rule 2>&1)" "51820"
    check "$what: resolvconf restored the network's resolver" same_text "$(resolver)" "$resolv_original"
}

section "connection 1: first connection (enable --now), seen by a second account's window"
b_running=$(on_b log_count "Tunnel service is running\\.")
# b sees the stop under way (stopped) or done (gone), as its once-a-second
# look falls.
b_stopped_entry="Tunnel service (stopped|is gone)\\."
b_stopped=$(on_b log_count "$b_stopped_entry")
connect 1 0 "$peer_addr" Holland "enable --now"
check "connection 1: window b follows: its circle turns green" on_b circle_becomes b-connected-1 green
check "connection 1: ... with \"Tunnel service is running.\" logged" \
    on_b logs_again "Tunnel service is running\\." "$b_running"
panel_follows_traffic 1
disconnect 1
check "disconnection 1: window b follows: its circle turns red" on_b circle_becomes b-disconnected-1 red
check "disconnection 1: ... with \"Tunnel service stopped.\" or \"... is gone.\" logged" \
    on_b logs_again "$b_stopped_entry" "$b_stopped"
# The rest is a's alone.
systemctl stop "${win_unit[b]}"

section "connection 2: installed, stopped unit (start)"
check "connection 2: beforehand, systemctl enable wg-quick@Thistlecove" systemctl enable --quiet "$unit"
check "connection 2: ... the unit is enabled, not started" same_text "$(unit_state)" "inactive dead enabled "
# Enabled but stopped: the window stays red, and a click starts the unit.
connect 2 1 "$peer_addr" Holland start
panel_follows_traffic 2
disconnect 2

section "connection 3: a tunnel started outside the client, then a new location"
running_before=$(log_count "Tunnel service is running\\.")
check "connection 3: beforehand, systemctl enable --now wg-quick@Thistlecove" systemctl enable --now --quiet "$unit"
check "connection 3: ... the tunnel runs with endpoint $peer_addr:51820" \
    contains "$(wg show Thistlecove endpoints 2>&1)" "$peer_addr:51820"
check "connection 3: the window follows it: the circle turns green" circle_becomes started-outside green
check "connection 3: ... with \"Tunnel service is running.\" logged" \
    logs_again "Tunnel service is running\\." "$running_before"
# Connected and shown, at rest: the window is told, it asks nothing of the
# tunnel's state (of the service or systemd); only the statistics, about
# once a second.
calls_at_rest() {
    timeout 3 busctl --system monitor --json=short \
        --match "type='method_call',interface='org.thistlecove.Tunnel1'" \
        --match "type='method_call',member='LoadUnit'" \
        --match "type='method_call',member='GetAll'" \
        --match "type='signal',sender='org.freedesktop.systemd1'" 2>/dev/null >"$art/at-rest-bus.json"
    python3 -c '
import collections, json, sys
calls = collections.Counter()
for line in open(sys.argv[1]):
    try:
        m = json.loads(line)
    except ValueError:
        continue
    if m.get("type") == "method_call":
        calls[m.get("member")] += 1
print(" ".join(f"{k}={v}" for k, v in sorted(calls.items())))' "$art/at-rest-bus.json"
}
at_rest=$(calls_at_rest)
echo "  calls in 3 s at rest, connected and shown: ${at_rest:-none}"
check "connected, at rest: no question of the state in 3 s, the statistics at most once a second" \
    bash -c '[[ ! $1 =~ (GetState|LoadUnit|GetAll) ]] && n=$(grep -o "GetStatistics=[0-9]*" <<<"$1" | cut -d= -f2) && [ "${n:-0}" -le 4 ]' _ "$at_rest"
# Stopped behind the client's back: systemd tells, the circle turns red.
stopped_before=$(log_count "Tunnel service stopped\\.")
systemctl stop "$unit"
stop_returned=$(mono_ns)
until [ "$(circle_colour)" = red ] || [ $(($(mono_ns) - stop_returned)) -gt 5000000000 ]; do sleep 0.02; done
red_after_ms=$((($(mono_ns) - stop_returned) / 1000000))
echo "  red ${red_after_ms} ms after systemctl stop returned"
check "systemctl stop behind the client's back: the circle is red within 0.5 s" [ "$red_after_ms" -le 500 ]
check "... with \"Tunnel service stopped.\" logged" logs_again "Tunnel service stopped\\." "$stopped_before"
check "connection 3: started again outside the client: green again" \
    bash -c 'systemctl start "$1"' _ "$unit"
check "connection 3: ... the window follows it" circle_becomes started-outside-again green
disconnect 3-outside
selected_location 1
connect 3 0 "$peer_addr2" UK "enable --now"
panel_follows_traffic 3
disconnect 3

section "connection 4: the server does not answer from the start, then does; wg-quick down outside the client"
check "connection 4: beforehand, the far end drops every packet to its port" server_silent on
# Logged once, when the watch first sees 15 s (or a second more) go by.
no_answer_entry="No answer from the server for 1[5-7] s\\."
silent_before=$(log_count "$no_answer_entry")
connect_started=$SECONDS
connect 4 1 "$peer_addr" UK "enable --now" silent
check "connection 4: after 15 s the panel says the server does not answer" \
    detail_matches line-4-no-answer '^no-answer (1[5-9]|[2-9][0-9])$' 60
echo "  the panel: ${detail#no-answer } s without an answer, $((SECONDS - connect_started)) s after the click"
check "connection 4: ... in the warning colour" [ "$(warning_rows)" -gt 0 ]
check "connection 4: ... while the circle stays green (the service runs)" [ "$(circle_colour)" = green ]
check "connection 4: \"No answer from the server for 15 s.\" is logged" \
    logs_again "$no_answer_entry" "$silent_before" 5
check "connection 4: wg shows no handshake with the far end" same_text \
    "$(wg show Thistlecove latest-handshakes 2>&1 | cut -f 2)" 0
# The way opens again: WireGuard's next attempt (every 5 s) gets through.
answers_before=$(log_count "The server answers again\\.")
check "connection 4: the far end takes its packets again" server_silent off
check "connection 4: ... and the panel shows a handshake" detail_matches line-4-answers '^handshake [0-9:]+ ' 30
check "connection 4: ... with \"The server answers again.\" logged" \
    logs_again "The server answers again\\." "$answers_before" 5

# wg-quick down as an administrator would run it, from a root shell, on the
# unit's file; the unit itself stays active (a oneshot that remains). The
# moment it returns is taken on the clock of the client's frame marks
# (CLOCK_MONOTONIC).
stopped_before=$(log_count "Tunnel service stopped\\.")
wg_quick_down() {
    down_done_mono=$(python3 -c '
import subprocess, sys, time
with open(sys.argv[1], "w") as out:
    status = subprocess.run(sys.argv[2:], stdout=out, stderr=out).returncode
print(time.monotonic_ns())
sys.exit(status)' "$art/wg-quick-down.txt" wg-quick down Thistlecove)
}
check "wg-quick down outside the client" wg_quick_down
down_done=$(date +%s%N)
logged_ns=
left_green_ns=
deadline=$((SECONDS + 20))
while [ -z "$logged_ns" ] || [ -z "$left_green_ns" ]; do
    if [ -z "$logged_ns" ] && [ "$(log_count "Tunnel service stopped\\.")" -gt "$stopped_before" ]; then
        logged_ns=$(($(date +%s%N) - down_done))
    fi
    if [ -z "$left_green_ns" ] && [ "$(circle_colour)" != green ]; then
        left_green_ns=$(($(date +%s%N) - down_done))
        screenshot "$art/after-wg-quick-down.png"
    fi
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.05
done
# The frame drawn right after the client logged it: the one that shows it.
frame_after_entry() {
    awk -v n="$2" -v entry="debug-log| $1" '
        $0 == entry {seen++; next}
        seen == n && $1 == "bench-frame" {print $3; exit}' "${win_log[a]}"
}
frame_ns=$(frame_after_entry "Tunnel service stopped." $((stopped_before + 1)))
# The log is the window's account's writing: a number before any arithmetic.
[[ $frame_ns =~ ^[0-9]+$ ]] || frame_ns=
drawn_ns=
[ -z "$frame_ns" ] || [ -z "${down_done_mono:-}" ] || drawn_ns=$((frame_ns - down_done_mono))
latency() {
    if [ -z "$2" ]; then
        echo "  $1: not within 20 s"
        return
    fi
    local ms=$(($2 / 1000000))
    if [ "$ms" -lt 0 ]; then
        # wg-quick removes the interface first, then the routes and the DNS.
        echo "  $1: $((-ms)) ms before wg-quick down returned"
        return
    fi
    printf '  %s: %d.%03d s after wg-quick down returned\n' "$1" $((ms / 1000)) $((ms % 1000))
    [ "$ms" -le 2000 ] || printf '  !!! %s TOOK OVER 2 s: %d.%03d s !!!\n' "$1" $((ms / 1000)) $((ms % 1000))
}
latency "the client drew the stopped tunnel (its frame marks)" "$drawn_ns"
latency "\"Tunnel service stopped.\" seen in its log (polled)" "$logged_ns"
latency "circle seen away from green (screenshots, polled)" "$left_green_ns"
check "wg-quick down: the client logs \"Tunnel service stopped.\"" [ -n "$logged_ns" ]
check "wg-quick down: the circle leaves green" [ -n "$left_green_ns" ]
check "wg-quick down: ... for red (the login ID is still there)" circle_becomes after-wg-quick-down red
check "wg-quick down: the unit stays active and enabled (it remains after exit)" \
    same_text "$(unit_state)" "active exited enabled "
check "wg-quick down: its wireguard-go has gone with the interface" same_text "$(unit_wireguard_go)" ""
disconnected_checks "wg-quick down"

section "connection 5: the unit left active without its interface (restart)"
connect 5 1 "$peer_addr" UK restart
disconnect 5

section "the tunnel service ends when idle, a window shown"
# Disconnected, the window asks the service nothing: it ends after its idle
# time (30 s) although the window is shown, and the next click starts it.
service_gone() { [ "$(service_pid)" = 0 ]; }
check "the tunnel service exits after its idle time, window a shown and disconnected" \
    settles 45 service_gone
check "... window a still runs, its circle red" \
    bash -c 'systemctl is-active --quiet "$1" && [ "$2" = red ]' _ "${win_unit[a]}" "$(circle_colour)"

section "a click from a session that is no longer the seat's active one"
# Another login on seat0 takes the seat over, as a switch of user would:
# a's session stays, inactive, and polkit (allow_inactive: auth_admin)
# does not let its window change the tunnel.
systemd-run --quiet --collect --unit=thistlecove-seat-b -p User="${win_account[b]}" -p PAMName=login \
    -E XDG_SEAT=seat0 -E XDG_SESSION_TYPE=x11 -E XDG_SESSION_CLASS=user -- /bin/sleep infinity
a_inactive() { same_text "$(session_active a)" no; }
check "a's session is no longer the seat's active one" settles 5 a_inactive
# The line under the control says it, in the warning colour.
says_not_allowed() {
    same_text "$(detail_of) $(warning_rows)" "other Not allowed to change the VPN tunnel. 2"
}
# Since CURSOR the service refused the change polkit was asked about from
# line SKIP of the bus's log on, and ran nothing.
refused_only() {
    local caller
    caller=$(python3 "$here/polkit_calls.py" "$polkit_log" "$2" | awk '{print $3; exit}')
    same_text "$(python3 "$here/journal.py" service "$1" | grep -E '^service: (Running|Refused)')" \
        "service: Refused a change for ${caller:-?}: polkit did not allow it."
}
unit_before="$(unit_state) $(unit_property "$unit" ExecMainStartTimestampMonotonic)"
mark=$(journal_cursor)
polkit_before=$(polkit_count)
click_at "$cx" "$cy"
check "inactive session: the panel says \"Not allowed to change the VPN tunnel.\"" \
    settles 10 says_not_allowed
# Not authorized, but a password could authorize it: the service asks with
# user interaction allowed, and no agent is there to ask for one.
check "inactive session: polkit was asked, for window a's account and connection: not without a password" \
    settles 5 polkit_asked "$polkit_before" a challenge
check "inactive session: the service refused and ran nothing (its journal)" \
    settles 5 refused_only "$mark" "$polkit_before"
check "inactive session: the unit is as it was" \
    same_text "$(unit_state) $(unit_property "$unit" ExecMainStartTimestampMonotonic)" "$unit_before"
check "inactive session: the circle stays red" [ "$(circle_colour)" = red ]
check "inactive session: the click started the tunnel service again (its second activation)" \
    [ "$(python3 "$here/journal.py" activations | grep -c 'Activating via systemd')" -eq 2 ]
check "inactive session: no tunnel came up" tunnel_gone

check "the client is still running" systemctl is-active --quiet "${win_unit[a]}"
# The client's own account of it all, for whoever reads the artifacts.
click_at "$debug_log_x" "$debug_log_y"
screenshot "$art/debug-log.png"

ms=$((($(date +%s%N) - started) / 1000000))
printf 'the checks inside took %d.%03d s; screenshots and logs in %s\n' $((ms / 1000)) $((ms % 1000)) "$art"
echo "$passed $failed" >"$art/counts"
[ "$failed" -eq 0 ]
