# shellcheck shell=bash
# Sourced by bench/soak.sh: a real WireGuard tunnel's surroundings on this
# machine, all in network namespaces of this run's own (the far end's:
# shared.sh):
#   tc-client-PID  172.31.250.2  the client under Xvfb, the service stand-in
#                                on its loopback, a private system bus with
#                                the tunnel service (root) that runs wg-quick
#                                (via bin/systemctl), and openresolv's
#                                resolvconf for its DNS line
# Nothing is routed out of them: every packet stays in the two namespaces.
# (The real-tunnel test runs the same far end inside a container with the
# real systemd, bus and polkit instead: run_test.sh.)
#
# The caller sets `here` (this directory) and `src` (the source tree), then
# calls, in order: netns_read_build BUILD_DIR, netns_require, netns_setup
# KEY_COUNT ARTIFACTS_DIR, netns_start_standin SCENARIO_JSON, netns_start_xvfb,
# and netns_start_bus UID for a window that asks the tunnel service.
# netns_teardown undoes it all (the caller's EXIT trap runs it).

# shellcheck source=tests/wireguard/shared.sh
. "$here/shared.sh"

# What this machine must offer.
netns_require() {
    [ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
    local tool
    for tool in ip wg wg-quick wireguard-go ping Xvfb xdotool import convert python3 openssl tesseract; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
    done
    # wg-quick marks the tunnel's own packets with nft (or iptables-restore)
    # when it routes everything through the tunnel.
    # The test's own firewall rule (a server that does not answer) is nft's.
    command -v nft >/dev/null || skip "nft is not installed (scripts/setup.sh installs nftables)"
    [ -c /dev/net/tun ] || skip "no TUN device (/dev/net/tun)"
    # wg-quick gives the DNS line to resolvconf; scripts/setup.sh unpacks
    # Debian's openresolv into its cache (never into the system).
    openresolv_dir=${THISTLECOVE_CACHE:-$HOME/.cache/thistlecove}/openresolv
    [ -x "$openresolv_dir/sbin/resolvconf" ] ||
        skip "no openresolv in $openresolv_dir (scripts/setup.sh fetches it)"
}

ns_client=tc-client-$$
netns_etc=/etc/netns/$ns_client
# The process whose namespaces (network and mount) every command of the
# client's side joins: see netns_start_holder.
holder_pid=
made_ns=()
client_pid=
xvfb_pid=
tmp=
standin_state=
# The private system bus (netns_start_bus): its keeper's pid and address.
bus_pid=
bus_address=

netns_teardown() {
    [ -z "$client_pid" ] || kill "$client_pid" 2>/dev/null
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
    netns_stop_bus
    [ -z "$standin_state" ] ||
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
    rm -rf "$netns_etc"
    [ -z "$tmp" ] || rm -rf "$tmp"
}

# netns_setup KEY_COUNT ARTIFACTS_DIR: the namespaces, the far end knowing
# KEY_COUNT client keys (client_keys[i], client_pubs[i], address
# client_ips[i] = 10.7.0.(i+2)), the resolver and the unit environment.
netns_setup() {
    local count=$1
    art=$2
    tmp=$(mktemp -d /tmp/thistlecove-wg.XXXXXX)
    # The client writes its tunnel file into a directory of this run's own (a
    # test build takes it from THISTLECOVE_TEST_CONFIG_DIR): other tests may
    # use the build's meanwhile.
    config_dir=$tmp/etc/wireguard/
    # shellcheck disable=SC2034 # used by the caller
    config_file=${config_dir}Thistlecove.conf
    units=$tmp/units
    standin_state=$tmp/standin
    rm -rf "$art"
    mkdir -p "$art" "$units" "$standin_state" "$tmp/home" "$tmp/etc"
    # The client's one-window lock and socket, apart from any other client.
    mkdir -m 700 "$tmp/runtime"

    ip netns add "$ns_peer" 2>"$tmp/err" || skip "cannot make a network namespace: $(cat "$tmp/err")"
    made_ns+=("$ns_peer")
    ip netns add "$ns_client" || die "cannot make namespace $ns_client"
    made_ns+=("$ns_client")
    ip -n "$ns_peer" tuntap add dev tcprobe mode tun 2>"$tmp/err" ||
        skip "cannot make a TUN device: $(cat "$tmp/err")"
    ip -n "$ns_peer" link del tcprobe

    far_end_wire "$ns_client" || die "cannot wire the namespaces together"
    far_end_keys "$count"
    far_end_start "$art/peer-wireguard-go.log" ||
        die "cannot start the far end's WireGuard interface (see $art/peer-wireguard-go.log)"

    # What the client's wg-quick@ commands find, in the client's namespace:
    # the systemctl stand-in first, then openresolv's resolvconf.
    netns_install_openresolv
    # Before anything joins the namespace: "ip netns exec" mounts this file
    # over /etc/resolv.conf when it makes a mount namespace.
    mkdir -p "$netns_etc"
    echo "# $ns_client: no name server yet" >"$netns_etc/resolv.conf"
    netns_start_holder || die "cannot give the client's namespace its own /var/run/wireguard"
    unit_path=$here/bin:$tmp/openresolv/sbin:$PATH
    unit_env=(
        "PATH=$unit_path"
        "THISTLECOVE_WG_CONFIG_DIR=$config_dir"
        "THISTLECOVE_TEST_CONFIG_DIR=$config_dir"
        "THISTLECOVE_WG_STATE_DIR=$units"
    )
    netns_setup_resolver || die "cannot set up the client namespace's resolver with resolvconf"
}

# openresolv as a package built for other directories would be: its
# configuration, helpers and state in this run's own, so nothing of the
# system's (/etc/resolvconf.conf, /run/resolvconf, /etc/resolv.conf) is read
# or written. Its notifications of mDNS daemons are left out: a test does not
# signal this machine's daemons.
netns_install_openresolv() {
    local to=$tmp/openresolv
    mkdir -p "$to/sbin" "$to/lib" "$to/etc" "$to/run"
    cp "$openresolv_dir/sbin/resolvconf" "$to/sbin/"
    cp -r "$openresolv_dir/lib/resolvconf" "$to/lib/"
    rm -rf "$to/lib/resolvconf/libc.d"
    sed -i -e "s|^SYSCONFDIR=.*|SYSCONFDIR=$to/etc|" \
        -e "s|^LIBEXECDIR=.*|LIBEXECDIR=$to/lib/resolvconf|" \
        -e "s|^VARDIR=.*|VARDIR=$to/run|" \
        -e "s|\"/etc\"/resolvconf.conf|\"$to/etc\"/resolvconf.conf|g" \
        -e "s|\"/etc/resolvconf.conf\"|\"$to/etc/resolvconf.conf\"|g" \
        -e "s|/sbin/resolvconf|$to/sbin/resolvconf|g" \
        "$to/sbin/resolvconf" "$to/lib/resolvconf/"*
    # Nothing may still name the system's own files and directories.
    ! cat "$to/sbin/resolvconf" "$to/lib/resolvconf/"* | sed "s|$to|@RUN@|g" |
        grep -nE '(^|[^@])/(etc/resolvconf|run/resolvconf|sbin/resolvconf|lib/resolvconf)|"/etc"|^[A-Z]*DIR=/' ||
        die "openresolv in $openresolv_dir names files outside the run's directory (above)"
    # "ip netns exec" mounts the namespace's file over /etc/resolv.conf; the
    # real path is named so that no process outside it could write the
    # system's.
    cat >"$to/etc/resolvconf.conf" <<EOF
# openresolv for the client's namespace $ns_client
resolv_conf=$netns_etc/resolv.conf
EOF
}

# The namespace's resolver as a desktop has it: its network's name server,
# handed to resolvconf as a DHCP client's hook does.
netns_setup_resolver() {
    echo "nameserver $peer_addr" | in_client resolvconf -a "$veth_client" &&
        # openresolv keeps the file it first replaced as resolv.conf.bak, for
        # when no interface has a line left; "ip netns exec" would try to
        # mount that over /etc/resolv.conf.bak. The network's line stays.
        rm -f "$netns_etc/resolv.conf.bak" &&
        resolv_original=$(cat "$netns_etc/resolv.conf") &&
        grep -qx "nameserver $peer_addr" <<<"$resolv_original"
}

# WireGuard's userspace tunnels answer wg on a socket in /var/run/wireguard,
# named after the interface: one directory for the whole machine, whatever
# the network namespace, so two runs at once would both want
# Thistlecove.sock. The client's side gets a directory of its own: a process
# in its network namespace, in a mount namespace of its own (ip netns exec
# makes one, which passes no mount back to the system's) with a tmpfs there,
# whose namespaces the client, wg-quick, wg and the checks all join.
netns_start_holder() {
    mkdir -p /var/run/wireguard
    ip netns exec "$ns_client" sh -c \
        'mount -t tmpfs -o mode=0755 thistlecove-wg /var/run/wireguard && exec sleep infinity' &
    holder_pid=$!
    local _
    for _ in $(seq 100); do
        kill -0 "$holder_pid" 2>/dev/null || return 1
        awk '$5 == "/run/wireguard" {found = 1} END {exit !found}' "/proc/$holder_pid/mountinfo" 2>/dev/null &&
            return 0
        sleep 0.05
    done
    return 1
}
in_client() { nsenter --target "$holder_pid" --net --mount env "${unit_env[@]}" "$@"; }

# The service stand-in listens on the client namespace's own loopback, where
# the client's "localhost" is. netns_start_standin SCENARIO_JSON
netns_start_standin() {
    printf '%s\n' "$1" >"$standin_state/scenario.json"
    ip netns exec "$ns_client" python3 "$src/tests/standins/standin_ctl.py" start --certs "$ca_dir" \
        "$standin_state" "$port" >"$tmp/standin.out" 2>&1 ||
        die "the service stand-in did not start: $(cat "$tmp/standin.out")"
}
# netns_start_bus UID: a system bus of this run's own, started in the
# client's namespaces so that the tunnel service it activates as root runs
# systemctl, wg-quick and wg there, with the unit's environment; polkit lets
# UID (as a local active session) change the tunnel. Sets bus_address.
netns_start_bus() {
    local uid=$1 _
    bus_address_file=$tmp/bus-address
    # The service checks for wg-quick and resolvconf where the unit would
    # find them.
    nsenter --target "$holder_pid" --net --mount python3 "$here/private_bus.py" \
        "$tmp" "$build/bin" "$bus_address_file" "$uid" "${unit_env[@]}" \
        "THISTLECOVE_TEST_SYSTEM_PATH=$unit_path" ASAN_OPTIONS=detect_leaks=0 \
        >"$art/private-bus.log" 2>&1 &
    bus_pid=$!
    for _ in $(seq 300); do
        [ -s "$bus_address_file" ] && break
        kill -0 "$bus_pid" 2>/dev/null || break
        sleep 0.05
    done
    bus_address=$(cat "$bus_address_file" 2>/dev/null)
    [ -n "$bus_address" ] || die "the private system bus did not start (see $art/private-bus.log)"
}
# Ends the bus and all it started, keeping its logs with the artifacts.
netns_stop_bus() {
    [ -n "$bus_pid" ] || return 0
    kill "$bus_pid" 2>/dev/null
    wait "$bus_pid" 2>/dev/null
    bus_pid=
    cp "$tmp"/system-bus/*.log "$tmp"/system-bus/*.jsonl "$art/" 2>/dev/null
}
# A call to the bus itself, as root: GetConnectionUnixProcessID NAME...
bus_call() {
    local method=$1
    shift
    DBUS_SYSTEM_BUS_ADDRESS=$bus_address gdbus call --system --dest org.freedesktop.DBus \
        --object-path /org/freedesktop/DBus --method "org.freedesktop.DBus.$method" "$@"
}
# The pid of the process that owns bus NAME, or nothing.
bus_name_pid() {
    bus_call GetConnectionUnixProcessID "'$1'" 2>/dev/null | tr -dc '0-9 ' | awk '{print $NF}'
}

# X in the client's namespace: its abstract socket is per namespace, the
# file-system one under /tmp/.X11-unix serves the tools run from here.
netns_start_xvfb() {
    ip netns exec "$ns_client" Xvfb -displayfd 3 -screen 0 640x1024x24 -nolisten tcp \
        3>"$tmp/display" >"$art/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$tmp/display" ] && break
        sleep 0.1
    done
    display=:$(tr -d '\n' <"$tmp/display")
    [ "$display" != : ] || die "Xvfb did not start (see $art/xvfb.log)"
    # Until it answers a client.
    for _ in $(seq 100); do
        in_x xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    die "Xvfb on $display does not answer (see $art/xvfb.log)"
}
# The X tools join the client's namespace: there the display's socket is the
# Xvfb above, whatever another server of the same number may be outside it.
in_x() { ip netns exec "$ns_client" env DISPLAY="$display" "$@"; }
