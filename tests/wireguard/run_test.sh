#!/usr/bin/env bash
# run_test.sh BUILD_DIR
#
# The client, clicked as a person would, brings up a real WireGuard tunnel
# from the file it writes, and takes it down again; a tunnel brought up outside
# it is restarted with the file of a new location.
#
# Two network namespaces of this run's own, joined by a veth pair:
#   tc-peer-PID    172.31.250.1  the far end: wireguard-go on UDP 51820,
#                  172.31.250.3  (a second address for it), tunnel address 10.7.0.1
#   tc-client-PID  172.31.250.2  the client under Xvfb, the service stand-in
#                                on its loopback, wg-quick (via bin/systemctl)
# Nothing is routed out of them: every packet stays in the two namespaces.
#
# BUILD_DIR is a build made against the local stand-in service (the dev
# preset); the test CA and the service's port are read from its
# CMakeCache.txt, and the tunnel file goes to a directory of the run's own. Screenshots and logs go to
# BUILD_DIR/test-artifacts/wireguard/.
#
# Exit status: 0 all checks passed, 1 a check failed, 77 this machine cannot
# run the test (reason printed).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)
started=$(date +%s%N)

skip() {
    echo "SKIP: $*"
    exit 77
}
die() {
    echo "FAIL: $*"
    exit 1
}

[ $# -eq 1 ] || die "usage: $0 BUILD_DIR"
build=$(cd "$1" 2>/dev/null && pwd) || die "no build directory $1"
client_bin=$build/bin/thistlecove
[ -x "$client_bin" ] || die "no client at $client_bin"

cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
[ "$(cache_value THISTLECOVE_STANDIN)" = ON ] ||
    skip "$build is not built against the local stand-in service (THISTLECOVE_STANDIN)"
ca_dir=$(cache_value THISTLECOVE_TEST_CA_DIR)
base_url=$(cache_value THISTLECOVE_CONFIG_BASE_URL)
[[ $base_url =~ ^https://localhost:([0-9]+)/get_server\.php\?$ ]] ||
    skip "the build asks $base_url, not the stand-in on localhost"
port=${BASH_REMATCH[1]}
cmp -s "$ca_dir/ca.pem" "$build/bin/cacert.pem" ||
    die "$build/bin/cacert.pem is not the test CA in $ca_dir"

# --- what this machine must offer --------------------------------------

[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for tool in ip wg wg-quick wireguard-go ping Xvfb xdotool import convert python3 openssl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done
# wg-quick marks the tunnel's own packets with one or the other when it
# routes everything through the tunnel.
command -v nft >/dev/null || command -v iptables-restore >/dev/null ||
    skip "neither nft nor iptables-restore is installed (scripts/setup.sh installs nftables)"
[ -c /dev/net/tun ] || skip "no TUN device (/dev/net/tun)"
# A live tunnel of the same name elsewhere on this machine shares the control
# socket directory with ours.
if [ -S /var/run/wireguard/Thistlecove.sock ] && wg show Thistlecove >/dev/null 2>&1; then
    die "a Thistlecove interface already runs on this machine"
fi

# --- fixture ---------------------------------------------------------------

ns_peer=tc-peer-$$
ns_client=tc-client-$$
veth_peer=tcvp$$
veth_client=tcvc$$
peer_if=tcwg$$
peer_addr=172.31.250.1
peer_addr2=172.31.250.3
client_addr=172.31.250.2
# IPv6: the veth's own prefix, and an address beyond the far end that the
# client reaches by its default route, as it would anything on the internet.
peer_addr6=fd00:7c::1
client_addr6=fd00:7c::2
far_addr6=2001:db8:77::1
login_id=WIREGUARD0TEST16
art=$build/test-artifacts/wireguard
tmp=$(mktemp -d /tmp/thistlecove-wg.XXXXXX)
# The client writes its tunnel file into a directory of this run's own (a test
# build takes it from THISTLECOVE_TEST_CONFIG_DIR): other tests may use the
# build's meanwhile.
config_dir=$tmp/etc/wireguard/
config_file=${config_dir}Thistlecove.conf
mkdir -p "$tmp/etc"
units=$tmp/units
standin_state=$tmp/standin
netns_etc=/etc/netns/$ns_client
made_ns=()
client_pid=
xvfb_pid=

teardown() {
    [ -z "$client_pid" ] || kill "$client_pid" 2>/dev/null
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
    python3 "$src/tests/standins/standin_ctl.py" stop "$standin_state" >/dev/null 2>&1
    local ns pid pids
    # Whatever still runs in our namespaces is ours: wireguard-go daemons that
    # wg-quick left behind, the client, Xvfb.
    for ns in "${made_ns[@]}"; do
        pids=$(ip netns pids "$ns" 2>/dev/null)
        for pid in $pids; do kill "$pid" 2>/dev/null; done
    done
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        pids=
        for ns in "${made_ns[@]}"; do pids+=$(ip netns pids "$ns" 2>/dev/null); done
        [ -n "$pids" ] || break
        sleep 0.2
    done
    for ns in "${made_ns[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null # takes the veth pair and tunnels with it
    done
    rm -f "/var/run/wireguard/$peer_if.sock"
    [ ${#made_ns[@]} -eq 0 ] || rm -f /var/run/wireguard/Thistlecove.sock
    rm -rf "$netns_etc" "$tmp"
    rm -f "$config_file"
}
on_exit() {
    local rc=$?
    set +e
    teardown
    exit "$rc"
}
trap on_exit EXIT
trap 'exit 1' INT TERM HUP

rm -rf "$art"
mkdir -p "$art" "$units" "$standin_state" "$tmp/home"

ip netns add "$ns_peer" 2>"$tmp/err" || skip "cannot make a network namespace: $(cat "$tmp/err")"
made_ns+=("$ns_peer")
ip netns add "$ns_client" || die "cannot make namespace $ns_client"
made_ns+=("$ns_client")
ip -n "$ns_peer" tuntap add dev tcprobe mode tun 2>"$tmp/err" ||
    skip "cannot make a TUN device: $(cat "$tmp/err")"
ip -n "$ns_peer" link del tcprobe

setup_network() {
    ip link add "$veth_peer" netns "$ns_peer" type veth peer name "$veth_client" netns "$ns_client" &&
        ip -n "$ns_peer" addr add "$peer_addr/29" dev "$veth_peer" &&
        ip -n "$ns_peer" addr add "$peer_addr2/29" dev "$veth_peer" &&
        ip -n "$ns_client" addr add "$client_addr/29" dev "$veth_client" &&
        ip -n "$ns_peer" link set lo up && ip -n "$ns_client" link set lo up &&
        ip -n "$ns_peer" link set "$veth_peer" up && ip -n "$ns_client" link set "$veth_client" up &&
        ip -n "$ns_peer" addr add "$peer_addr6/64" dev "$veth_peer" nodad &&
        ip -n "$ns_client" addr add "$client_addr6/64" dev "$veth_client" nodad &&
        ip -n "$ns_peer" addr add "$far_addr6/128" dev lo &&
        ip -n "$ns_client" -6 route add default via "$peer_addr6" dev "$veth_client"
}
setup_network || die "cannot wire the namespaces together"

# Fresh keys: the far end's, and one client key pair per connection, each
# with its own tunnel address; the far end knows both, so a ping answers only
# if the tunnel runs the key the service handed out for that connection.
umask 077
{ wg genkey >"$tmp/peer.key" && wg pubkey <"$tmp/peer.key" >"$tmp/peer.pub"; } || die "wg genkey failed"
peer_pub=$(cat "$tmp/peer.pub")
client_ips=(10.7.0.2 10.7.0.3)
client_keys=()
client_pubs=()
for i in 0 1; do
    client_keys+=("$(wg genkey)")
    client_pubs+=("$(wg pubkey <<<"${client_keys[$i]}")")
done
umask 022

setup_peer() {
    ip netns exec "$ns_peer" wireguard-go "$peer_if" >"$art/peer-wireguard-go.log" 2>&1 &&
        ip netns exec "$ns_peer" wg set "$peer_if" private-key "$tmp/peer.key" listen-port 51820 \
            peer "${client_pubs[0]}" allowed-ips "${client_ips[0]}/32" \
            peer "${client_pubs[1]}" allowed-ips "${client_ips[1]}/32" &&
        ip -n "$ns_peer" addr add 10.7.0.1/24 dev "$peer_if" &&
        ip -n "$ns_peer" link set "$peer_if" up
}
setup_peer || die "cannot start the far end's WireGuard interface (see $art/peer-wireguard-go.log)"

# "ip netns exec" mounts this over /etc/resolv.conf; wg-quick's DNS line goes
# into it through bin/resolvconf.
resolv_original="# $ns_client: no name server until a tunnel sets one"
mkdir -p "$netns_etc"
echo "$resolv_original" >"$netns_etc/resolv.conf"
host_resolv_before=$(cat /etc/resolv.conf 2>/dev/null)

# What the client's wg-quick@ commands find, in the client's namespace.
unit_env=(
    "PATH=$here/bin:$PATH"
    "THISTLECOVE_WG_CONFIG_DIR=$config_dir"
    "THISTLECOVE_TEST_CONFIG_DIR=$config_dir"
    "THISTLECOVE_WG_STATE_DIR=$units"
    "THISTLECOVE_WG_RESOLV_CONF=$netns_etc/resolv.conf"
)
in_client() { ip netns exec "$ns_client" env "${unit_env[@]}" "$@"; }
in_peer() { ip netns exec "$ns_peer" "$@"; }

# The service stand-in listens on the client namespace's own loopback, where
# the client's "localhost" is.
# reply KEY_INDEX ENDPOINT_ADDRESS
reply() {
    printf '{"success":true,"serverPublicKey":"%s","privateKey":"%s","clientIp":"%s","serverIp":"%s"}' \
        "$peer_pub" "${client_keys[$1]}" "${client_ips[$1]}" "$2"
}
reply_json() { reply "$@" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))'; }
cat >"$standin_state/scenario.json" <<EOF
{"routes": {
  "/motd.txt": {"body": "Real tunnel test\n"},
  "/get_server.php": [
    {"body": $(reply_json 0 "$peer_addr"), "content_type": "application/json"},
    {"body": $(reply_json 1 "$peer_addr"), "content_type": "application/json"},
    {"body": $(reply_json 0 "$peer_addr2"), "content_type": "application/json"}
  ]
}}
EOF
ip netns exec "$ns_client" python3 "$src/tests/standins/standin_ctl.py" start --certs "$ca_dir" \
    "$standin_state" "$port" >"$tmp/standin.out" 2>&1 ||
    die "the service stand-in did not start: $(cat "$tmp/standin.out")"

# X in the client's namespace: its abstract socket is per namespace, the
# file-system one under /tmp/.X11-unix serves the tools run from here.
ip netns exec "$ns_client" Xvfb -displayfd 3 -screen 0 640x1024x24 -nolisten tcp \
    3>"$tmp/display" >"$art/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$tmp/display" ] && break
    sleep 0.1
done
display=:$(tr -d '\n' <"$tmp/display")
# The X tools join the client's namespace: there the display's socket is the
# Xvfb above, whatever another server of the same number may be outside it.
in_x() { ip netns exec "$ns_client" env DISPLAY="$display" "$@"; }
[ "$display" != : ] || die "Xvfb did not start (see $art/xvfb.log)"
export DISPLAY=$display

rm -f "$config_file"
# The client draws frame after frame (Xvfb has no vsync): at a lower priority
# it leaves the processor to the X server and the screenshots first.
(cd "$build/bin" && exec ip netns exec "$ns_client" env "${unit_env[@]}" \
    HOME="$tmp/home" DISPLAY="$display" ASAN_OPTIONS=detect_leaks=0 nice -n 10 ./thistlecove) \
    >"$art/client.log" 2>&1 &
client_pid=$!

wid=
for _ in $(seq 150); do
    wid=$(in_x xdotool search --name '^Thistlecove VPN Client$' 2>/dev/null | head -n 1)
    [ -n "$wid" ] && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.2
done
[ -n "$wid" ] || die "the client's window did not appear (see $art/client.log)"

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

# Whether the far IPv6 address answers a ping from the client's namespace.
reaches_ipv6() { in_client ping -6 -c 1 -W 2 "$far_addr6" >/dev/null 2>&1; }

check "IPv6 reaches $far_addr6 directly before any tunnel" reaches_ipv6

# The round control's layout (panel.cpp): 480 px wide window, 28 px font,
# login field at y 244 (34 px high), status line at 288, circle of radius 130
# centred 10 px below the status line's 28 px.
cx=240
cy=456
field_x=240
field_y=261
# Points inside the circle where the carrot picture is transparent.
samples=("$cx $((cy - 125))" "$((cx - 88)) $((cy - 88))" "$((cx + 72)) $((cy + 72))")
for s in "${samples[@]}"; do
    read -r x y <<<"$s"
    alpha=$(convert "$build/bin/carrot.png" -format "%[fx:p{$((x - cx + 128)),$((y - cy + 128))}.a]" info:)
    [ "$alpha" = 0 ] || die "carrot.png is opaque at the colour sample $x,$y: move the samples"
done
declare -A colour_rgb=([grey]="128,128,128" [red]="255,0,0" [green]="0,255,0")

# "R,G,B" of each colour sample, one per line.
sample_colours() {
    local s x y format=
    for s in "${samples[@]}"; do
        read -r x y <<<"$s"
        format+="%[fx:int(255*p{$x,$y}.r+.5)],%[fx:int(255*p{$x,$y}.g+.5)],%[fx:int(255*p{$x,$y}.b+.5)]\n"
    done
    convert "$1" -format "$format" info:
}
circle_colour() {
    local colours
    colours=$(sample_colours "$1" | sort -u) || return 1
    if [ "$(wc -l <<<"$colours")" -eq 1 ]; then echo "$colours"; else echo mixed; fi
}
# import waits for ever on a window that has gone.
screenshot() { in_x timeout 20 import -window "$wid" "$1" 2>/dev/null; }
# Waits for the circle to turn COLOUR; the last screenshot is kept as NAME.
circle_becomes() {
    local name=$1 want=${colour_rgb[$2]} got=
    for _ in $(seq 60); do
        kill -0 "$client_pid" 2>/dev/null || { got="gone (the client exited)"; break; }
        screenshot "$tmp/shot.png" && got=$(circle_colour "$tmp/shot.png") && [ "$got" = "$want" ] && break
        sleep 0.25
    done
    cp "$tmp/shot.png" "$art/$name.png" 2>/dev/null
    [ "$got" = "$want" ] || echo "  circle is $got in $art/$name.png, expected $2 ($want)"
    [ "$got" = "$want" ]
}
# Between clicks the pointer rests on an empty spot of the window, away from
# the circle's hover tint. Not off the window: GLFW reports no motion when a
# warped pointer comes back to the very pixel it left from, and ImGui's GLFW
# backend then keeps the position it polled while the pointer was outside,
# so a second click on the same spot would miss.
park_x=20
park_y=940
park() { in_x xdotool mousemove --window "$wid" "$park_x" "$park_y"; }
click_at() {
    in_x xdotool mousemove --window "$wid" "$1" "$2"
    sleep 0.3
    in_x xdotool click 1
    sleep 0.3
    park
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
same_text() {
    [ "$1" = "$2" ] && return
    diff <(echo "$2") <(echo "$1") | sed 's/^/  /'
    return 1
}
tunnel_exists() { ip -n "$ns_client" link show Thistlecove >/dev/null 2>&1; }
tunnel_gone() { ! tunnel_exists; }
# Peer's view of client key $1: "handshake rx tx" from wg's dump.
peer_counters() {
    in_peer wg show "$peer_if" dump | awk -v k="${client_pubs[$1]}" '$1 == k {print $5, $6, $7}'
}
peer_endpoint() {
    in_peer wg show "$peer_if" dump | awk -v k="${client_pubs[$1]}" '$1 == k {print $3}'
}
ping_far_end() {
    in_client ping -c 3 -W 2 10.7.0.1 >"$1" 2>&1 && grep -q ' 0% packet loss' "$1"
}
handshake_and_more_traffic() {
    local before=$1 after=$2
    read -r _ rx0 tx0 <<<"$before"
    read -r hs rx tx <<<"$after"
    echo "  far end for this key: latest handshake $hs, received $rx0 -> $rx, sent $tx0 -> $tx bytes"
    [ "${hs:-0}" -gt 0 ] && [ "${rx:-0}" -gt "${rx0:-0}" ] && [ "${tx:-0}" -gt "${tx0:-0}" ]
}

# Each connection: what is done to the unit beforehand, the location chosen
# (its entry's y in the opened list), the key and endpoint the service hands
# out, and the systemctl calls the client must then make. The client waits for
# the unit to run after starting it.
#   1: a first connection installs the unit and starts it at once;
#   2: a unit installed but stopped is only started;
#   3: the unit was brought up outside the client (from the file of connection
#      2), which still shows red: the client restarts it with its new file.
cycle_pre=("" "systemctl enable wg-quick@Thistlecove" "systemctl enable --now wg-quick@Thistlecove")
cycle_running_before=("" "" "$peer_addr:51820")
cycle_country=(Holland Holland UK)
cycle_entry_y=("" "" 756)
cycle_key=(0 1 0)
cycle_endpoint=("$peer_addr" "$peer_addr" "$peer_addr2")
# The state is one "show" of the unit; a start first checks that the unit is
# not left active without its interface (then it would restart it).
cycle_calls=(
    $'show --property=ActiveState,UnitFileState wg-quick@Thistlecove\nenable --now wg-quick@Thistlecove\nshow --property=ActiveState,UnitFileState wg-quick@Thistlecove'
    $'show --property=ActiveState,UnitFileState wg-quick@Thistlecove\nshow --property=ActiveState,UnitFileState wg-quick@Thistlecove\nstart wg-quick@Thistlecove\nshow --property=ActiveState,UnitFileState wg-quick@Thistlecove'
    $'show --property=ActiveState,UnitFileState wg-quick@Thistlecove\nrestart wg-quick@Thistlecove\nshow --property=ActiveState,UnitFileState wg-quick@Thistlecove'
)
cycle_names=("first connection (enable --now)" "installed, stopped unit (start)"
    "unit started outside the client, new location (restart)")

for i in 0 1 2; do
    n=$((i + 1))
    k=${cycle_key[$i]}
    endpoint=${cycle_endpoint[$i]}
    echo "--- connection $n: ${cycle_names[$i]}"
    if [ -n "${cycle_pre[$i]}" ]; then
        # shellcheck disable=SC2086 # a command line
        check "connection $n: beforehand, ${cycle_pre[$i]}" in_client ${cycle_pre[$i]}
    fi
    if [ -n "${cycle_running_before[$i]}" ]; then
        check "connection $n: beforehand, the tunnel runs with endpoint ${cycle_running_before[$i]}" \
            contains "$(in_client wg show Thistlecove endpoints 2>&1)" "${cycle_running_before[$i]}"
        check "connection $n: ... while the client still shows red" circle_becomes "$((n + 2))-before-$n" red
    fi
    if [ -n "${cycle_entry_y[$i]}" ]; then
        click_at 100 685
        sleep 0.5
        click_at 70 "${cycle_entry_y[$i]}"
    fi
    calls_before=$(call_count)
    requests_before=$(grep -c 'get_server.php' "$standin_state/requests.log" 2>/dev/null)
    counters_before=$(peer_counters "$k")

    click_at "$cx" "$cy"
    check "connection $n: the circle turns green" circle_becomes "$((n + 2))-connected-$n" green

    check "connection $n: the client asked the service once, with the login ID" same_text \
        "$(grep 'get_server.php' "$standin_state/requests.log" | tail -n +$((requests_before + 1)))" \
        "GET /get_server.php?country=${cycle_country[$i]}&code=$login_id HTTP/1.1"
    check "connection $n: the client ran the unit commands" same_text \
        "$(calls_since "$calls_before")" "${cycle_calls[$i]}"
    check "connection $n: $config_file holds this connection's keys and address" same_text \
        "$(cat "$config_file" 2>&1)" "$(expected_config "$k" "$endpoint")"
    check "connection $n: the file is readable by its owner only" \
        [ "$(stat -c %a "$config_file" 2>&1)" = 600 ]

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
    check "connection $n: the namespace's resolver is the tunnel's DNS" same_text \
        "$(in_client cat /etc/resolv.conf 2>&1)" "nameserver 10.7.0.1"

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

    check "connection $n: 10.7.0.1 answers through the tunnel" ping_far_end "$art/ping-$n.txt"
    check "connection $n: the far end saw a handshake and the traffic" handshake_and_more_traffic \
        "$counters_before" "$(peer_counters "$k")"
    check "connection $n: ... from the client's namespace" contains "$(peer_endpoint "$k")" "$client_addr:"

    calls_before=$(call_count)
    click_at "$cx" "$cy"
    check "disconnection $n: the circle turns red again" circle_becomes "$((n + 2))-disconnected-$n" red
    check "disconnection $n: the client ran disable --now" same_text \
        "$(calls_since "$calls_before")" $'disable --now wg-quick@Thistlecove\nshow --property=ActiveState,UnitFileState wg-quick@Thistlecove'
    check "disconnection $n: interface Thistlecove is gone" tunnel_gone
    check "disconnection $n: the unit is neither enabled nor active" \
        eval "! in_client systemctl is-enabled --quiet wg-quick@Thistlecove && ! in_client systemctl is-active --quiet wg-quick@Thistlecove"
    check "disconnection $n: IPv6 leaves directly again" reaches_ipv6
    check "disconnection $n: traffic is no longer routed into the tunnel" lacks \
        "$(in_client ip route get 1.1.1.1 2>&1)" "Thistlecove"
    check "disconnection $n: wg-quick's routing rules are gone" lacks \
        "$(ip -n "$ns_client" rule 2>&1)" "51820"
    check "disconnection $n: the resolver is as before" same_text \
        "$(in_client cat /etc/resolv.conf 2>&1)" "$resolv_original"
done

check "the client is still running" kill -0 "$client_pid"
# The client's own account of it all, for whoever reads the artifacts.
click_at 100 729
sleep 1
screenshot "$art/6-debug-log.png"
check "the system's own resolver file is untouched" same_text \
    "$(cat /etc/resolv.conf 2>/dev/null)" "$host_resolv_before"
cp "$units/systemctl.log" "$units/wg-quick.log" "$standin_state/requests.log" "$art/" 2>/dev/null

trap - EXIT
teardown
ms=$((($(date +%s%N) - started) / 1000000))
printf 'the real-tunnel test took %d.%03d s; screenshots and logs in %s\n' $((ms / 1000)) $((ms % 1000)) "$art"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
