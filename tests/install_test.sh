#!/usr/bin/env bash
# Installs the build into a fresh DESTDIR and checks the layout, then creates the installed
# component from its installed registration with VELANTO_ROOT pointing at that DESTDIR.
set -euo pipefail
build=$1
dest=$(mktemp -d /tmp/velanto-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT

DESTDIR="$dest" cmake --install "$build" --prefix /opt/KestovaQvCAPIVelanto >/dev/null
test -f "$dest/opt/KestovaQvCAPIVelanto/Component/KestovaSigningComponent.so"
test -f "$dest/opt/KestovaQvCAPIVelanto/Kestova/KestovaCAPIATLAdapter.so"
test -x "$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelantoWorker"
test -x "$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelantoMonitor"
for image in 101 104 105; do test -s "$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelanto-$image.png"; done
grep -qx "Exec=/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelantoMonitor" \
  "$dest/etc/xdg/autostart/KestovaQvCAPIVelantoMonitor.desktop"
grep -qx "InprocServer32=/opt/KestovaQvCAPIVelanto/Component/KestovaSigningComponent.so" \
  "$dest/etc/velanto/classes/{97A10DCF-A8AA-806F-1239-AB90AD69A986}"
test "$(stat -c %a "$dest/var/lib/KestovaQvCAPIVelanto")" = 1777
# No installed file holds a private key: no key text, and not the keys older versions carried.
python3 - "$dest" "$(dirname "$0")/fixtures/shipped" <<'PY'
import base64, os, sys
keys = []
for name in ("Server-ECC.key", "Server-RSA.key"):
    body = "".join(l for l in open(os.path.join(sys.argv[2], name)) if not l.startswith("-----"))
    keys.append(base64.b64decode(body))
for folder, _, files in os.walk(sys.argv[1]):
    for name in files:
        path = os.path.join(folder, name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        data = open(path, "rb").read()
        assert b"PRIVATE KEY-----" not in data, path
        assert not any(key[-64:] in data for key in keys), path
PY
VELANTO_INSTALLED_ROOT="$dest" "$build/bin/VelantoUtilTests" --gtest_filter='Installed.*' \
  --gtest_brief=1

# The installed service side, sandboxed in the same folder: a page opens a session under
# its own identifier, then asks the reference component for its version.
answers=$(printf '%s\n' \
  '{"SessionId":"ABCDEFGH_SID","FunctionName":"VelantoEcho","PathID":"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D","minServerVersion":"1.0.23.0510"}' \
  '{"SessionId":"ABCDEFGH_SID","FunctionName":"Qv_GETVersion","flag":"0"}' \
  '{"SessionId":"ABCDEFGH_SID","FunctionName":"VelantoForceRelease"}' |
  env -u XDG_RUNTIME_DIR -u XDG_CACHE_HOME VELANTO_ROOT="$dest" HOME="$dest/home" TMPDIR="$dest/tmp" \
  "$dest/opt/KestovaQvCAPIVelanto/velanto-dispatch" --origin https://localhost)
expected='{"LibVersion": "MSwwLDIwLDUyMQ==", "result": "MA==", "ServerVersion": "MS4wLjIzLjA1MTA="}
{"result": "MS4wLjAuMQ=="}
{}'
if [ "$answers" != "$expected" ]; then
  echo "unexpected answers:"; echo "$answers"; exit 1
fi
# The session copies live in a private folder of the user's (here, with no runtime folder
# given, under the home's cache), never in the shared data folder.
test -d "$dest/home/.cache/velanto/Tempfile/Session_31"
test "$(stat -c %a "$dest/home/.cache/velanto")" = 700
test -z "$(ls -A "$dest/var/lib/KestovaQvCAPIVelanto" | grep -v '^KestovaQvCAPIVelantoMainVersion$')"
echo "installed layout and dispatcher: ok"
