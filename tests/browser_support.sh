# Sourced by the browser tests after installed_service.sh: headless Chromium as the user (its
# NSS database is the user's, under HOME), and a page server on http://localhost.
browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
  echo "chromium missing"; exit 1
fi
page_port=18443
mkdir -p "$dest/www"
cp "$source_dir/web/velanto-client.js" "$source_dir/web/demo.html" "$dest/www/"

# write_page NAME: a page whose module script (the body on standard input) has openSession
# imported and shows its result in the element "out".
write_page() {
  {
    printf '<!doctype html>\n<html><body><pre id="out">waiting</pre>\n<script type="module">\n'
    printf 'import { openSession } from "./velanto-client.js";\n'
    printf 'const out = document.getElementById("out");\n'
    cat
    printf '</script></body></html>\n'
  } > "$dest/www/$1"
}

start_page_server() {
  python3 -m http.server --bind 127.0.0.1 "$page_port" --directory "$dest/www" \
    >/dev/null 2>"$dest/www.log" &
  extra_pids+=($!)
  for _ in $(seq 50); do curl -s "http://127.0.0.1:$page_port/" >/dev/null && break; sleep 0.1; done
}

# chrome PROFILE [flags...]: a fresh run of the browser with the profile folder given.
chrome() {
  local profile=$1
  shift
  "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$dest/$profile" --virtual-time-budget=15000 "$@" 2>/dev/null
}

# The text a page shows in its <pre id="out">.
page_output() {
  chrome "$1" --dump-dom "http://localhost:$page_port/$2" | grep -o '<pre id="out">[^<]*' |
    sed 's/<pre id="out">//' || true
}

# page_result PROFILE PAGE: what a page reports by requesting "result?<text>" of the page server,
# waited for in real time (up to 30 s) rather than in the browser's virtual time, which does not
# wait for every step of a page that fails over.
page_result() {
  local before
  before=$(grep -c 'GET /result?' "$dest/www.log" || true)
  setsid "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$dest/$1" "http://localhost:$page_port/$2" >/dev/null 2>&1 &
  local browser_pid=$!
  for _ in $(seq 300); do
    [ "$(grep -c 'GET /result?' "$dest/www.log" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  kill -- -"$browser_pid" 2>/dev/null || true
  wait "$browser_pid" 2>/dev/null || true
  grep -o 'GET /result?[^ ]*' "$dest/www.log" | sed -n "$((before + 1))p" | sed 's|GET /result?||' |
    python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.stdin.read().strip()))'
}

