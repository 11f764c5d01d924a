#!/usr/bin/env bash
# Signatures made by the installed service, called over HTTPS through the real adapter and the
# reference component, checked by openssl: CMS attached and detached with openssl cms, a raw
# signature with openssl pkeyutl, and a changed content refused by the component itself.
set -euo pipefail
source "$(dirname "$0")/installed_service.sh"
fail() { echo "FAIL: $*"; exit 1; }

make_signer "E2E Signer" rsa

start_service
call() { # json; prints the decoded "result"
  local form answer
  form=$(printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')
  answer=$(curl -s --max-time 20 --cacert "$ca" -H 'Origin: https://a.test' --data "Parameter=$form" \
    https://localhost:56435/)
  python3 -c 'import base64, json, sys; print(base64.b64decode(json.loads(sys.argv[1]).get("result", "")).decode(), end="")' "$answer"
}
session='"SessionId":"SIGNING1_SID"'
[ "$(call "{$session,\"FunctionName\":\"VelantoEcho\",\"PathID\":\"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D\",\"minServerVersion\":\"1.0.23.0510\"}")" = 0 ] ||
  fail "no session"
pfx=$(base64 -w0 "$pki/user.p12")
data='Transfer 100 to account 42'

for flags in 0 1; do
  signature=$(call "{$session,\"FunctionName\":\"QvCAPI_PFXSign2\",\"sB64PFX\":\"$pfx\",\"strPasswd\":\"secret\",\"bData\":\"$data\",\"iFlags\":\"$flags\",\"iKeyUsage\":\"0\"}")
  [ -n "$signature" ] || fail "empty signature (flags $flags)"
  printf '%s' "$signature" | base64 -d > "$pki/sig$flags.der"
  printf '%s' "$data" > "$pki/data"
  content=()
  [ "$flags" = 1 ] && content=(-content "$pki/data")
  openssl cms -verify -binary -inform DER -in "$pki/sig$flags.der" "${content[@]}" -CAfile "$pki/ca.pem" \
    -purpose any -out "$pki/out$flags" 2>/dev/null || fail "openssl rejects the signature (flags $flags)"
  cmp -s "$pki/out$flags" "$pki/data" || fail "signed content differs (flags $flags)"
  [ "$(call "{$session,\"FunctionName\":\"QvCAPIVerify\",\"strSignature\":\"$signature\",\"bData\":\"$data\",\"strSubject\":\"\",\"flags\":\"0\",\"iKeyUsage\":\"0\",\"nTime\":\"0\"}")" = 0 ] ||
    fail "the component rejects its own signature (flags $flags)"
  [ "$(call "{$session,\"FunctionName\":\"QvCAPIVerify\",\"strSignature\":\"$signature\",\"bData\":\"$data!\",\"strSubject\":\"\",\"flags\":\"0\",\"iKeyUsage\":\"0\",\"nTime\":\"0\"}")" = 5010 ] ||
    fail "a changed content is not refused (flags $flags)"
done

# A raw signature from the key file the page left in the component's temporary folder.
temp=$(call "{$session,\"FunctionName\":\"QvGetTempPath\"}")
[ "$(call "{$session,\"FunctionName\":\"QvCAPI_WriteFile\",\"strB64Data\":\"$pfx\",\"strFilePath\":\"${temp}user.p12\",\"iFlags\":\"0\"}")" = 0 ] ||
  fail "key file not written"
[ "$(call "{$session,\"FunctionName\":\"QvCAPI_PFXPureSign\",\"sPFXfilepath\":\"${temp}user.p12\",\"strPasswd\":\"secret\",\"bData\":\"$data\",\"iFlags\":\"0\",\"iHashalg\":\"0\",\"iKeyUsage\":\"0\"}")" = 0 ] ||
  fail "raw signing failed"
call "{$session,\"FunctionName\":\"QvCAPIGetRtnSignature\"}" | base64 -d > "$pki/raw.sig"
openssl pkeyutl -verify -pubin -inkey "$pki/user.pub" -rawin -digest sha256 -in "$pki/data" \
  -sigfile "$pki/raw.sig" >/dev/null || fail "openssl rejects the raw signature"
echo "signing through the service: ok"
