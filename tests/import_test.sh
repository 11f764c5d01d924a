#!/usr/bin/env bash
# The worker's root import against a sandboxed machine: the system bundle, Firefox's policy and
# the user's NSS database, twice over, and the places it must leave alone.
set -euo pipefail
source "$(dirname "$0")/installed_service.sh"
worker="$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelantoWorker"
bundle="$dest/etc/ssl/certs/ca-certificates.crt"
policy="$dest/etc/firefox/policies/policies.json"
installed="$dest/usr/local/share/ca-certificates/KestovaQvCAPIVelanto"
fail() { echo "FAIL: $*"; exit 1; }

# An administrator's policy, which the import must keep.
mkdir -p "$(dirname "$policy")"
echo '{"policies": {"DisableTelemetry": true, "Certificates": {"Install": ["/etc/other.crt"]}}}' \
  > "$policy"

"$worker" -importRootCACert
"$worker" -importRootCACert

# One copy of each root in the bundle, and both server certificates verify against it.
python3 - "$bundle" "$source_dir"/Velanto/certs/RootCA-{ECC,RSA}.pem <<'PY'
import sys
bundle = open(sys.argv[1]).read().replace("\n", "")
for root in sys.argv[2:]:
    body = "".join(l for l in open(root).read().splitlines() if not l.startswith("-----"))
    count = bundle.count(body)
    assert count == 1, f"{root}: {count} copies in the bundle"
PY
openssl verify -CAfile "$bundle" "$source_dir"/Velanto/certs/Server-{ECC,RSA}.pem

# The policy names each installed root once, beside what was there.
python3 - "$policy" "$installed" <<'PY'
import json, sys
policies = json.load(open(sys.argv[1]))["policies"]
assert policies["DisableTelemetry"] is True, policies
install = policies["Certificates"]["Install"]
expected = ["/etc/other.crt"] + [f"{sys.argv[2]}/KestovaQvCAPIVelanto-RootCA-{k}.crt" for k in ("ECC", "RSA")]
assert install == expected, install
PY

# A fresh NSS database for Chromium, holding each root once.
listing=$(certutil -L -d "sql:$HOME/.pki/nssdb")
for kind in ECC RSA; do
  [ "$(grep -c "^KestovaQvCAPIVelanto-RootCA-$kind " <<<"$listing")" = 1 ] || fail "NSS: $listing"
done

# An uninstaller's removal: the roots leave the bundle and the policy, the administrator's
# policies stay, and the user's NSS database (theirs) keeps them.
"$worker" -removeRootCACert
python3 - "$bundle" "$source_dir"/Velanto/certs/RootCA-{ECC,RSA}.pem <<'PY'
import sys
bundle = open(sys.argv[1]).read().replace("\n", "")
for root in sys.argv[2:]:
    body = "".join(l for l in open(root).read().splitlines() if not l.startswith("-----"))
    assert body not in bundle, f"{root} is still in the bundle"
PY
[ ! -e "$installed" ] || fail "the installed roots' folder is left"
python3 - "$policy" <<'PY'
import json, sys
policies = json.load(open(sys.argv[1]))["policies"]
assert policies == {"DisableTelemetry": True, "Certificates": {"Install": ["/etc/other.crt"]}}, policies
PY
[ "$(certutil -L -d "sql:$HOME/.pki/nssdb" | grep -c KestovaQvCAPIVelanto-RootCA)" = 2 ] || fail "NSS changed"
# A policy the import made alone goes with the removal.
rm "$policy"
"$worker" -importRootCACert
"$worker" -removeRootCACert
[ ! -e "$policy" ] || fail "the policy the import made is left: $(cat "$policy")"
"$worker" -importRootCACert

# A policy file that is not JSON is left as it is; the rest still goes in and the exit code
# stays 0.
echo '{"policies": ' > "$policy"
cp "$policy" "$dest/policy.before"
"$worker" -importRootCACert || fail "exit code $?"
cmp -s "$policy" "$dest/policy.before" || fail "a broken policy file was rewritten"
log | grep -q "Import root CA failed: Firefox policy .*not a JSON object; left unchanged" ||
  fail "the refused policy is not logged"

# Run as root with another user's HOME (sudo keeps it), nothing is written there: files of
# root's in a user's NSS database would break that user's browser.
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
  other="$dest/other-home"
  mkdir -p "$other"
  chown nobody "$other"
  HOME="$other" "$worker" -importRootCACert
  [ -z "$(ls -A "$other")" ] || fail "root wrote into another user's home: $(ls -A "$other")"
  log | grep -q "NSS databases under $other/: the home folder is not this user's own" ||
    fail "the skipped home is not logged"
fi
echo "root import: ok"
