#!/usr/bin/env bash
# The worker's root import and removal against a sandboxed machine and home: the user's own
# roots go to the user's NSS databases and Firefox's certificate folder, Firefox's policy names
# their files, nothing machine-wide trusts a root, an older version's shipped roots leave every
# place, a renewed identity's roots replace the old ones, and the places it must leave alone.
set -euo pipefail
source "$(dirname "$0")/installed_service.sh"
worker="$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelantoWorker"
bundle="$dest/etc/ssl/certs/ca-certificates.crt"
policy="$dest/etc/firefox/policies/policies.json"
older="$dest/usr/local/share/ca-certificates/KestovaQvCAPIVelanto"
shipped="$source_dir/tests/fixtures/shipped"
nssdb="$HOME/.pki/nssdb"
profile="$HOME/.mozilla/firefox/abcd1234.default-esr"
certificates="$HOME/.mozilla/certificates"
fail() { echo "FAIL: $*"; exit 1; }

# What an older version left: its shipped roots in the system bundle, in Firefox's policy by
# path, and in the user's NSS database; beside them an administrator's own policy.
mkdir -p "$older" "$(dirname "$bundle")" "$(dirname "$policy")" "$nssdb" "$profile"
for kind in ECC RSA; do
  cp "$shipped/RootCA-$kind.pem" "$older/KestovaQvCAPIVelanto-RootCA-$kind.crt"
  cat "$shipped/RootCA-$kind.pem" >> "$bundle"
done
cat > "$policy" <<JSON
{"policies": {"DisableTelemetry": true, "Certificates": {"Install": ["/etc/other.crt",
  "$older/KestovaQvCAPIVelanto-RootCA-ECC.crt", "$older/KestovaQvCAPIVelanto-RootCA-RSA.crt"]}}}
JSON
certutil -N -d "sql:$nssdb" --empty-password
certutil -N -d "sql:$profile" --empty-password
for kind in ECC RSA; do
  certutil -A -d "sql:$nssdb" -n "KestovaQvCAPIVelanto-RootCA-$kind" -t C,, -a -i "$shipped/RootCA-$kind.pem"
done

ours() { certutil -L -d "sql:$1" | grep '^KestovaQvCAPIVelanto-RootCA-' | sed 's/ *$//; s/ *[^ ]*$//' | sort; }
# The user's roots (from roots.pem), each once in every NSS database and in Firefox's folder.
check_trusted() {
  [ -s "$ca" ] || fail "no roots of the user's"
  python3 - "$ca" "$certificates" <<'PY' || fail "Firefox's certificate folder"
import os, re, sys
roots = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", open(sys.argv[1]).read(), re.S)
assert len(roots) == 2, roots
names = sorted(n for n in os.listdir(sys.argv[2]) if n.startswith("KestovaQvCAPIVelanto-RootCA-"))
assert names == ["KestovaQvCAPIVelanto-RootCA-ECC.crt", "KestovaQvCAPIVelanto-RootCA-RSA.crt"], names
for root, name in zip(roots, names):
    assert open(os.path.join(sys.argv[2], name)).read() == root, name
PY
  for db in "$nssdb" "$profile"; do
    mapfile -t nicks < <(ours "$db")
    [ "${#nicks[@]}" = 2 ] || fail "NSS $db: ${nicks[*]}"
    for nick in "${nicks[@]}"; do
      certutil -L -d "sql:$db" -n "$nick" -a | tr -d "\r" | grep -v "^$" > "$dest/in-db.pem"
      grep -qF "$(sed -n 2p "$dest/in-db.pem")" "$ca" || fail "NSS $db holds a root not the user's: $nick"
    done
  done
}

"$worker" -importRootCACert
"$worker" -importRootCACert
check_trusted
[ "$(stat -c %a "$HOME/.local/share/KestovaQvCAPIVelanto")" = 700 ] || fail "the identity folder is open"

# Nothing machine-wide trusts a root: the older version's files and bundle entries are gone.
[ ! -e "$older" ] || fail "the older roots' folder is left"
for kind in ECC RSA; do
  body=$(grep -v -- ----- "$shipped/RootCA-$kind.pem" | tr -d '\n')
  ! tr -d '\n' < "$bundle" | grep -qF "$body" || fail "the shipped $kind root is still in the bundle"
done
! grep -qF "$(sed -n 2p "$ca")" "$bundle" || fail "a user's root is in the system bundle"
# The policy names the two files by bare name, beside the administrator's entry.
python3 - "$policy" <<'PY'
import json, sys
policies = json.load(open(sys.argv[1]))["policies"]
assert policies["DisableTelemetry"] is True, policies
install = policies["Certificates"]["Install"]
assert install == ["/etc/other.crt", "KestovaQvCAPIVelanto-RootCA-ECC.crt",
                   "KestovaQvCAPIVelanto-RootCA-RSA.crt"], install
PY

# An identity about to end is renewed by the next import, whose roots replace the old ones.
before=$(cat "$ca")
"$build/bin/velanto_test_helper" make-identity 10
"$worker" -importRootCACert
[ "$(cat "$ca")" != "$before" ] || fail "the identity was not renewed"
check_trusted

# The user's removal takes the user's roots out of the user's places; root's (an
# uninstaller's) takes the policy entries; the administrator's policies stay.
"$worker" -removeRootCACert
[ -z "$(ours "$nssdb")$(ours "$profile")" ] || fail "roots left in NSS"
[ -z "$(ls "$certificates")" ] || fail "files left in $certificates: $(ls "$certificates")"
python3 - "$policy" <<'PY'
import json, sys
policies = json.load(open(sys.argv[1]))["policies"]
assert policies == {"DisableTelemetry": True, "Certificates": {"Install": ["/etc/other.crt"]}}, policies
PY
# A policy the import made alone goes with the removal.
rm "$policy"
"$worker" -importRootCACert
[ -s "$policy" ] || fail "no policy was made"
"$worker" -removeRootCACert
[ ! -e "$policy" ] || fail "the policy the import made is left: $(cat "$policy")"

# A policy file that is not JSON is left as it is; the rest still goes in and the exit code
# stays 0.
echo '{"policies": ' > "$policy"
cp "$policy" "$dest/policy.before"
"$worker" -importRootCACert || fail "exit code $?"
cmp -s "$policy" "$dest/policy.before" || fail "a broken policy file was rewritten"
log | grep -q "Import root CA failed: Firefox policy .*not a JSON object; left unchanged" ||
  fail "the refused policy is not logged"
check_trusted

# Run as root with another user's HOME (sudo keeps it), nothing is written there: files of
# root's in a user's home would break that user's browser, and the identity is the user's.
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
  other="$dest/other-home"
  mkdir -p "$other"
  chown nobody "$other"
  HOME="$other" "$worker" -importRootCACert
  [ -z "$(ls -A "$other")" ] || fail "root wrote into another user's home: $(ls -A "$other")"
  log | grep -q "the home folder $other is not this user's own" || fail "the skipped home is not logged"
fi
echo "root import: ok"
