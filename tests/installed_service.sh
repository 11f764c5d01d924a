# Sourced by the end-to-end scripts: installs the build into a fresh sandbox, points every
# machine-wide and user folder into it, and starts and stops the installed service there.
# Sets: build, source_dir, dest, pid; "extra_pids" are ended with the service on exit.
build=$1
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=$(mktemp -d /tmp/velanto-e2e-XXXXXX)
pid=""
extra_pids=()
# The processes running a program of the sandbox: what the service started (the worker's
# import after it made an identity) among them.
sandbox_processes() {
  local exe target
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    case "$target" in "$dest"/*) exe=${exe#/proc/}; echo "${exe%/exe}" ;; esac
  done
}
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  for extra in "${extra_pids[@]}"; do kill "$extra" 2>/dev/null || true; done
  # The tests that count the family's processes by name come next: none outlives its sandbox.
  for _ in $(seq 50); do [ -z "$(sandbox_processes)" ] && break; sleep 0.1; done
  for left in $(sandbox_processes); do kill -KILL "$left" 2>/dev/null || true; done
  rm -rf "$dest"
}
trap cleanup EXIT

DESTDIR="$dest" cmake --install "$build" --strip >/dev/null
mkdir -p "$dest/etc" "$dest/logs" "$dest/run/velanto" "$dest/home" "$dest/tmp"
chmod 700 "$dest/run" "$dest/run/velanto"
printf '[KestovaQvCAPIVelanto]\nLog File=%s/logs/velanto.log\nLog Level=5\n' "$dest" \
  > "$dest/etc/KestovaQvCAPIVelanto.ini"
export VELANTO_ROOT="$dest" HOME="$dest/home" TMPDIR="$dest/tmp" XDG_RUNTIME_DIR="$dest/run"
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
# The user's own roots, made with the user's identity at the service's (or the import's) first
# start.
ca="$HOME/.local/share/KestovaQvCAPIVelanto/roots.pem"

log() { cat "$dest"/logs/*.log; }

start_service() {
  "$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelanto" &
  pid=$!
  for _ in $(seq 50); do log 2>/dev/null | grep -q "initialization: Success" && break; sleep 0.1; done
}

# A test CA and a signer under "$dest/pki": ca.pem/ca.key, user.pem/user.key/user.pub and
# user.p12 (password "secret"). Arguments: the signer's common name, its key (rsa or ec).
make_signer() {
  pki="$dest/pki"
  mkdir -p "$pki"
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
  [ "$2" = rsa ] && key=(-newkey rsa:2048)
  (
    cd "$pki"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
      -days 30 -subj "/CN=Test Signing CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign"
    printf 'keyUsage=critical,digitalSignature,nonRepudiation\n' > user.ext
    openssl req "${key[@]}" -nodes -keyout user.key -out user.csr -subj "/CN=$1"
    openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile user.ext \
      -out user.pem
    openssl x509 -in user.pem -pubkey -noout > user.pub
    openssl pkcs12 -export -inkey user.key -in user.pem -passout pass:secret -out user.p12
  ) >/dev/null 2>&1
}
