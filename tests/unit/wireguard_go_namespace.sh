#!/usr/bin/env bash
# wireguard_go_namespace.sh NAME, run as root under `unshare -mn`: in this
# network and mount namespace only, starts wireguard-go for interface NAME
# with one peer whose endpoint (127.0.0.1:9) nobody answers, sends it a
# packet so that it starts sending handshake initiations, prints "ready" and
# stays until its standard input closes. /run/wireguard is a tmpfs of its own,
# so nothing lands on the machine's /run.
set -uo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
name=$1

if [ -d /run/wireguard ]; then
  mount -t tmpfs -o mode=0755 tmpfs /run/wireguard || exit 1
else
  mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
fi
ip link set lo up || exit 1

WG_PROCESS_FOREGROUND=1 wireguard-go -f "$name" >&2 &
go=$!
trap 'kill "$go" 2>/dev/null; wait "$go"' EXIT
for _ in $(seq 100); do
  [ -S "/run/wireguard/$name.sock" ] && break
  kill -0 "$go" 2>/dev/null || exit 1
  sleep 0.05
done
[ -S "/run/wireguard/$name.sock" ] || exit 1

key=/run/wireguard/test.key
(umask 077 && wg genkey > "$key") || exit 1
peer=$(wg genkey | wg pubkey) || exit 1
wg set "$name" private-key "$key" peer "$peer" endpoint 127.0.0.1:9 \
  allowed-ips 10.201.0.0/24 || exit 1
ip address add 10.201.0.2/24 dev "$name" && ip link set "$name" up || exit 1
# Any packet for the peer makes wireguard-go start a handshake.
echo x > /dev/udp/10.201.0.1/9 || exit 1

echo ready
cat > /dev/null
