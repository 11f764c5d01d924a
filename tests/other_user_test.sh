#!/usr/bin/env bash
# Another local user (uid 65534) against the installed family in a sandbox, as root runs it for
# the package's scripts and as the user runs it. Every attack must fail. The shared folders
# here are world-writable without the sticky bit, so the kernel's protection of links
# (fs.protected_symlinks, fs.protected_hardlinks) plays no part: what a second name needs that
# protection for is made here directly, as the other user could where it is off.
set -euo pipefail
source "$(dirname "$0")/installed_service.sh"
[ "$(id -u)" = 0 ] || { echo "needs root to play another user"; exit 77; }
other=65534
as_other() { setpriv --reuid="$other" --regid="$other" --clear-groups "$@"; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
program="$dest/opt/KestovaQvCAPIVelanto"
worker="$program/KestovaQvCAPIVelantoWorker"
data="$dest/var/lib/KestovaQvCAPIVelanto"
shared="$dest/tmp"
chmod 755 "$dest"
chmod 777 "$shared" "$data"
field() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g'; }
call() { # json origin [curl words...]
  local json=$1 origin=$2
  shift 2
  curl -s --max-time 10 --cacert "$ca" -H "Origin: $origin" "$@" \
    --data "Parameter=$(field "$json")" https://localhost:56435/
}
member() { python3 -c 'import base64, json, sys
answer = json.loads(sys.stdin.read() or "{}")
print(base64.b64decode(answer.get(sys.argv[1], "")).decode(errors="replace"))' "$1"; }
open='"PathID":"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D","minServerVersion":"1.0.23.0510"'
stranger_pids=()
finish() {
  for p in "${stranger_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pkill -KILL -u 0 -f '^KestovaQvCAPIVelantoMonitor.exe$' 2>/dev/null || true # the stand-in
  cleanup
}
trap finish EXIT

# 1. Root, running the worker for the package's scripts, follows no link at the shared log
#    lock: a root-only file stays root-only.
echo "root:secret" > "$dest/root-only"
chmod 600 "$dest/root-only"
as_other ln -s "$dest/root-only" "$shared/.ZmLog.lock"
HOME=/nonexistent "$worker" -removeRootCACert || true
[ "$(stat -c %a "$dest/root-only")" = 600 ] || fail "root opened up a linked file: $(stat -c %a "$dest/root-only")"
[ -L "$shared/.ZmLog.lock" ] || fail "the planted link was replaced"
rm -f "$shared/.ZmLog.lock"

# 2. Settings reached through a link, or a second name, in the shared temporary folder: a file
#    of the user's own with settings text a page wrote does not steer the log elsewhere.
mv "$dest/etc/KestovaQvCAPIVelanto.ini" "$dest/etc/settings.aside"
mkdir -p "$HOME/component-temp" "$shared/attacker"
chown "$other" "$shared/attacker"
printf '[KestovaQvCAPIVelanto]\nLog File=%s/attacker/stolen.log\nLog Level=5\n' "$shared" \
  > "$HOME/component-temp/page.ini"
chmod 600 "$HOME/component-temp/page.ini"
for how in link name; do
  if [ "$how" = link ]; then
    as_other ln -s "$HOME/component-temp/page.ini" "$shared/KestovaQvCAPIVelanto.ini"
  else
    ln "$HOME/component-temp/page.ini" "$shared/KestovaQvCAPIVelanto.ini"
  fi
  "$worker" -stop
  [ -z "$(ls -A "$shared/attacker")" ] || fail "settings through a $how steered the log: $(ls "$shared/attacker")"
  rm -f "$shared/KestovaQvCAPIVelanto.ini" "$shared/attacker"/*
done
mv "$dest/etc/settings.aside" "$dest/etc/KestovaQvCAPIVelanto.ini"

# 3. and 4. Before the service starts, the other user prepares the user's folder in the shared
#    data folder and links an installer's version file to the user's credentials.
as_other mkdir -m 777 "$data/velanto-$(id -u)"
echo "https://user:token-of-the-user@git.example" > "$HOME/.git-credentials"
chmod 600 "$HOME/.git-credentials"
as_other ln -s "$HOME/.git-credentials" "$data/EvilVersion.txt"
echo "2.0.1" > "$data/GoodVersion.txt"
start_service
log | grep -q "initialization: Success" || { echo "FAIL: the service did not start"; exit 1; }

answer=$(call '{"SessionId":"VICTIM01_SID","FunctionName":"VelantoEcho","InstallerName":"Good.exe",'"$open"'}' https://bank.example)
[ "$(echo "$answer" | member InstallerVersion)" = 2.0.1 ] || fail "the installer's own version: $answer"
answer=$(call '{"SessionId":"EVIL0001_SID","FunctionName":"VelantoEcho","InstallerName":"Evil",'"$open"'}' https://evil.example)
version=$(echo "$answer" | member InstallerVersion)
[ -z "$version" ] || fail "a linked version file handed a page: $version"

# The bank's page and the other page each have a component of their own.
call '{"SessionId":"VICTIM01_SID","FunctionName":"PutHashAlgorithm","pVal":"SHA512"}' https://bank.example >/dev/null
answer=$(call '{"SessionId":"EVIL0001_SID","FunctionName":"GetHashAlgorithm"}' https://evil.example)
[ "$(echo "$answer" | member result)" != SHA512 ] || fail "two pages share one component: $answer"
[ -z "$(ls -A "$data/velanto-$(id -u)")" ] || fail "the service used the folder another user made"
[ -d "$XDG_RUNTIME_DIR/velanto/Tempfile/Session_31" ] || fail "no session folders in the runtime folder"
log | grep -q "Origin adapter: Active" && fail "the installed adapter was loaded in place"

# The user's identity is the user's alone: the other user reads nothing of it, and the
# installed worker run by the other user with the user's HOME neither reads nor makes anything.
identity="$HOME/.local/share/KestovaQvCAPIVelanto/identity.pem"
before=$(sha256sum "$identity")
as_other cat "$identity" >/dev/null 2>&1 && fail "another user read the user's identity"
as_other env -u XDG_RUNTIME_DIR "$worker" -importRootCACert || true
[ "$(sha256sum "$identity")" = "$before" ] || fail "another user's worker changed the user's identity"

# 7. The Host header must be exactly "localhost:" and a port.
answer=$(call '{"FunctionName":"VelantoEcho",'"$open"'}' https://a.test -H 'Host: localhost:56435.evil.example')
[ "$(echo "$answer" | member result)" = 61904 ] || fail "a host past the port passed: $answer"
"$build/bin/velanto_test_helper" send KestovaQvCAPIVelanto.exe VelantoInstruction_Suicide || true
wait "$pid" || true
pid=""

# 6. Another user's processes with the family's names are nobody's concern of the user's:
#    "-start" starts the user's own monitor, "-delete" does not wait for another user's
#    uninstaller, and "-allstop" ends the user's monitor only.
for name in KestovaQvCAPIVelantoMonitor Au_; do
  setpriv --reuid="$other" --regid="$other" --clear-groups bash -c "exec -a $name sleep 120" &
  stranger_pids+=($!)
done
sleep 0.3
cp "$build/bin/velanto_test_helper" "$program/KestovaQvCAPIVelantoMonitor" # a stand-in
"$worker" -start
for _ in $(seq 50); do log | grep -q "Stand-in: ready" && break; sleep 0.1; done
log | grep -q "Stand-in: ready" || fail "-start took another user's monitor for the user's"
mkdir -p "$dest/leftover" && echo x > "$dest/leftover/file.txt"
mkdir -p "$dest/copy" && cp "$worker" "$dest/copy/" # it may delete itself afterwards
"$dest/copy/KestovaQvCAPIVelantoWorker" -delete "$dest/leftover/file.txt"
log | grep -q "NSIS uninstaller is running, wait" && fail "-delete waited for another user's uninstaller"
[ ! -e "$dest/leftover/file.txt" ] || fail "-delete left the file"

# 5. A channel of the user's that accepts and never answers, and one that never accepts:
#    "-allstop" still ends, and soon.
python3 - "$XDG_RUNTIME_DIR/velanto" <<'PY' &
import os, socket, sys, time
folder = sys.argv[1]
silent = socket.socket(socket.AF_UNIX)  # the monitor's: accepts, never answers
deaf = socket.socket(socket.AF_UNIX)    # the watchdog's: never accepts
for sock, name in ((silent, "KestovaQvCAPIVelantoMonitor.exe"), (deaf, "KestovaQvCAPIVelantoWatchdog")):
    path = os.path.join(folder, name + ".sock")
    if os.path.exists(path):
        os.unlink(path)
    sock.bind(path)
silent.listen(16)
deaf.listen(0)
held = []
silent.settimeout(0.1)
end = time.time() + 90
while time.time() < end:
    try:
        held.append(silent.accept()[0])
    except socket.timeout:
        pass
PY
listener=$!
extra_pids+=("$listener")
sleep 0.5
started=$(date +%s)
timeout 60 "$worker" -allstop || fail "-allstop did not end on its own (exit $?)"
echo "-allstop against channels that never answer: $(($(date +%s) - started)) s"
kill "$listener" 2>/dev/null || true
for stranger in "${stranger_pids[@]}"; do
  kill -0 "$stranger" 2>/dev/null || fail "a process of another user's was killed"
done

[ "$failures" = 0 ] || { echo "$failures attack(s) succeeded"; exit 1; }
echo "another local user: ok"
