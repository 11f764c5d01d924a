#!/usr/bin/env bash
# While the user's service is down, another user takes port 56435 first and serves TLS there:
# once with an identity of its own (made by the installed programs, run as that user), once
# with the identity older versions shipped in every copy. The user's own browser (the user's
# NSS database, as the import leaves it) refuses both, and the page module reports
# "certificate"; once the user's own service runs, the same page succeeds.
set -euo pipefail
source "$(dirname "$0")/installed_service.sh"
[ "$(id -u)" = 0 ] || { echo "needs root to play another user"; exit 77; }
source "$(dirname "$0")/browser_support.sh"
fail() { echo "FAIL: $*"; exit 1; }
other=65534
as_other() { setpriv --reuid="$other" --regid="$other" --clear-groups "$@"; }
worker="$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelantoWorker"
shipped="$source_dir/tests/fixtures/shipped"

"$worker" -importRootCACert

# The squatter's identity, made by the installed worker run as the squatter; its RSA server
# certificate and key, as the service would choose them here.
chmod 711 "$dest"
squatter="$dest/squatter"
mkdir -p "$squatter"
chown "$other" "$squatter"
as_other env -u XDG_RUNTIME_DIR HOME="$squatter" "$worker" -importRootCACert
python3 - "$squatter/.local/share/KestovaQvCAPIVelanto/identity.pem" "$squatter" <<'PY'
import re, sys
blocks = re.findall(r"-----BEGIN [A-Z ]+-----.*?-----END [A-Z ]+-----\n", open(sys.argv[1]).read(), re.S)
open(sys.argv[2] + "/own.pem", "w").write(blocks[4])
open(sys.argv[2] + "/own.key", "w").write(blocks[5])
PY
cp "$shipped/Server-RSA.pem" "$squatter/shipped.pem"
cp "$shipped/Server-RSA.key" "$squatter/shipped.key"
chown "$other" "$squatter"/*.pem "$squatter"/*.key

write_page index.html <<'JS'
try {
  const session = await openSession();
  out.textContent = `server: ${session.serverVersion}`;
} catch (error) {
  out.textContent = `failed: ${error.kind}`;
}
await fetch("result?" + encodeURIComponent(out.textContent));
JS
start_page_server

# The squatter answers as the service would: a page that trusted it would go on.
cat > "$squatter/serve.py" <<'PY'
import base64, http.server, json, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
answer = json.dumps({k: base64.b64encode(v.encode()).decode() for k, v in
                     {"result": "0", "SessionID": "SQUATTED_SID", "ServerVersion": "6.6.6"}.items()})
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(answer.encode())
    def log_message(self, *args):
        pass
class Server(http.server.ThreadingHTTPServer):
    # Each connection's handshake on its own thread: a browser may open one it sends nothing on.
    def finish_request(self, connection, address):
        connection.settimeout(10)
        try:
            connection = context.wrap_socket(connection, server_side=True)
        except OSError as error:
            print("handshake refused:", error, flush=True)
            return
        self.RequestHandlerClass(connection, address, self)
Server(("127.0.0.1", 56435), Handler).serve_forever()
PY
for identity in own shipped; do
  # setpriv runs python itself, so its process id is the server's.
  setpriv --reuid="$other" --regid="$other" --clear-groups /usr/bin/python3 "$squatter/serve.py" \
    "$squatter/$identity.pem" "$squatter/$identity.key" > "$dest/squatter-$identity.log" 2>&1 &
  squatter_pid=$!
  extra_pids+=("$squatter_pid")
  for _ in $(seq 50); do
    curl -sk -o /dev/null -d x https://127.0.0.1:56435/ && break
    sleep 0.1
  done
  line=$(page_result "profile-$identity" index.html)
  echo "squatter with the $identity identity: $line"
  [ "$line" = "failed: certificate" ] || fail "the page trusted a squatter ($identity): $line"
  # The browser reached the squatter and refused its certificate.
  grep -q "handshake refused" "$dest/squatter-$identity.log" || fail "the browser never reached the squatter"
  kill "$squatter_pid"
  wait "$squatter_pid" 2>/dev/null || true
done

start_service
line=$(page_result profile-user index.html)
echo "the user's own service: $line"
[ "$line" = "server: 1.0.23.0510" ] || fail "the user's own service: $line"
echo "squatter: ok"
