# shellcheck shell=bash
# Sourced by netns.sh (the soak's namespaces on this machine) and inside.sh
# (the real-tunnel test, inside a container): the build under test and the
# tunnel's far end, a network namespace of its own joined to the client's
# side by a veth pair:
#   $ns_peer  172.31.250.1  wireguard-go on UDP 51820, tunnel address 10.7.0.1
#             172.31.250.3  a second address for it
#             fd00:7c::1    the veth's IPv6, and 2001:db8:77::1 beyond it,
#                           which the client reaches by its default route,
#                           as it would anything on the internet
#   client    172.31.250.2  fd00:7c::2
# The caller sets `src` (the source tree) and `tmp` (its run's directory)
# before it calls these.

skip() {
    echo "SKIP: $*"
    exit 77
}
die() {
    echo "FAIL: $*"
    exit 1
}

# The build: a client made against the local stand-in service; the test CA
# and the service's port come from its CMakeCache.txt.
netns_read_build() {
    build=$(cd "$1" 2>/dev/null && pwd) || die "no build directory $1"
    client_bin=$build/bin/thistlecove
    [ -x "$client_bin" ] || die "no client at $client_bin"
    [ "$(netns_cache_value THISTLECOVE_STANDIN)" = ON ] ||
        skip "$build is not built against the local stand-in service (THISTLECOVE_STANDIN)"
    ca_dir=$(netns_cache_value THISTLECOVE_TEST_CA_DIR)
    local base_url
    base_url=$(netns_cache_value THISTLECOVE_CONFIG_BASE_URL)
    [[ $base_url =~ ^https://localhost:([0-9]+)/get_server\.php\?$ ]] ||
        skip "the build asks $base_url, not the stand-in on localhost"
    # shellcheck disable=SC2034 # the stand-in's port, for netns.sh
    port=${BASH_REMATCH[1]}
    cmp -s "$ca_dir/ca.pem" "$build/bin/cacert.pem" ||
        die "$build/bin/cacert.pem is not the test CA in $ca_dir"
}
netns_cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}

ns_peer=tc-peer-$$
veth_peer=tcvp$$
veth_client=tcvc$$
peer_if=tcwg$$
peer_addr=172.31.250.1
peer_addr2=172.31.250.3
client_addr=172.31.250.2
peer_addr6=fd00:7c::1
client_addr6=fd00:7c::2
far_addr6=2001:db8:77::1

in_peer() { ip netns exec "$ns_peer" "$@"; }

# far_end_wire [CLIENT_NS]: the veth pair between the far end and the
# client's side, CLIENT_NS or (without it) this process's own namespace.
far_end_wire() {
    local client=(ip)
    [ -z "${1:-}" ] || client=(ip -n "$1")
    ip link add "$veth_peer" netns "$ns_peer" type veth peer name "$veth_client" ${1:+netns "$1"} &&
        ip -n "$ns_peer" addr add "$peer_addr/29" dev "$veth_peer" &&
        ip -n "$ns_peer" addr add "$peer_addr2/29" dev "$veth_peer" &&
        "${client[@]}" addr add "$client_addr/29" dev "$veth_client" &&
        ip -n "$ns_peer" link set lo up && "${client[@]}" link set lo up &&
        ip -n "$ns_peer" link set "$veth_peer" up && "${client[@]}" link set "$veth_client" up &&
        ip -n "$ns_peer" addr add "$peer_addr6/64" dev "$veth_peer" nodad &&
        "${client[@]}" addr add "$client_addr6/64" dev "$veth_client" nodad &&
        ip -n "$ns_peer" addr add "$far_addr6/128" dev lo &&
        "${client[@]}" -6 route add default via "$peer_addr6" dev "$veth_client"
}

# far_end_keys COUNT: fresh keys, the far end's and COUNT client key pairs
# (client_keys[i], client_pubs[i]), each with its own tunnel address
# client_ips[i] = 10.7.0.(i+2). The far end knows them all, so a ping
# answers only if the tunnel runs the key the service handed out.
far_end_keys() {
    local count=$1 i
    (umask 077 && wg genkey >"$tmp/peer.key" && wg pubkey <"$tmp/peer.key" >"$tmp/peer.pub") ||
        die "wg genkey failed"
    peer_pub=$(cat "$tmp/peer.pub")
    client_ips=()
    client_keys=()
    client_pubs=()
    for ((i = 0; i < count; i++)); do
        client_ips+=("10.7.0.$((i + 2))")
        client_keys+=("$(wg genkey)")
        client_pubs+=("$(wg pubkey <<<"${client_keys[$i]}")")
    done
}

# far_end_start LOG: wireguard-go as the far end, its log (verbose: it says
# what it drops) in LOG.
far_end_start() {
    local args=() i
    for i in "${!client_pubs[@]}"; do
        args+=(peer "${client_pubs[$i]}" allowed-ips "${client_ips[$i]}/32")
    done
    LOG_LEVEL=verbose ip netns exec "$ns_peer" wireguard-go "$peer_if" >"$1" 2>&1 &&
        in_peer wg set "$peer_if" private-key "$tmp/peer.key" listen-port 51820 "${args[@]}" &&
        ip -n "$ns_peer" addr add 10.7.0.1/24 dev "$peer_if" &&
        ip -n "$ns_peer" link set "$peer_if" up
}

# reply KEY_INDEX ENDPOINT_ADDRESS: the service's answer, as a JSON string.
netns_reply_json() {
    printf '{"success":true,"serverPublicKey":"%s","privateKey":"%s","clientIp":"%s","serverIp":"%s"}' \
        "$peer_pub" "${client_keys[$1]}" "${client_ips[$1]}" "$2" |
        python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))'
}

# server_silent on|off: the far end's namespace drops (or takes again) every
# packet to its WireGuard port, as a firewall in the way would.
server_silent() {
    if [ "$1" = on ]; then
        in_peer nft -f - <<EOF
table inet thistlecove_silent {
    chain input {
        type filter hook input priority 0; policy accept;
        udp dport 51820 drop
    }
}
EOF
    else
        in_peer nft delete table inet thistlecove_silent
    fi
}

# Whether 10.7.0.1 answers COUNT pings of SIZE bytes through the tunnel,
# INTERVAL seconds apart; ping's output goes to FILE. in_client is the
# caller's: how a command runs on the client's side.
ping_far_end() {
    local file=$1 count=${2:-3} size=${3:-56} interval=${4:-1}
    in_client ping -c "$count" -s "$size" -i "$interval" -W 2 10.7.0.1 >"$file" 2>&1 &&
        grep -q ' 0% packet loss' "$file"
}
