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

# The roots older versions shipped and trusted machine-wide; none is trusted any more.
shipped_in_bundle() {
  python3 - "$bundle" "$source_dir"/tests/fixtures/shipped/RootCA-{ECC,RSA}.pem <<'PY'
import sys
bundle = open(sys.argv[1]).read().replace("\n", "")
print(sum(1 for root in sys.argv[2:]
          if "".join(l for l in open(root).read().splitlines() if not l.startswith("-----")) in bundle))
PY
}
roots="$home/.local/share/KestovaQvCAPIVelanto/roots.pem"
as_user() { runuser -u nobody -- env HOME="$home" "$@"; }

for round in 1 2; do
  start=$EPOCHREALTIME
  dpkg -i "$deb" >/dev/null
  awk -v round="$round" -v s="$start" -v e="$EPOCHREALTIME" \
    'BEGIN { printf "round %s: installed in %.2f s\n", round, e - s }' </dev/null
  files=$(dpkg -L kestovaqvcapivelanto)

  # The programs run from /opt. Nothing machine-wide trusts a root; Firefox's policy names the
  # files where each user's own roots are put.
  "$prefix/KestovaQvCAPIVelantoWorker" -monitorstart || fail "the worker does not run"
  [ "$(shipped_in_bundle)" = 0 ] || fail "a shipped root is in the system bundle"
  [ ! -e /usr/local/share/ca-certificates/KestovaQvCAPIVelanto ] || fail "roots in the system's authorities"
  python3 - "$policy" <<'PY' || fail "the policy does not name the users' roots: $(cat "$policy")"
import json, sys
install = json.load(open(sys.argv[1]))["policies"]["Certificates"]["Install"]
assert "KestovaQvCAPIVelanto-RootCA-ECC.crt" in install and "KestovaQvCAPIVelanto-RootCA-RSA.crt" in install
assert not any("/" in entry and "KestovaQvCAPIVelanto" in entry for entry in install), install
PY
  [ "$(stat -c %a /var/lib/KestovaQvCAPIVelanto)" = 1777 ] || fail "the data folder is not 1777"
  test -f /etc/xdg/autostart/KestovaQvCAPIVelantoMonitor.desktop

  # A user's service from the installed files answers over HTTPS, with a chain to that user's
  # own roots and to nobody else's; the user's import puts them in the user's NSS database.
  # setpriv runs the program itself, so its process id is the service's.
  setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$home" "$prefix/KestovaQvCAPIVelanto" &
  service=$!
  form=$(printf '%s' '{"FunctionName":"VelantoEcho","PathID":"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D","minServerVersion":"1.0.23.0510"}' |
    base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')
  answer=""
  for _ in $(seq 100); do
    # As that user: the service answers nobody else's connections.
    answer=$(as_user curl -s --cacert "$roots" -H 'Origin: https://a.test' --data "Parameter=$form" \
      https://localhost:56435/ || true)
    [ -n "$answer" ] && break
    sleep 0.1
  done
  echo "$answer" | grep -q '"result": "MA=="' || fail "no echo from the installed service: $answer"
  status=0
  as_user curl -s -o /dev/null --cacert "$source_dir/tests/fixtures/shipped/RootCA-RSA.pem" \
    https://localhost:56435/ || status=$?
  [ "$status" = 60 ] || fail "the shipped root did not refuse the user's service (curl $status)"
  root_home=$(mktemp -d /tmp/velanto-package-root-XXXXXX)
  HOME="$root_home" "$prefix/KestovaQvCAPIVelantoWorker" -importRootCACert
  install -m 644 "$root_home/.local/share/KestovaQvCAPIVelanto/roots.pem" "$home/roots-of-root.pem"
  rm -rf "$root_home"
  cmp -s "$roots" "$home/roots-of-root.pem" && fail "two users share roots"
  status=0
  as_user curl -s -o /dev/null --cacert "$home/roots-of-root.pem" https://localhost:56435/ || status=$?
  [ "$status" = 60 ] || fail "another user's roots did not refuse the user's service (curl $status)"
  as_user "$prefix/KestovaQvCAPIVelantoWorker" -importRootCACert
  [ "$(as_user certutil -L -d "sql:$home/.pki/nssdb" | grep -c '^KestovaQvCAPIVelanto-RootCA-')" = 2 ] ||
    fail "the user's NSS database does not hold the user's roots"
  [ -s "$home/.mozilla/certificates/KestovaQvCAPIVelanto-RootCA-RSA.crt" ] || fail "no file for Firefox's policy"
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
  ! grep -qs "KestovaQvCAPIVelanto" "$policy" || fail "the policy still names a root"
done
echo "package: ok"
