#!/usr/bin/env bash
# The Debian package on this machine, as a user installs it: built, checked with lintian,
# installed with dpkg (root only: it changes the machine's trust), run, and purged twice over,
# leaving nothing behind. Exit 77 (skipped) when not root.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "needs root: it installs the package"; exit 77; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
prefix=/opt/KestovaQvCAPIVelanto
bundle=/etc/ssl/certs/ca-certificates.crt
policy=/etc/firefox/policies/policies.json
fail() { echo "FAIL: $*"; exit 1; }
service=""
# The user's home, where the service keeps its session copies (no runtime folder here).
home=$(mktemp -d /tmp/velanto-package-home-XXXXXX)
chown nobody "$home"
cleanup() {
  [ -n "$service" ] && kill "$service" 2>/dev/null || true
  dpkg -P kestovaqvcapivelanto >/dev/null 2>&1 || true
  rm -rf "$home"
}
trap cleanup EXIT

deb=$(bash "$source_dir/scripts/package.sh" | tail -1)
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"
lintian --fail-on error --no-tag-display-limit "$deb" || fail "lintian reports errors"

roots_in_bundle() {
  python3 - "$bundle" "$source_dir"/Velanto/certs/RootCA-{ECC,RSA}.pem <<'PY'
import sys
bundle = open(sys.argv[1]).read().replace("\n", "")
print(sum(1 for root in sys.argv[2:]
          if "".join(l for l in open(root).read().splitlines() if not l.startswith("-----")) in bundle))
PY
}

for round in 1 2; do
  start=$EPOCHREALTIME
  dpkg -i "$deb" >/dev/null
  awk -v round="$round" -v s="$start" -v e="$EPOCHREALTIME" \
    'BEGIN { printf "round %s: installed in %.2f s\n", round, e - s }' </dev/null
  files=$(dpkg -L kestovaqvcapivelanto)

  # The programs run from /opt; the roots are trusted by the system and by Firefox's policy.
  "$prefix/KestovaQvCAPIVelantoWorker" -monitorstart || fail "the worker does not run"
  [ "$(roots_in_bundle)" = 2 ] || fail "the roots are not in the system bundle"
  openssl verify -CAfile "$bundle" "$source_dir"/Velanto/certs/Server-{ECC,RSA}.pem >/dev/null ||
    fail "openssl does not verify the server certificates"
  [ "$(grep -c "$prefix\|KestovaQvCAPIVelanto-RootCA" "$policy")" -ge 2 ] || fail "the policy names no root"
  [ "$(stat -c %a /var/lib/KestovaQvCAPIVelanto)" = 1777 ] || fail "the data folder is not 1777"
  test -f /etc/xdg/autostart/KestovaQvCAPIVelantoMonitor.desktop

  # A user's service from the installed files answers over HTTPS, trusted without --cacert.
  runuser -u nobody -- env HOME="$home" "$prefix/KestovaQvCAPIVelanto" &
  service=$!
  form=$(printf '%s' '{"FunctionName":"VelantoEcho","PathID":"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D","minServerVersion":"1.0.23.0510"}' |
    base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')
  answer=""
  for _ in $(seq 100); do
    # As that user: the service answers nobody else's connections.
    answer=$(runuser -u nobody -- curl -s -H 'Origin: https://a.test' --data "Parameter=$form" \
      https://localhost:56435/ || true)
    [ -n "$answer" ] && break
    sleep 0.1
  done
  echo "$answer" | grep -q '"result": "MA=="' || fail "no echo from the installed service: $answer"
  kill "$service"
  wait "$service" 2>/dev/null || true
  service=""

  # Purged, nothing of it is left: no file, no root in the bundle, no policy entry.
  dpkg -P kestovaqvcapivelanto >/dev/null
  left=""
  while IFS= read -r path; do
    [ -f "$path" ] || [ -L "$path" ] && left="$left $path"
  done <<<"$files"
  [ -z "$left" ] || fail "files left:$left"
  [ ! -e /var/lib/KestovaQvCAPIVelanto ] || fail "the data folder is left"
  [ ! -e "$prefix" ] || fail "$prefix is left"
  [ "$(roots_in_bundle)" = 0 ] || fail "a root is left in the system bundle"
  ! grep -qs "KestovaQvCAPIVelanto" "$policy" || fail "the policy still names a root"
done
echo "package: ok"
