#!/usr/bin/env bash
# make_test_ca.sh OUTDIR
#
# Makes a throw-away certificate authority and the server certificates the
# local service stand-in presents. Keys are made at run time and never
# committed. Re-running is cheap: if OUTDIR already holds a complete set that
# verifies and stays valid for two more days, nothing is touched.
#
# OUTDIR afterwards:
#   ca.pem, ca.key                  test CA (ca.pem is what the client trusts)
#   server.pem, server.key          localhost, 127.0.0.1, ::1      (from ca)
#   wronghost.pem, wronghost.key    wrong.invalid only             (from ca)
#   expired.pem, expired.key        localhost, validity in the past (from ca)
#   otherca.pem, otherca.key        a second CA the client does not trust
#   unknownca-server.pem, .key      localhost, signed by otherca
#
# Everything is RSA 2048 / SHA-256 with the extensions Windows' Schannel
# insists on (critical CA basicConstraints + keyCertSign on the CA,
# serverAuth EKU and SAN on the leaves), so the same ca.pem works for the
# Windows build under Wine.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Parallel test runs may share OUTDIR: one generator at a time.
exec 9>"$out/.lock"
flock -w 60 9 || { echo "make_test_ca: could not lock $out/.lock" >&2; exit 1; }

certs=(ca server wronghost expired otherca unknownca-server)

pubkey_of_cert() { openssl x509 -in "$1" -noout -pubkey 2>/dev/null; }
pubkey_of_key() { openssl pkey -in "$1" -pubout 2>/dev/null; }

current() {
  local c
  for c in "${certs[@]}"; do
    [ -s "$out/$c.pem" ] && [ -s "$out/$c.key" ] || return 1
    [ "$(pubkey_of_cert "$out/$c.pem")" = "$(pubkey_of_key "$out/$c.key")" ] || return 1
  done
  for c in ca server wronghost otherca unknownca-server; do
    openssl x509 -in "$out/$c.pem" -noout -checkend 172800 >/dev/null || return 1
  done
  openssl verify -CAfile "$out/ca.pem" "$out/server.pem" "$out/wronghost.pem" >/dev/null 2>&1 || return 1
  openssl verify -CAfile "$out/otherca.pem" "$out/unknownca-server.pem" >/dev/null 2>&1 || return 1
  # The "unknown CA" leaf must really be unknown to the test CA.
  ! openssl verify -CAfile "$out/ca.pem" "$out/unknownca-server.pem" >/dev/null 2>&1
}

if current; then
  exit 0
fi

work=$(mktemp -d "$out/.gen.XXXXXX")
trap 'rm -rf "$work"' EXIT

# UTCTime stamps relative to now; servers start yesterday so a slightly
# skewed clock (or Wine's) still accepts them.
stamp() { date -u -d "$1" +%y%m%d%H%M%SZ; }

cat >"$work/openssl.cnf" <<'EOF'
[ ca ]
default_ca = testca

[ testca ]
dir              = ${ENV::CA_DIR}
database         = $dir/index.txt
new_certs_dir    = $dir/issued
serial           = $dir/serial
default_md       = sha256
policy           = policy_any
unique_subject   = no
copy_extensions  = none
email_in_dn      = no
preserve         = yes

[ policy_any ]
organizationName = optional
commonName       = supplied

[ req ]
distinguished_name = req_dn
prompt             = no
[ req_dn ]
CN = placeholder

[ v3_ca ]
basicConstraints       = critical, CA:TRUE
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash

[ v3_server ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature, keyEncipherment
extendedKeyUsage       = serverAuth
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid, issuer
subjectAltName         = ${ENV::SAN}
EOF
# The config names these; openssl refuses to load it while they are unset.
export SAN=DNS:unused CA_DIR=$work

# new_ca NAME CN: self-signed CA in $work/NAME.{pem,key}
new_ca() {
  local name=$1 cn=$2
  local dir="$work/$name.db"
  mkdir -p "$dir/issued"
  : >"$dir/index.txt"
  openssl rand -hex 16 >"$dir/serial"
  openssl req -new -config "$work/openssl.cnf" -newkey rsa:2048 -nodes \
    -keyout "$work/$name.key" -subj "/O=Thistlecove tests/CN=$cn" \
    -out "$work/$name.csr" 2>"$work/$name.err" ||
    { cat "$work/$name.err" >&2; exit 1; }
  CA_DIR=$dir openssl ca -batch -notext -config "$work/openssl.cnf" -selfsign \
    -keyfile "$work/$name.key" -extensions v3_ca \
    -startdate "$(stamp '60 days ago')" -enddate "$(stamp '+30 days')" \
    -in "$work/$name.csr" -out "$work/$name.pem" 2>"$work/$name.err" ||
    { cat "$work/$name.err" >&2; exit 1; }
}

# issue CA NAME CN SAN START END: leaf in $work/NAME.{pem,key} signed by CA
issue() {
  local ca=$1 name=$2 cn=$3 san=$4 start=$5 end=$6
  openssl rand -hex 16 >"$work/$ca.db/serial"
  openssl req -new -config "$work/openssl.cnf" -newkey rsa:2048 -nodes \
    -keyout "$work/$name.key" -subj "/O=Thistlecove tests/CN=$cn" \
    -out "$work/$name.csr" 2>"$work/$name.err" ||
    { cat "$work/$name.err" >&2; exit 1; }
  CA_DIR="$work/$ca.db" SAN=$san openssl ca -batch -notext -config "$work/openssl.cnf" \
    -cert "$work/$ca.pem" -keyfile "$work/$ca.key" -extensions v3_server \
    -startdate "$(stamp "$start")" -enddate "$(stamp "$end")" \
    -in "$work/$name.csr" -out "$work/$name.pem" 2>"$work/$name.err" ||
    { cat "$work/$name.err" >&2; exit 1; }
}

# A random tag keeps successive CAs apart by name, not only by key.
tag=$(openssl rand -hex 4)
new_ca ca "Thistlecove Test CA $tag"
new_ca otherca "Thistlecove Untrusted CA $tag"
localhost_san='DNS:localhost, IP:127.0.0.1, IP:::1'
issue ca server localhost "$localhost_san" '1 day ago' '+29 days'
issue ca wronghost wrong.invalid 'DNS:wrong.invalid' '1 day ago' '+29 days'
issue ca expired localhost "$localhost_san" '50 days ago' '20 days ago'
issue otherca unknownca-server localhost "$localhost_san" '1 day ago' '+29 days'

for c in "${certs[@]}"; do
  chmod 600 "$work/$c.key"
  mv -f "$work/$c.key" "$out/$c.key"
  mv -f "$work/$c.pem" "$out/$c.pem"
done

if ! current; then
  echo "make_test_ca: generated set in $out does not verify" >&2
  exit 1
fi
echo "make_test_ca: new test CA in $out"
