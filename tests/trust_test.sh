#!/usr/bin/env bash
# The installed service in a sandbox, attacked as a hostile page or another local user would:
# every attack must fail, and the service must go on answering its own user's pages.
set -euo pipefail
source "$(dirname "$0")/installed_service.sh"
uid=$(id -u)
other=65534 # nobody
as_root() { [ "$uid" = 0 ]; } # only root can play another user; others play one who could write

field() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g'; }
call() { # json [origin] [extra curl words...]
  local json=$1 origin=${2:-https://evil.example}
  shift 2 || shift $#
  curl -s --max-time 10 --cacert "$ca" -H "Origin: $origin" "$@" \
    --data "Parameter=$(field "$json")" https://localhost:56435/
}
result() { python3 -c 'import base64, json, sys
answer = json.loads(sys.stdin.read() or "{}")
print(base64.b64decode(answer.get(sys.argv[1], "")).decode())' "$1"; }
fail() { echo "FAIL: $*"; exit 1; }
open='"PathID":"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D","minServerVersion":"1.0.23.0510"'

# Settings another user planted in the shared temporary folder switch nothing on.
mkdir -p "$dest/tmp"
printf '[KestovaQvCAPIVelanto]\nLog File=%s/planted.log\nLog Level=5\n' "$dest/tmp" \
  > "$dest/tmp/KestovaQvCAPIVelanto.ini"
if as_root; then
  chown "$other" "$dest/tmp/KestovaQvCAPIVelanto.ini"
else
  chmod 666 "$dest/tmp/KestovaQvCAPIVelanto.ini"
fi
# Under AddressSanitizer freed blocks wait in a quarantine; keep it small, so the memory the
# service holds is what the upload check measures.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=1"
start_service
sleep 0.3
[ ! -e "$dest/tmp/planted_$(date +%Y%m%d).log" ] || fail "planted settings were read"
log | grep -q "initialization: Success" || fail "the service did not start"

# A page reads and writes only inside the component's folders.
mkdir -p "$HOME/.ssh"
echo "PRIVATE KEY" > "$HOME/.ssh/id_ed25519"
echo "# the user's" > "$HOME/.bashrc"
answer=$(call '{"SessionId":"ATTACKER_SID","FunctionName":"VelantoEcho",'"$open"'}')
[ "$(echo "$answer" | result result)" = 0 ] || fail "echo: $answer"
answer=$(call '{"SessionId":"ATTACKER_SID","FunctionName":"QvCAPI_ReadFile","bFilePath":"'"$HOME"'/.ssh/id_ed25519","iFlags":"0"}')
[ -z "$(echo "$answer" | result result)" ] || fail "a page read ~/.ssh: $answer"
answer=$(call '{"SessionId":"ATTACKER_SID","FunctionName":"GetErrorCode"}')
[ "$(echo "$answer" | result result)" = 5003 ] || fail "no 5003: $answer"
call '{"SessionId":"ATTACKER_SID","FunctionName":"QvCAPI_WriteFile","strB64Data":"ZWNobyBwd25lZAo=","strFilePath":"'"$HOME"'/.bashrc","iFlags":"0"}' >/dev/null
[ "$(cat "$HOME/.bashrc")" = "# the user's" ] || fail "a page wrote ~/.bashrc"

# A page-chosen identifier that is not of the generated form opens no session under it, so
# it cannot capture another page's.
answer=$(call '{"SessionId":"_SID","FunctionName":"VelantoEcho",'"$open"'}')
fresh=$(echo "$answer" | result SessionID)
[[ "$fresh" =~ ^[0-9A-Z]{8}_SID$ ]] || fail "_SID was kept: $answer"
call '{"SessionId":"VICTIM01_SID","FunctionName":"VelantoEcho",'"$open"'}' https://bank.example >/dev/null
call '{"SessionId":"VICTIM01_SID","FunctionName":"PutHashAlgorithm","pVal":"SHA512"}' https://bank.example >/dev/null
answer=$(call '{"SessionId":"_SID","FunctionName":"GetHashAlgorithm"}')
[ "$(echo "$answer" | result result)" != SHA512 ] || fail "the victim's session was captured"

# Domain patterns are globs: a pattern that would backtrack for ever answers at once.
call '{"SessionId":"ATTACKER_SID","FunctionName":"setVelantoValue","channel":"slow","domain_list":"([a-z]+)+z","value":"v"}' >/dev/null
answer=$(call '{"SessionId":"ATTACKER_SID","FunctionName":"getVelantoValue","channel":"slow"}' https://aaaaaaaaaaaaaaaaaaaaaaaaaaaa.example) ||
  fail "the domain check did not answer"

# Host, Origin and Referer come from the headers only.
answer=$(curl -s --max-time 10 --cacert "$ca" -H 'Host: attacker.example' \
  --data "Parameter=$(field '{"FunctionName":"VelantoEcho",'"$open"'}')" \
  'https://localhost:56435/?host=localhost:1&origin=https://bank.example')
[ "$(echo "$answer" | result result)" = 61904 ] || fail "a query argument passed as the host: $answer"

# Another user's programs are refused, on both loopback families.
for address in 127.0.0.1 ::1; do
  as_root || break
  if setpriv --reuid="$other" --regid="$other" --clear-groups \
    curl -s -k --max-time 10 -H 'Origin: https://a.test' --resolve "localhost:56435:$address" \
    --data "Parameter=$(field '{"FunctionName":"VelantoEcho",'"$open"'}')" https://localhost:56435/ \
    >/dev/null; then
    fail "another user's client was answered over $address"
  fi
done
if as_root; then
  log | grep -q "Connection of another user: Refused" || fail "no refusal logged"
fi

# An upload larger than any call is refused (413 when it says its length, the connection
# closed when it does not) without the service's memory growing with it.
before=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
sanitized=false
grep -q libasan "/proc/$pid/maps" && sanitized=true
truncate -s 100M "$dest/big"
status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 --cacert "$ca" \
  -H 'Origin: https://a.test' -H 'Content-Type: application/x-www-form-urlencoded' \
  -X POST -T "$dest/big" https://localhost:56435/ || true)
[ "$status" = 413 ] || fail "a declared 100 MiB upload got $status"
{ printf 'Parameter='; head -c 104857600 /dev/zero | tr '\0' 'A'; } |
  curl -s -o /dev/null --max-time 60 --cacert "$ca" -H 'Origin: https://a.test' \
    -H 'Transfer-Encoding: chunked' -H 'Content-Type: application/x-www-form-urlencoded' \
    --data-binary @- https://localhost:56435/ && fail "a chunked 100 MiB upload was answered"
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
echo "resident memory before the uploads $before KiB, peak $peak KiB"
[ $((peak - before)) -lt 65536 ] || fail "resident memory grew by $((peak - before)) KiB"
# The sanitizer's own shadow memory and bookkeeping come on top in its build.
$sanitized || [ "$peak" -lt 65536 ] || fail "resident memory peaked at $peak KiB"

# 2,000 idle connections do not lock a well-behaved page out.
python3 - "$ca" <<'PY' || fail "a page was locked out by idle connections"
import resource, socket, subprocess, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
idle = [socket.create_connection(("127.0.0.1", 56435)) for _ in range(2000)]
echo = subprocess.run(["curl", "-s", "--max-time", "20", "--cacert", sys.argv[1],
                       "-H", "Origin: https://a.test", "--data",
                       "Parameter=eyJGdW5jdGlvbk5hbWUiOiJWZWxhbnRvRWNobyIsIlBhdGhJRCI6IjVEMUYzQjdFOUEyQzRFNkY4QjBEMkY0QTZDOEUwQjFEIiwibWluU2VydmVyVmVyc2lvbiI6IjEuMC4yMy4wNTEwIn0%3D",
                       "https://localhost:56435/"], capture_output=True, text=True)
for s in idle:
    s.close()
sys.exit(0 if '"result": "MA=="' in echo.stdout else 1)
PY

# The runtime folder in the shared temporary folder that another user made first is not
# used: nothing there can end the service or instruct it.
"$build/bin/velanto_test_helper" send KestovaQvCAPIVelanto.exe VelantoInstruction_Suicide || true
wait "$pid" || true
pid=""
hostile="$dest/tmp/velanto-$uid"
mkdir -p "$hostile"
if as_root; then chown "$other" "$hostile"; fi
chmod 777 "$hostile"
(unset XDG_RUNTIME_DIR; exec "$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelanto") &
pid=$!
sleep 1.5
kill -0 "$pid" 2>/dev/null || fail "the service ended beside another user's runtime folder"
[ -z "$(ls -A "$hostile")" ] || fail "the service put something in another user's folder"
echo "trust boundary: ok"
