#!/usr/bin/env bash
# run_test.sh BUILD_DIR
#
# The client, clicked as a person would, brings up a real WireGuard tunnel
# from the file it writes, shows what the tunnel does (handshake, traffic, a
# server that does not answer), follows a tunnel started or taken down outside
# it, and takes the tunnel down again. wg-quick hands the tunnel's DNS line to
# Debian's openresolv. The namespaces and the programs in them: netns.sh.
#
# As on a desktop, the window runs as an ordinary account (the first of
# scripts/setup.sh's test accounts) and asks the tunnel service on the system
# bus: a private bus in the client's namespaces activates the service there
# as root, polkit (a stand-in) lets that account change the tunnel, and the
# service writes the tunnel's file and runs systemctl and wg.
#
# BUILD_DIR is a build made against the local stand-in service (the dev
# preset); the test CA and the service's port are read from its
# CMakeCache.txt, and the tunnel file goes to a directory of the run's own.
# Screenshots and logs go to BUILD_DIR/test-artifacts/wireguard/.
#
# Exit status: 0 all checks passed, 1 a check failed, 77 this machine cannot
# run the test (reason printed).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)
started=$(date +%s%N)
# shellcheck source=tests/wireguard/netns.sh
. "$here/netns.sh"

[ $# -eq 1 ] || die "usage: $0 BUILD_DIR"
netns_read_build "$1"
netns_require
for tool in setpriv dbus-daemon gdbus; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done
# The window's account, with its own primary group: a gid equal to the uid
# may well be a system group's (systemd-journal's, say).
account=$(python3 -c 'import pwd, sys; sys.path.insert(0, sys.argv[1]); import system_bus
uid = system_bus.ordinary_uids()[0]
print(system_bus.TEST_ACCOUNTS[0], uid, pwd.getpwuid(uid).pw_gid)' "$src/tests/standins" 2>&1) ||
    skip "no test account ($(tail -n 1 <<<"$account"))"
read -r account window_uid window_gid <<<"$account"

login_id=WIREGUARD0TEST16
host_resolv_before=$(cat /etc/resolv.conf 2>/dev/null)

on_exit() {
    local rc=$?
    set +e
    netns_teardown
    exit "$rc"
}
trap on_exit EXIT
trap 'exit 1' INT TERM HUP

# Two client keys; the far end knows both.
netns_setup 2 "$build/test-artifacts/wireguard"
# The service's replies in turn, one per connection (the last repeats).
netns_start_standin "$(
    cat <<SCENARIO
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
)"
netns_start_xvfb
export DISPLAY=$display
netns_start_bus "$window_uid"

rm -f "$config_file"
client_log=$art/client.log
# The account's own home and runtime directory (its one-window lock).
chown "$window_uid:$window_gid" "$tmp/home" "$tmp/runtime"
# The client draws frame after frame (Xvfb has no vsync): at a lower priority
# it leaves the processor to the X server and the screenshots first. Its
# environment is a session's, nothing of the unit's: without it a systemctl
# or wg run by the window would refuse, so every call they log is the
# service's.
nsenter --target "$holder_pid" --net --mount --wd="$build/bin" \
    setpriv --reuid="$window_uid" --regid="$window_gid" --clear-groups -- \
    env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" \
    DISPLAY="$display" DBUS_SYSTEM_BUS_ADDRESS="$bus_address" ASAN_OPTIONS=detect_leaks=0 \
    nice -n 10 ./thistlecove >"$client_log" 2>&1 &
client_pid=$!

wid=
for _ in $(seq 150); do
    wid=$(in_x xdotool search --name '^Thistlecove VPN Client$' 2>/dev/null | head -n 1)
    [ -n "$wid" ] && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.2
done
[ -n "$wid" ] || die "the client's window did not appear (see $client_log)"
for _ in $(seq 100); do
    grep -q '^frame-shows| ' "$client_log" && break
    sleep 0.1
done
# Where the panel draws its controls, as its first frame reports them:
# location_box_x/_y, debug_log_x/_y, control_x/_y, field_x/_y, radius.
eval "$(python3 "$here/panel_read.py" layout "$client_log")" || die "cannot read the panel's layout"
# shellcheck disable=SC2154 # set by the layout above
{ [ -n "$location_box_y" ] && [ -n "$debug_log_y" ] && [ -n "$control_y" ]; } ||
    die "panel_read.py gave no layout"

# --- checks ----------------------------------------------------------------

passed=0
failed=0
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
contains() { grep -qF -- "$2" <<<"$1"; }
lacks() { ! grep -qF -- "$2" <<<"$1"; }
same_text() {
    [ "$1" = "$2" ] && return
    diff <(echo "$2") <(echo "$1") | sed 's/^/  /'
    return 1
}

# Whether the far IPv6 address answers a ping from the client's namespace.
reaches_ipv6() { in_client ping -6 -c 1 -W 2 "$far_addr6" >/dev/null 2>&1; }

# The real user and group ids of process PID, all four of each: "U U U U G G G G".
ids_of() { awk '$1 == "Uid:" || $1 == "Gid:" {printf "%s%s %s %s %s", sep, $2, $3, $4, $5; sep = " "}' "/proc/$1/status"; }
# The window is the account's own process (nsenter, setpriv, env and nice
# each ran the next in their place), with its own group and no other.
window_is_accounts() {
    local uids="$window_uid $window_uid $window_uid $window_uid"
    local gids="$window_gid $window_gid $window_gid $window_gid"
    local ids exe groups
    ids=$(ids_of "$client_pid")
    exe=$(readlink "/proc/$client_pid/exe")
    groups=$(awk '$1 == "Groups:" {$1 = ""; print}' "/proc/$client_pid/status" | tr -d ' ')
    echo "  pid $client_pid: $exe, ids $ids, groups \"$groups\""
    [ "$exe" = "$(readlink -f "$client_bin")" ] && [ "$ids" = "$uids $gids" ] && [ -z "$groups" ]
}
check "the window runs as $account (uid $window_uid, gid $window_gid), not root" window_is_accounts

check "IPv6 reaches $far_addr6 directly before any tunnel" reaches_ipv6

# The round control's centre as drawn (the layout above).
cx=$control_x
cy=$control_y
# The circle's colour in the latest frame: grey, red or green.
circle_colour() { python3 "$here/panel_read.py" colour "$client_log"; }
# import waits for ever on a window that has gone.
screenshot() { in_x timeout 20 import -window "$wid" "$1" 2>/dev/null; }
# Waits for the frames to show the circle in COLOUR; a screenshot of the
# last look is kept as NAME.
circle_becomes() {
    local name=$1 want=$2 got=
    for _ in $(seq 60); do
        kill -0 "$client_pid" 2>/dev/null || { got="gone (the client exited)"; break; }
        got=$(circle_colour) && [ "$got" = "$want" ] && break
        sleep 0.25
    done
    screenshot "$art/$name.png"
    [ "$got" = "$want" ] || echo "  circle is $got (see $art/$name.png), expected $want"
    [ "$got" = "$want" ]
}

# Waits until the client has drawn everything it read from the window up to
# now: test builds print "frame-idle T" (T: wall clock in nanoseconds) each
# time the loop has drawn what it read up to T and rests. A window draws only
# when something changed, so counting frames would wait for frames that never
# come. Gives up after 10 s.
wait_drawn() {
    local sent deadline=$((SECONDS + 10)) idle
    sent=$(date +%s%N)
    while [ "$SECONDS" -lt "$deadline" ]; do
        idle=$(grep -a '^frame-idle ' "$client_log" | tail -n 1 | cut -d' ' -f2)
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
    in_x xdotool mousemove --window "$wid" "$park_x" "$park_y"
    wait_drawn
}
click_at() {
    in_x xdotool mousemove --window "$wid" "$1" "$2"
    wait_drawn
    in_x xdotool click 1
    wait_drawn
    park
}

# How many times the client has logged ENTRY (an extended regex) so far.
log_count() { grep -cE "^debug-log\| $1\$" "$client_log"; }
# Waits (up to SECONDS) for the client to log ENTRY more often than BEFORE.
logs_again() {
    local entry=$1 before=$2 deadline=$((SECONDS + ${3:-20}))
    while [ "$(log_count "$entry")" -le "$before" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "  the client did not log \"$entry\""; return 1; }
        sleep 0.1
    done
}

# The tunnel line under the control, as panel_read.py reads it:
# "handshake AGE_S IN OUT", "no-answer SECONDS" or "other TEXT".
detail_of() { python3 "$here/panel_read.py" detail "$client_log"; }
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
warning_rows() { python3 "$here/panel_read.py" warning "$client_log"; }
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
# seconds since the epoch), and its age the true one at the screenshot, as wg
# has it; the line is refreshed once a second.
handshake_is_fresh() {
    local clicked_at=$1 age latest real
    read -r _ age _ <<<"$detail"
    latest=$(in_client wg show Thistlecove latest-handshakes 2>/dev/null | cut -f 2)
    real=$((shot_at - ${latest:-0}))
    echo "  the panel: handshake $age s ago, $((shot_at - clicked_at)) s after the click; wg: $real s"
    [ "${latest:-0}" -ge $((clicked_at - 1)) ] && [ "$age" -ge $((real - 2)) ] && [ "$age" -le $((real + 1)) ]
}
# The counters grew by at least BYTES each way since "handshake AGE IN OUT".
counters_grew() {
    local before=$1 bytes=$2 in0 out0 in out
    read -r _ _ in0 out0 <<<"$before"
    read -r _ _ in out <<<"$detail"
    echo "  the panel: $in0 -> $in bytes in, $out0 -> $out bytes out"
    [ "$in" -ge $((in0 + bytes)) ] && [ "$out" -ge $((out0 + bytes)) ]
}

in_x xdotool windowfocus --sync "$wid"
park
check "the client shows its window with a grey circle" circle_becomes 1-start grey

click_at "$field_x" "$field_y"
in_x xdotool type --delay 120 "$login_id"
check "a 16-character login ID turns the circle red" circle_becomes 2-login-typed red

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
calls_since() { tail -n "+$(($1 + 1))" "$units/systemctl.log" 2>/dev/null; }
call_count() {
    if [ -f "$units/systemctl.log" ]; then wc -l <"$units/systemctl.log"; else echo 0; fi
}
# The commands that change the unit since call N. The window also asks the
# unit's state once a second ("show"), between and around them.
unit_changes() { calls_since "$1" | grep -v '^show '; }
# The client asked the unit's state after its last change.
queried_after_change() {
    calls_since "$1" | awk '!/^show / {changed = 1; asked = 0} /^show / && changed {asked = 1} END {exit !asked}'
}
tunnel_exists() { ip -n "$ns_client" link show Thistlecove >/dev/null 2>&1; }
tunnel_gone() { ! tunnel_exists; }

# What polkit was asked, one line a call (system_bus.py's log).
polkit_log=$tmp/system-bus/polkit-calls.jsonl
polkit_count() {
    if [ -f "$polkit_log" ]; then wc -l <"$polkit_log"; else echo 0; fi
}
# Since call N polkit was asked, by the service (root), to let the window
# change the tunnel: the subject a bus name of uid the account's, the name
# the window's own connection, and the answer yes.
polkit_asked_for_window() {
    local calls action kind uid caller_uid allowed name pid ok=0
    calls=$(tail -n "+$(($1 + 1))" "$polkit_log" 2>/dev/null | python3 -c '
import json, sys
for line in sys.stdin:
    c = json.loads(line)
    answer = c.get("answer") or [None]
    print(c["action"], c["subject_kind"], c["uid"], c["caller_uid"], answer[0], c["subject_name"])')
    [ -n "$calls" ] || { echo "  polkit was not asked"; return 1; }
    while read -r action kind uid caller_uid allowed name; do
        pid=$(bus_name_pid "$name")
        echo "  polkit: $action for $kind $name (uid $uid, pid ${pid:-gone}) asked by uid $caller_uid: $allowed"
        [ "$action" = org.thistlecove.tunnel.change ] && [ "$kind" = system-bus-name ] &&
            [ "$uid" = "$window_uid" ] && [ "$caller_uid" = 0 ] && [ "$allowed" = True ] &&
            [ "$pid" = "$client_pid" ] || ok=1
    done <<<"$calls"
    return "$ok"
}
# The tunnel service is root's, the build's, and in the client's namespaces.
service_is_roots_here() {
    local pid exe ns
    pid=$(bus_name_pid org.thistlecove.Tunnel1)
    [ -n "$pid" ] || { echo "  nobody owns org.thistlecove.Tunnel1"; return 1; }
    exe=$(readlink "/proc/$pid/exe")
    echo "  pid $pid: $exe, ids $(ids_of "$pid")"
    [ "$exe" = "$(readlink -f "$build/bin/thistlecove-tunnel")" ] && [ "$(ids_of "$pid")" = "0 0 0 0 0 0 0 0" ] || return 1
    for ns in net mnt; do
        [ "$(readlink "/proc/$pid/ns/$ns")" = "$(readlink "/proc/$holder_pid/ns/$ns")" ] ||
            { echo "  its $ns namespace is not the client's"; return 1; }
    done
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
# The namespace's resolver, as openresolv writes it.
resolver() { in_client cat /etc/resolv.conf 2>&1; }
name_servers() { grep '^nameserver' <<<"$1"; }
resolver_by_resolvconf() { [ "$(head -n 1 <<<"$1")" = "# Generated by resolvconf" ]; }
selected_location() {
    if [ -n "$1" ]; then
        click_at "$location_box_x" "$location_box_y"
        local entry
        entry=$(python3 "$here/panel_read.py" entry "$client_log" "$1") || return 1
        click_at $entry
    fi
}

# connect N KEY ENDPOINT COUNTRY UNIT_CHANGE [silent]: clicks the circle and
# checks the tunnel that comes up, its file, routes and resolver, and that the
# far end answers through it (unless it is silent).
connect() {
    local n=$1 k=$2 endpoint=$3 country=$4 change=$5 silent=${6:-}
    local calls_before polkit_before requests_before counters_before wg_out clicked_at
    calls_before=$(call_count)
    polkit_before=$(polkit_count)
    requests_before=$(grep -c 'get_server.php' "$standin_state/requests.log" 2>/dev/null)
    counters_before=$(peer_counters "$k")

    clicked_at=$(date +%s)
    click_at "$cx" "$cy"
    check "connection $n: the circle turns green" circle_becomes "connected-$n" green
    if [ -z "$silent" ]; then
        # At once: the handshake came with the tunnel.
        check "connection $n: the panel shows the handshake and the counters" \
            detail_matches "line-$n" '^handshake [0-9]+ [0-9]+ [0-9]+$' 20
        check "connection $n: ... this connection's handshake, its true age" \
            detail_until "line-$n" '^handshake [0-9]+ [0-9]+ [0-9]+$' 20 handshake_is_fresh "$clicked_at"
        check "connection $n: ... not in the warning colour" [ "$(warning_rows)" -eq 0 ]
        line_at_start=$detail
    else
        check "connection $n: the panel says it waits for the server" \
            detail_matches "line-$n-waiting" '^other .*aiting for the server' 8
    fi

    check "connection $n: the client asked the service once, with the login ID" same_text \
        "$(grep 'get_server.php' "$standin_state/requests.log" | tail -n +$((requests_before + 1)))" \
        "GET /get_server.php?country=$country&code=$login_id HTTP/1.1"
    check "connection $n: polkit was asked, for the window's account and connection" \
        polkit_asked_for_window "$polkit_before"
    check "connection $n: the service ran $change" same_text \
        "$(unit_changes "$calls_before")" "--no-block $change wg-quick@Thistlecove"
    check "connection $n: ... and then asked the unit's state" queried_after_change "$calls_before"
    check "connection $n: the service wrote $config_file, with this connection's keys and address" \
        same_text "$(cat "$config_file" 2>&1)" "$(expected_config "$k" "$endpoint")"
    check "connection $n: the file is root's and readable by root alone" \
        same_text "$(stat -c '%a %U' "$config_file" 2>&1)" "600 root"

    check "connection $n: interface Thistlecove is up in the client's namespace" tunnel_exists
    check "connection $n: ... and not in the host's" eval '! ip link show Thistlecove >/dev/null 2>&1'
    wg_out=$(in_client wg show Thistlecove 2>&1)
    echo "$wg_out" >"$art/client-wg-show-$n.txt"
    check "connection $n: wg shows the far end as the tunnel's peer" contains "$wg_out" "peer: $peer_pub"
    check "connection $n: ... at its endpoint" contains "$wg_out" "endpoint: $endpoint:51820"
    check "connection $n: the tunnel runs the handed-out private key" same_text \
        "$(in_client wg show Thistlecove private-key 2>&1)" "${client_keys[$k]}"
    check "connection $n: the tunnel's address is the handed-out one" contains \
        "$(ip -n "$ns_client" -4 addr show dev Thistlecove 2>&1)" "inet ${client_ips[$k]}/32"
    check "connection $n: the tunnel's MTU is 1280" contains \
        "$(ip -n "$ns_client" link show dev Thistlecove 2>&1)" "mtu 1280 "

    # wg-quick gave the DNS line to openresolv, which wrote the namespace's
    # resolver with the tunnel's server alone (wg-quick asks it exclusive).
    local now
    now=$(resolver)
    check "connection $n: resolvconf wrote the namespace's resolver" resolver_by_resolvconf "$now"
    check "connection $n: ... with the tunnel's DNS server alone" same_text \
        "$(name_servers "$now")" "nameserver 10.7.0.1"
    check "connection $n: resolvconf holds the tunnel's DNS line" same_text \
        "$(in_client resolvconf -l Thistlecove 2>&1 | grep '^nameserver')" "nameserver 10.7.0.1"

    # Route queries only: nothing is sent to these addresses.
    check "connection $n: all IPv4 traffic is routed into the tunnel" contains \
        "$(in_client ip route get 1.1.1.1 2>&1)" "dev Thistlecove"
    check "connection $n: all IPv6 traffic is routed into the tunnel" contains \
        "$(in_client ip -6 route get "$far_addr6" 2>&1)" "dev Thistlecove"
    # The server gives no IPv6 address and drops it: nothing reaches the far
    # address, as nothing must leave outside the tunnel.
    check "connection $n: IPv6 does not leave outside the tunnel" eval '! reaches_ipv6'
    check "connection $n: the tunnel's own packets still leave by the veth" contains \
        "$(in_client ip route get "$endpoint" mark 51820 2>&1)" "dev $veth_client"
    check "connection $n: loopback (the service) stays local" contains \
        "$(in_client ip route get 127.0.0.1 2>&1)" "dev lo"

    if [ -n "$silent" ]; then
        check "connection $n: 10.7.0.1 does not answer" no_answer "$art/ping-$n.txt"
        return
    fi
    check "connection $n: 10.7.0.1 answers through the tunnel" ping_far_end "$art/ping-$n.txt"
    check "connection $n: the far end saw a handshake and the traffic" handshake_and_more_traffic \
        "$counters_before" "$(peer_counters "$k")"
    check "connection $n: ... from the client's namespace" contains "$(peer_endpoint "$k")" "$client_addr:"
}

# The panel's counters grow with traffic through the tunnel.
panel_follows_traffic() {
    local n=$1
    # Ten pings of 1200 bytes: more than 12 KB each way through the tunnel.
    check "connection $n: ten larger pings through the tunnel" ping_far_end "$art/ping-large-$n.txt" 10 1200
    check "connection $n: the panel's counters grow by the pings' bytes" \
        detail_matches "line-$n-after-pings" "^handshake " 10
    # The panel rounds to a tenth of a KiB, to whole KiB from 10 KiB on.
    check "connection $n: ... (in and out)" \
        detail_until "line-$n-after-pings" "^handshake " 10 counters_grew "$line_at_start" 10000
}

# disconnect N: clicks the green circle and checks that all is undone.
disconnect() {
    local n=$1 calls_before polkit_before
    calls_before=$(call_count)
    polkit_before=$(polkit_count)
    click_at "$cx" "$cy"
    check "disconnection $n: the circle turns red again" circle_becomes "disconnected-$n" red
    check "disconnection $n: polkit was asked, for the window's account and connection" \
        polkit_asked_for_window "$polkit_before"
    check "disconnection $n: the service ran disable --now" same_text \
        "$(unit_changes "$calls_before")" "--no-block disable --now wg-quick@Thistlecove"
    check "disconnection $n: ... and then asked the unit's state" queried_after_change "$calls_before"
    disconnected_checks "disconnection $n"
    check "disconnection $n: the unit is neither enabled nor active" \
        eval "! in_client systemctl is-enabled --quiet wg-quick@Thistlecove && ! in_client systemctl is-active --quiet wg-quick@Thistlecove"
}
disconnected_checks() {
    local what=$1
    check "$what: interface Thistlecove is gone" tunnel_gone
    check "$what: IPv6 leaves directly again" reaches_ipv6
    check "$what: traffic is no longer routed into the tunnel" lacks \
        "$(in_client ip route get 1.1.1.1 2>&1)" "Thistlecove"
    check "$what: wg-quick's routing rules are gone" lacks \
        "$(ip -n "$ns_client" rule 2>&1)" "51820"
    check "$what: resolvconf restored the network's resolver" same_text \
        "$(resolver)" "$resolv_original"
}

echo "--- connection 1: first connection (enable --now)"
connect 1 0 "$peer_addr" Holland "enable --now"
check "the tunnel service runs as root in the client's namespaces" service_is_roots_here
panel_follows_traffic 1
disconnect 1

echo "--- connection 2: installed, stopped unit (start)"
check "connection 2: beforehand, systemctl enable wg-quick@Thistlecove" \
    in_client systemctl enable wg-quick@Thistlecove
# Enabled but stopped: the window stays red, and a click starts the unit.
connect 2 1 "$peer_addr" Holland start
panel_follows_traffic 2
disconnect 2

echo "--- connection 3: a tunnel started outside the client, then a new location"
running_before=$(log_count "Tunnel service is running\\.")
check "connection 3: beforehand, systemctl enable --now wg-quick@Thistlecove" \
    in_client systemctl enable --now wg-quick@Thistlecove
check "connection 3: ... the tunnel runs with endpoint $peer_addr:51820" \
    contains "$(in_client wg show Thistlecove endpoints 2>&1)" "$peer_addr:51820"
check "connection 3: the window follows it: the circle turns green" circle_becomes started-outside green
check "connection 3: ... with \"Tunnel service is running.\" logged" \
    logs_again "Tunnel service is running\\." "$running_before"
disconnect 3-outside
selected_location 1
connect 3 0 "$peer_addr2" UK "enable --now"
panel_follows_traffic 3
disconnect 3

echo "--- connection 4: the server does not answer from the start, then does; wg-quick down outside the client"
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
check "connection 4: ... while the circle stays green (the service runs)" \
    [ "$(circle_colour)" = green ]
check "connection 4: \"No answer from the server for 15 s.\" is logged" \
    logs_again "$no_answer_entry" "$silent_before" 5
check "connection 4: wg shows no handshake with the far end" same_text \
    "$(in_client wg show Thistlecove latest-handshakes 2>&1 | cut -f 2)" 0
# The way opens again: WireGuard's next attempt (every 5 s) gets through.
answers_before=$(log_count "The server answers again\\.")
check "connection 4: the far end takes its packets again" server_silent off
check "connection 4: ... and the panel shows a handshake" \
    detail_matches line-4-answers '^handshake [0-9]+ ' 30
check "connection 4: ... with \"The server answers again.\" logged" \
    logs_again "The server answers again\\." "$answers_before" 5

# wg-quick down as an administrator would run it, with the unit's
# environment; the unit itself stays active (a oneshot that remains). The
# moment it returns is taken on the clock of the client's frame marks
# (CLOCK_MONOTONIC).
stopped_before=$(log_count "Tunnel service stopped\\.")
wg_quick_down() {
    down_done_mono=$(in_client WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go python3 -c '
import subprocess, sys, time
with open(sys.argv[1], "w") as out:
    status = subprocess.run(sys.argv[2:], stdout=out, stderr=out).returncode
print(time.monotonic_ns())
sys.exit(status)' "$art/wg-quick-down.txt" wg-quick down "$config_file")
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
        seen == n && $1 == "bench-frame" {print $3; exit}' "$client_log"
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
disconnected_checks "wg-quick down"

check "the client is still running" kill -0 "$client_pid"
# The client's own account of it all, for whoever reads the artifacts.
click_at "$debug_log_x" "$debug_log_y"
screenshot "$art/debug-log.png"
check "the system's own resolver file is untouched" same_text \
    "$(cat /etc/resolv.conf 2>/dev/null)" "$host_resolv_before"
cp "$units/systemctl.log" "$units/wg-quick.log" "$units/wg-calls.log" "$standin_state/requests.log" \
    "$art/" 2>/dev/null

trap - EXIT
netns_teardown
ms=$((($(date +%s%N) - started) / 1000000))
printf 'the real-tunnel test took %d.%03d s; screenshots and logs in %s\n' $((ms / 1000)) $((ms % 1000)) "$art"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
