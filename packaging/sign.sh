#!/usr/bin/env bash
# Signs an exe or MSI in place with osslsigncode when a code-signing
# certificate is given through the environment:
#   THISTLECOVE_SIGN_PFX       path of the PKCS#12 (.pfx) file
#   THISTLECOVE_SIGN_PASSWORD  its password
# Without them it leaves the file unsigned and says so (unless --quiet, for
# the second artefact of the same build). No timestamp: that needs a network.
#   packaging/sign.sh [--quiet] FILE
set -euo pipefail
quiet=
if [ "${1:-}" = --quiet ]; then quiet=1; shift; fi
file=$1
if [ -z "${THISTLECOVE_SIGN_PFX:-}" ] || [ -z "${THISTLECOVE_SIGN_PASSWORD+set}" ]; then
  [ -n "$quiet" ] || echo "sign: THISTLECOVE_SIGN_PFX and THISTLECOVE_SIGN_PASSWORD not set; release artefacts are not signed"
  exit 0
fi
[ -f "$THISTLECOVE_SIGN_PFX" ] || { echo "sign: $THISTLECOVE_SIGN_PFX: no such file" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The password goes through a private file, not the command line others can read.
(umask 077 && printf '%s' "$THISTLECOVE_SIGN_PASSWORD" >"$work/pass")
osslsigncode sign -pkcs12 "$THISTLECOVE_SIGN_PFX" -readpass "$work/pass" -h sha256 \
  -n "Thistlecove VPN Client" -in "$file" -out "$work/signed" >"$work/log" 2>&1 \
  || { cat "$work/log" >&2; echo "sign: could not sign $file" >&2; exit 1; }
cat "$work/signed" >"$file"
echo "sign: signed $(basename "$file")"
