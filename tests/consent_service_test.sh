#!/usr/bin/env bash
# The component's dialogs through the installed service, as pages drive them: each names its
# page (an international host in punycode), a page learns nothing of the store until the user
# allows that page, "always" is kept per site, a stray Enter refuses, and while one page's
# dialog is open every other page is answered at once (one needing a dialog with busy, 5019).
# Runs under its own X display (xvfb-run); the dialogs are answered with xdotool.
set -euo pipefail
source "$(dirname "$0")/installed_service.sh"
fail() { echo "FAIL: $*"; exit 1; }
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LANG=C.UTF-8 LANGUAGE=en VELANTO_CONSENT_TIMEOUT=30

field() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g'; }
call() { # origin json; prints the answer
  curl -sS --max-time 60 --cacert "$ca" -H "Origin: $1" --data "Parameter=$(field "$2")" https://localhost:56435/ || true
}
result() { python3 -c 'import base64, json, sys
answer = json.loads(sys.stdin.read() or "{}")
print(base64.b64decode(answer.get("result", "")).decode(), end="")'; }
open='"PathID":"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D","minServerVersion":"1.0.23.0510"'
# Lists the store's subjects (opening the session first when there is none).
list='"FunctionName":"QvXCAPIGetCertsEx","provider":"","Subject":"","flag":"0","keyUsage":"0","disableATKeySpec":"0",'"$open"
session() { # origin id: opens the page's session
  local answer
  answer=$(call "$1" "{\"SessionId\":\"$2\",\"FunctionName\":\"VelantoEcho\",$open}")
  [ "$(printf '%s' "$answer" | result)" = 0 ] && return 0
  printf '%s\n' "$answer"
  log | tail -30
  fail "no session for $1"
}
errorCode() { call "$1" "{\"SessionId\":\"$2\",\"FunctionName\":\"GetErrorCode\"}" | result; }
# Waits for the dialog of the origin; its window id.
dialog() {
  local id=""
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name "^KestovaQvCAPIVelanto — $1\$" 2>/dev/null | head -1) && [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || fail "no dialog naming $1"
  echo "$id"
}
# Presses keys in the dialog once it has been shown and focused long enough to take them.
answer() { # window keys...
  local window=$1
  shift
  xdotool windowfocus --sync "$window"
  sleep 1.3
  xdotool windowfocus --sync "$window" key --delay 20 "$@"
}
gone() { for _ in $(seq 50); do xdotool search --name "^KestovaQvCAPIVelanto — $1\$" >/dev/null 2>&1 || return 0; sleep 0.1; done; return 1; }

make_signer "Dialog Signer" ec
mkdir -p "$HOME/.local/share/KestovaSigningComponent/certs"
chmod 700 "$HOME/.local" "$HOME/.local/share" "$HOME/.local/share/KestovaSigningComponent"
cp "$pki/user.pem" "$HOME/.local/share/KestovaSigningComponent/certs/signer.crt"
start_service

# 1. A page of an international host is named in punycode; while its dialog is open another
# page is answered at once, and one asking for a dialog of its own is told busy.
session "https://bücher.example" BOOKS001_SID
session "https://other.example" OTHER001_SID
call "https://bücher.example" "{\"SessionId\":\"BOOKS001_SID\",$list}" > "$dest/books.answer" &
books=$!
extra_pids+=("$books")
window=$(dialog "https://xn--bcher-kva.example:443")
[ "$(errorCode https://other.example OTHER001_SID)" = 0 ] || fail "another page waited behind the dialog"
[ -z "$(call https://other.example "{\"SessionId\":\"OTHER001_SID\",$list}" | result)" ] || fail "the store leaked while busy"
[ "$(errorCode https://other.example OTHER001_SID)" = 5019 ] || fail "a second dialog was not answered busy"
kill -0 "$books" 2>/dev/null || fail "the first page's call did not wait for its dialog"
# 2. Enter is the safe answer: it refuses, and nothing leaks.
answer "$window" Return
wait "$books" || true
[ -z "$(result < "$dest/books.answer")" ] || fail "a refused page saw the store"
[ "$(errorCode "https://bücher.example" BOOKS001_SID)" = 5015 ] || fail "refusal not told"
# The refusal stands for the session: no second dialog.
[ -z "$(call "https://bücher.example" "{\"SessionId\":\"BOOKS001_SID\",$list}" | result)" ] || fail "asked again"
[ "$(errorCode "https://bücher.example" BOOKS001_SID)" = 5015 ] || fail "a refused page asked again"

# Lists the store as the page, answering the dialog that names it with the keys; the result.
list_answered() { # origin session named-origin keys...
  local origin=$1 id=$2 named=$3 page
  shift 3
  call "$origin" "{\"SessionId\":\"$id\",$list}" > "$dest/answer" &
  page=$!
  extra_pids+=("$page")
  answer "$(dialog "$named")" "$@"
  wait "$page" || true
  result < "$dest/answer"
}

# 3. "Always for this site": kept in the user's grants, and a new session of the site is not
# asked again; another site still is.
list_answered https://shop.example SHOP0001_SID "https://shop.example:443" alt+a | grep -q "CN=Dialog Signer" ||
  fail "an allowed page did not see the store"
grep -qx "https://shop.example:443" "$HOME/.local/share/KestovaSigningComponent/grants/always" ||
  fail "the grant was not kept"
[ "$("$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelantoWorker" -listGrants)" = "https://shop.example:443" ] ||
  fail "the worker does not list the grant"
call https://shop.example '{"SessionId":"SHOP0001_SID","FunctionName":"VelantoRelease"}' >/dev/null
[ -n "$(call https://shop.example "{\"SessionId\":\"SHOP0002_SID\",$list}" | result)" ] ||
  fail "an always-allowed site was asked again"

# 4. A page cannot pass for the allowed site: not with the site's session name, not by sending
# the unlock call itself with the site's address.
call https://evil.example "{\"SessionId\":\"SHOP0002_SID\",\"VelantoFunctionIndex\":\"-2\",\"FunctionName\":\"Velanto_Unlock\",\"url\":\"https://shop.example\",$open}" >/dev/null
[ -z "$(list_answered https://evil.example SHOP0002_SID "https://evil.example:443" Escape)" ] ||
  fail "a page passed for the allowed site"

# 5. Revoked from the command line: the site is asked again.
[ "$("$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelantoWorker" -revokeGrant https://shop.example)" = "1 revoked" ] ||
  fail "the grant was not revoked"
[ -z "$(list_answered https://shop.example SHOP0003_SID "https://shop.example:443" Escape)" ] || fail "a revoked site saw the store"
gone "https://shop.example:443" || fail "the dialog stayed"
echo "dialogs through the service: ok"
