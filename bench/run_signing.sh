#!/usr/bin/env bash
# Signatures per second through the installed service, as shipped (logging off):
#   bash bench/run_signing.sh [build folder] [seconds]
# QvCAPI_PFXSign2 on an open session, with an RSA-2048 and a P-256 key in PKCS#12 files made
# here (openssl's defaults: AES-256 and PBKDF2 with 2,048 iterations, which every call opens),
# posted on kept-alive TLS connections by wrk (-t1 -c4). Beside it, in the same run, the keys'
# raw signing rate on this machine (openssl speed -seconds 3 rsa2048 ecdsap256): the most
# signing can do on one core, which is what the service's one dispatcher has.
set -euo pipefail
seconds=${2:-5}
bench=$(cd "$(dirname "$0")" && pwd)
bash "$bench/../scripts/deps.sh" --bench
set -- "${1:-build}"
source "$bench/../tests/installed_service.sh"
rm -f "$dest/etc/KestovaQvCAPIVelanto.ini"
"$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelanto" &
pid=$!

field() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g'; }
call() {
  curl -s --cacert "$ca" -H 'Origin: https://bench.test' \
    --data "Parameter=$(field "$1")" https://localhost:56435/
}
session='"SessionId":"SIGNBNCH_SID"'
for _ in $(seq 100); do
  call "{$session,\"FunctionName\":\"VelantoEcho\",\"PathID\":\"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D\",\"minServerVersion\":\"1.0.23.0510\"}" \
    2>/dev/null | grep -q '"result": "MA=="' && break
  sleep 0.1
done

pki="$dest/pki"
mkdir -p "$pki"
(
  cd "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -days 1 -subj /CN=Bench-RSA
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.pem \
    -days 1 -subj /CN=Bench-EC
  for kind in rsa ec; do
    openssl pkcs12 -export -inkey $kind.key -in $kind.pem -passout pass:secret -out $kind.p12
  done
) >/dev/null 2>&1

rate() { awk '/Requests\/sec/ {print $2}' <<<"$1"; }
for kind in rsa ec; do
  json="{$session,\"FunctionName\":\"QvCAPI_PFXSign2\",\"sB64PFX\":\"$(base64 -w0 "$pki/$kind.p12")\",\"strPasswd\":\"secret\",\"bData\":\"benchmark text\",\"iFlags\":\"1\",\"iKeyUsage\":\"0\"}"
  answer=$(call "$json")
  [ ${#answer} -gt 200 ] || { echo "$kind: no signature: $answer"; exit 1; }
  result=$(VELANTO_CALL_FIELD=$(field "$json") wrk -t1 -c4 -d"${seconds}s" -s "$bench/call.lua" \
    https://localhost:56435/)
  label=$([ "$kind" = rsa ] && echo "RSA-2048" || echo "P-256")
  printf 'QvCAPI_PFXSign2 %-8s through the service %8.1f signatures/s\n' "$label" "$(rate "$result")"
done
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""
echo "raw signing on this machine (openssl speed -seconds 3 rsa2048 ecdsap256):"
openssl speed -seconds 3 rsa2048 ecdsap256 2>/dev/null |
  awk '/^rsa 2048 bits/ {printf "  RSA-2048 %10.1f signatures/s\n", $6}
       /256 bits ecdsa \(nistp256\)/ {printf "  P-256    %10.1f signatures/s\n", $7}'
