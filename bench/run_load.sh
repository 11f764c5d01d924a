#!/usr/bin/env bash
# Load figures of the installed service, as shipped (logging off):
#   bash bench/run_load.sh [build folder] [seconds] [rounds]
# - start-up time until all six daemons listen, and resident memory idle (five starts);
# - resident memory with 32 sessions open;
# - an echo call and a component call (Qv_GETVersion) on kept-alive TLS connections with
#   wrk, in two shapes (-t1 -c8 and -t2 -c12), each beside nginx answering a text of the
#   same size over TLS on loopback in the same run, and beside libmicrohttpd and GnuTLS alone
#   (bench/StackFloor.cpp: the service's daemon set-up answering a fixed text, the most any
#   service on that stack can do). They take turns for the given rounds of the given seconds
#   each; the medians of the rates and of the rounds' ratios to nginx are reported, since a
#   shared machine's speed drifts from one minute to the next.
# Client and server share the machine's cores; run it on an otherwise idle machine.
set -euo pipefail
seconds=${2:-4}
rounds=${3:-5}
bench=$(cd "$(dirname "$0")" && pwd)
bash "$bench/../scripts/deps.sh" --bench
set -- "${1:-build}"
source "$bench/../tests/installed_service.sh"
rm -f "$dest/etc/KestovaQvCAPIVelanto.ini"
program="$dest/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelanto"

python3 "$bench/startup.py" 5 "$program"

"$program" &
pid=$!
python3 - <<'PY'
import time
def count():
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            n += sum(1 for line in f if line.split()[3:4] == ["0A"] and
                     int(line.split()[1].split(":")[1], 16) in (56435, 56535, 56635))
    return n
for _ in range(2000):
    if count() >= 6:
        break
    time.sleep(0.005)
PY
rss() { awk '/VmRSS/ {printf "%d KiB (%.1f MiB)\n", $2, $2 / 1024}' "/proc/$pid/status"; }

field() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g'; }
call() {
  curl -s --cacert "$ca" -H 'Origin: https://bench.test' \
    --data "Parameter=$(field "$1")" https://localhost:56435/
}
for i in $(seq 32); do
  call '{"SessionId":"MEMORY'"$(printf %02d "$i")"'_SID","FunctionName":"VelantoEcho","PathID":"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D","minServerVersion":"1.0.23.0510"}' >/dev/null
done
echo "resident memory, 32 sessions: $(rss)"

# nginx with a throwaway RSA-4096 certificate of its own, answering texts of the same sizes.
echo_answer='{"LibVersion": "MSwwLDIwLDUyMQ==", "result": "MA==", "ServerVersion": "MS4wLjIzLjA1MTA="}'
component_answer=$(call '{"SessionId":"MEMORY01_SID","FunctionName":"Qv_GETVersion","flag":"0"}')
[ "$component_answer" = '{"result": "MS4wLjAuMQ=="}' ] || { echo "component call failed: $component_answer"; exit 1; }
mkdir -p "$dest/nginx"
openssl req -x509 -newkey rsa:4096 -nodes -subj /CN=localhost -days 1 \
  -keyout "$dest/nginx/key.pem" -out "$dest/nginx/cert.pem" 2>/dev/null
cat > "$dest/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $dest/nginx/nginx.pid;
error_log $dest/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  server {
    listen 127.0.0.1:18445 ssl;
    ssl_certificate $dest/nginx/cert.pem;
    ssl_certificate_key $dest/nginx/key.pem;
    location /echo { return 200 '$echo_answer'; }
    location /component { return 200 '$component_answer'; }
  }
}
CONF
nginx -c "$dest/nginx/nginx.conf" -p "$dest/nginx"
extra_pids+=("$(sleep 0.5; cat "$dest/nginx/nginx.pid")")
floor_port=18446
for answer in "$echo_answer" "$component_answer"; do
  "$build/bin/velanto_stack_floor" "$floor_port" "$dest/nginx/cert.pem" "$dest/nginx/key.pem" \
    "$answer" &
  extra_pids+=("$!")
  floor_port=$((floor_port + 1))
done
sleep 0.3

rate() { echo "$1" | awk '/Requests\/sec/ {print $2}'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
load() { # label, json, nginx path, stack-alone port, wrk shape...
  local label=$1 json=$2 path=$3 floor=$4
  shift 4
  export VELANTO_CALL_FIELD
  VELANTO_CALL_FIELD=$(field "$json")
  local service s n f service_rates="" nginx_rates="" floor_rates="" ratios="" floor_ratios=""
  for _ in $(seq "$rounds"); do
    service=$(wrk "$@" -d"${seconds}s" --latency -s "$bench/call.lua" https://localhost:56435/)
    s=$(rate "$service")
    n=$(rate "$(wrk "$@" -d"${seconds}s" -s "$bench/call.lua" "https://127.0.0.1:18445$path")")
    f=$(rate "$(wrk "$@" -d"${seconds}s" -s "$bench/call.lua" "https://127.0.0.1:$floor/")")
    service_rates+="$s"$'\n' nginx_rates+="$n"$'\n' floor_rates+="$f"$'\n'
    ratios+="$(ratio "$s" "$n")"$'\n' floor_ratios+="$(ratio "$f" "$n")"$'\n'
  done
  printf '%-9s wrk %-8s service %8.0f/s  nginx %8.0f/s  ratio %.2f (rounds: %s)\n' "$label" "$*" \
    "$(printf '%s' "$service_rates" | median)" "$(printf '%s' "$nginx_rates" | median)" \
    "$(printf '%s' "$ratios" | median)" "$(printf '%s' "$ratios" | tr '\n' ' ' | sed 's/ $//')"
  printf '          libmicrohttpd and GnuTLS alone %8.0f/s  ratio %.2f\n' \
    "$(printf '%s' "$floor_rates" | median)" "$(printf '%s' "$floor_ratios" | median)"
  echo "$service" | awk '/ 50%| 90%| 99%/ {printf "  service p%s %s", $1, $2} END {print ""}'
}
echo_call='{"SessionId":"MEMORY01_SID","FunctionName":"VelantoEcho"}'
component_call='{"SessionId":"MEMORY01_SID","FunctionName":"Qv_GETVersion","flag":"0"}'
for shape in "-t1 -c8" "-t2 -c12"; do
  # shellcheck disable=SC2086
  load echo "$echo_call" /echo 18446 $shape
  # shellcheck disable=SC2086
  load component "$component_call" /component 18447 $shape
done
kill "$(cat "$dest/nginx/nginx.pid")"
