#!/usr/bin/env bash
# A real browser: headless Chromium loads a page from http://localhost whose script calls the
# installed service (an echo, then a component call) and shows the decoded answers. The user's
# own roots are trusted through the worker's import into the NSS database of a temporary HOME.
set -euo pipefail
source "$(dirname "$0")/installed_service.sh"
source "$(dirname "$0")/browser_support.sh"
# The browser trusts the user's roots because the worker imported them into the user's NSS
# database, as the monitor has it done at each start.
"$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelantoWorker" -importRootCACert

# A signer for the page: a CA and a PKCS#12 file made here.
make_signer "Page Signer" ec
printf '{"pfx": "%s", "password": "secret"}\n' "$(base64 -w0 "$pki/user.p12")" > "$dest/www/example.json"

start_service

# The page uses the client module: a session, a component call, and a PKCS#12 signature.
write_page index.html <<'JS'
try {
  const session = await openSession();
  const version = await session.invoke("Qv_GETVersion", { flag: 0 });
  const example = await (await fetch("example.json")).json();
  const signature = await session.pfxSign(example.pfx, example.password, "signed in a browser");
  out.textContent = `server: ${session.serverVersion}; component version: ${version}; ` +
                    `signature: ${signature}`;
} catch (error) {
  out.textContent = `failed: ${error.kind} ${error.message}`;
}
JS
start_page_server
line=$(page_output chrome index.html)
echo "${line:0:160}"
echo "$line" | grep -q 'server: 1.0.23.0510; component version: 1.0.0.1; signature: '
# The page's signature verifies with openssl against the page signer's CA.
echo "${line##*signature: }" | base64 -d > "$pki/page.der"
openssl cms -verify -binary -inform DER -in "$pki/page.der" -CAfile "$pki/ca.pem" -purpose any \
  -out "$pki/page.txt" 2>/dev/null
[ "$(cat "$pki/page.txt")" = "signed in a browser" ]

# The demo page, signing its example at once, as a person sees it.
chrome chrome --window-size=900,760 --screenshot="$dest/demo.png" \
  "http://localhost:$page_port/demo.html#example"
[ -s "$dest/demo.png" ]
if [ -n "${VELANTO_DEMO_SCREENSHOT:-}" ]; then cp "$dest/demo.png" "$VELANTO_DEMO_SCREENSHOT"; fi
echo "browser: ok"
