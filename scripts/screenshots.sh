#!/usr/bin/env bash
# Takes the README's pictures of the consent dialogs (docs/consent-*.png): each dialog run from
# the build on a private Xvfb display with a window manager (for the title bar), in a sandboxed
# home, pictured once its buttons are armed.
#   bash scripts/screenshots.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bash scripts/deps.sh --screenshots
# A fresh clone has no build yet.
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target KestovaSigningConsent
dialog="$PWD/$build/lib/KestovaSigningConsent"

work=$(mktemp -d /tmp/velanto-shots-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
mkdir -p "$work/home/Documents" "$work/run" "$work/tmp"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" VELANTO_ROOT="$work"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 GSETTINGS_BACKEND=memory VELANTO_CONSENT_TRACE=1
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_DOCUMENTS_DIR
printf 'Signed on 2026-12-01\n' >"$HOME/Documents/contract.p7s"
printf 'Notes\n' >"$HOME/Documents/notes.txt"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
sleep 1

# One request, encoded as ConsentRequest.h's encode() writes it: "name length\nvalue\n", ending
# with the field "end".
request() {
  python3 - "$@" <<'EOF'
import json, sys
spec = json.loads(sys.argv[1])
def put(name, value):
    value = value.encode() if isinstance(value, str) else bytes(value)
    return name.encode() + b" %d\n" % len(value) + value + b"\n"
out = put("kind", spec["kind"]) + put("language", str(spec.get("language", 2)))
out += put("origin", spec.get("origin", "")) + put("message", spec.get("message", ""))
out += put("certificate", spec.get("certificate", ""))
out += put("data", spec.get("data", "").encode("utf-8", "surrogatepass"))
for choice in spec.get("choices", []):
    out += put("choice", choice)
out += put("save", "1" if spec.get("save") else "0") + put("title", spec.get("title", ""))
out += put("filter", spec.get("filter", "")) + put("patterns", spec.get("patterns", ""))
out += put("name", spec.get("name", ""))
out += put("end", "")
sys.stdout.buffer.write(out)
EOF
}

# shoot NAME TITLE-PART JSON: runs the dialog, waits until it is armed, pictures its window with
# the manager's frame, and answers Escape.
shoot() {
  local name=$1 part=$2 spec=$3
  request "$spec" >"$work/$name.in"
  : >"$work/$name.trace"
  "$dialog" <"$work/$name.in" >/dev/null 2>"$work/$name.trace" &
  local pid=$!
  for _ in $(seq 100); do grep -q '^consent: armed' "$work/$name.trace" && break; sleep 0.1; done
  sleep 0.5
  local window
  window=$(xdotool search --name "$part" | head -1)
  import -frame -window "$window" "$work/$name.png"
  convert "$work/$name.png" -strip -define png:compression-level=9 "docs/$name.png"
  xdotool windowfocus --sync "$window" key Escape Escape >/dev/null 2>&1 || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  echo "docs/$name.png"
}

origin='"origin": "https://bank.example:443"'
shoot consent-grant-en "bank.example" "{\"kind\": \"grant\", \"language\": 2, $origin}"
shoot consent-grant-zh-tw "bank.example" "{\"kind\": \"grant\", \"language\": 1, $origin}"
shoot consent-grant-ja "bank.example" "{\"kind\": \"grant\", \"language\": 4, $origin}"
shoot consent-grant-zh-cn "bank.example" "{\"kind\": \"grant\", \"language\": 8, $origin}"
blank=$(printf '\\n%.0s' $(seq 40))
shoot consent-sign-text-en "bank.example" "{\"kind\": \"sign\", $origin,
  \"certificate\": \"CN=Alice Example, O=Example (issued by CN=Example CA, valid until 2027-06-30)\",
  \"data\": \"${blank}Pay 100 to Mallory\"}"
for language in 1:zh-tw:"CN=陳大文, O=範例銀行" 4:ja:"CN=山田太郎, O=例示銀行" 8:zh-cn:"CN=王小明, O=示例银行"; do
  IFS=: read -r number tag subject <<<"$language"
  shoot "consent-sign-text-$tag" "bank.example" "{\"kind\": \"sign\", \"language\": $number, $origin,
    \"certificate\": \"$subject\", \"data\": \"${blank}Pay 100 to Mallory\"}"
done
shoot consent-sign-binary-en "bank.example" "{\"kind\": \"sign\", $origin,
  \"certificate\": \"CN=Alice Example, O=Example (issued by CN=Example CA, valid until 2027-06-30)\",
  \"data\": \"Pay \\u202e001 to Bob\"}"
shoot consent-add-hostile-en "bank.example" "{\"kind\": \"add\", $origin,
  \"certificate\": \"CN=Your Bank\\u202e\\u2028\\u000bOfficial (issued by CN=Your Bank CA, valid until 2027-06-30)\",
  \"message\": \"Install your new certificate <b>now</b>.\"}"
shoot consent-file-en "choose a file" "{\"kind\": \"file\", $origin, \"save\": true,
  \"title\": \"Save your signature\", \"filter\": \"Signatures\", \"patterns\": \"*.p7s\",
  \"name\": \"signature.p7s\"}"
