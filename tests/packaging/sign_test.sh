#!/usr/bin/env bash
# Signing round trip with a throw-away code-signing certificate made here:
# packaging/sign.sh signs copies of the release exe and the MSI so that
# osslsigncode verifies them against that certificate; without the
# certificate in the environment nothing is signed; a wrong password or a
# changed byte after signing fails.
#   tests/packaging/sign_test.sh EXE MSI
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sign=$here/../../packaging/sign.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() { # check WHAT COMMAND...
  local what=$1; shift
  if "$@" >>"$work/log" 2>&1; then passed=$((passed + 1)); echo "ok    $what"
  else failed=$((failed + 1)); echo "FAIL  $what"; tail -n 5 "$work/log"; fi
}
fails() { ! "$@"; }
verify() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1"; }

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Thistlecove test signing" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>>"$work/log"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" \
  -passout pass:carrot-pass -out "$work/test.pfx" 2>>"$work/log"

for artefact in "$1" "$2"; do
  name=$(basename "$artefact")
  copy=$work/$name
  cp "$artefact" "$copy"
  out=$(env -u THISTLECOVE_SIGN_PFX -u THISTLECOVE_SIGN_PASSWORD bash "$sign" "$copy")
  check "$name: unsigned without a certificate, and says so" grep -q "not signed" <<<"$out"
  check "$name: left unchanged" cmp "$artefact" "$copy"
  check "$name: carries no signature" fails verify "$copy"
  check "$name: wrong password fails" fails env THISTLECOVE_SIGN_PFX="$work/test.pfx" \
    THISTLECOVE_SIGN_PASSWORD=wrong bash "$sign" "$copy"
  check "$name: still unchanged after the failure" cmp "$artefact" "$copy"
  check "$name: signs" env THISTLECOVE_SIGN_PFX="$work/test.pfx" \
    THISTLECOVE_SIGN_PASSWORD=carrot-pass bash "$sign" "$copy"
  check "$name: signature verifies against the certificate" verify "$copy"
  check "$name: signed by the test certificate" \
    bash -c "osslsigncode extract-signature -in '$copy' -out '$work/sig.der' -pem &&
             grep -q . '$work/sig.der' && openssl pkcs7 -in '$work/sig.der' -print_certs |
             grep -q 'CN = Thistlecove test signing'"
  # One byte changed in the middle of the signed file breaks the signature.
  python3 - "$copy" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[len(data) // 3] ^= 0xFF
open(path, "wb").write(data)
PY
  check "$name: a changed byte fails verification" fails verify "$copy"
  rm -f "$work/sig.der"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
