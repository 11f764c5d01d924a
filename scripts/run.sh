#!/usr/bin/env bash
# Builds the product, installs it into a sandbox under build-run/stage (as the installer lays
# it out) and runs the tray monitor there, which keeps the signing service running, until
# Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

# A build folder of its own without tests and benchmarks: running needs none of their
# packages, and the test suite's folder keeps its own settings.
build=build-run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELANTO_TESTS=OFF \
  -DVELANTO_BENCH=OFF
cmake --build "$build"
stage="$PWD/$build/stage"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --strip >/dev/null
mkdir -p "$stage/etc" "$stage/home" "$stage/tmp" "$stage/run" "$stage/logs"
chmod 700 "$stage/run"
printf '[KestovaQvCAPIVelanto]\nLog File=%s/logs/velanto.log\nLog Level=5\n' "$stage" \
  > "$stage/etc/KestovaQvCAPIVelanto.ini"
export VELANTO_ROOT="$stage" HOME="$stage/home" TMPDIR="$stage/tmp" XDG_RUNTIME_DIR="$stage/run"
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME

# Straight on the files: "cat | grep -q" can fail under pipefail when grep stops reading early.
in_log() { grep -qs -- "$1" "$stage"/logs/*.log; }
log_tail() {
  if compgen -G "$stage/logs/*.log" >/dev/null; then
    echo "Last lines of its log:" >&2
    tail -n 20 "$stage"/logs/*.log >&2
  else
    echo "It wrote no log in $stage/logs." >&2
  fi
}

helpers=()
stop_all() {
  if [ -n "${monitor:-}" ] && kill -0 "$monitor" 2>/dev/null; then
    # The monitor's Quit path: it stops the service and tells the watchdog to end.
    kill -INT "$monitor" 2>/dev/null || true
    wait "$monitor" 2>/dev/null || true
    echo
    echo "Monitor quit; the service and the watchdog ended with it."
  fi
  for helper in "${helpers[@]}"; do kill "$helper" 2>/dev/null || true; done
}
trap stop_all EXIT
# Ctrl-C is the way to end it, so it ends the script with success once the family is down.
trap 'exit 0' INT TERM

# The monitor is a desktop program: without a display it gets a private Xvfb one.
if [ -z "${DISPLAY:-}" ]; then
  # Its own session, like the monitor's: Ctrl-C reaches only this script, which ends them in order.
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$stage/display" >/dev/null 2>&1 &
  helpers+=($!)
  for _ in $(seq 50); do [ -s "$stage/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$stage/display")"
  echo "No display: the monitor runs on a private Xvfb display ($DISPLAY)."
fi
# Its tray icon and balloons talk over a session bus.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-daemon >/dev/null; then
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
  helpers+=("$(sed -n 2p <<<"$bus")")
fi
export NO_AT_BRIDGE=1

# The monitor starts the watchdog and, through its keeper, the service.
setsid "$stage/opt/KestovaQvCAPIVelanto/KestovaQvCAPIVelantoMonitor" &
monitor=$!

wait_seconds=20
for _ in $(seq $((wait_seconds * 10))); do
  in_log "initialization: " && break
  kill -0 "$monitor" 2>/dev/null || break
  sleep 0.1
done
if ! in_log "initialization: Success"; then
  echo >&2
  if in_log "initialization: "; then
    echo "KestovaQvCAPIVelanto did not start: it could open none of its ports." >&2
  elif ! kill -0 "$monitor" 2>/dev/null; then
    status=0
    wait "$monitor" || status=$?
    echo "KestovaQvCAPIVelantoMonitor ended before the service listened (exit status $status)." >&2
  else
    echo "KestovaQvCAPIVelanto did not finish starting within ${wait_seconds}s." >&2
  fi
  log_tail
  exit 1
fi

echo
echo "KestovaQvCAPIVelantoMonitor runs in the sandbox $stage (log: $stage/logs); its keeper"
echo "started the service KestovaQvCAPIVelanto and keeps it running."
listening=$(sed -n 's/.*KestovaQvCAPIVelanto at \(.*\) launch state: Success.*/  listening on \1/p' \
  "$stage"/logs/*.log 2>/dev/null || true)
if [ -n "$listening" ]; then
  echo "$listening"
else
  echo "Its log names no address it listens on." >&2
  log_tail
fi
call=$(printf '%s' '{"FunctionName":"VelantoEcho","PathID":"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D","minServerVersion":"1.0.23.0510"}' |
  base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')
echo
echo "An echo call:"
echo "  curl --cacert $HOME/.local/share/KestovaQvCAPIVelanto/roots.pem -H 'Origin: https://example.test' --data 'Parameter=$call' https://localhost:56435/"
echo "(the sandbox user's own roots: its identity was made at the first start)"
echo
echo "Press Ctrl-C to quit the monitor (and with it the service and the watchdog)."
status=0
wait "$monitor" || status=$?
monitor=""
# Reached only when the monitor ended by itself; a signal to the script exits in its trap.
echo >&2
echo "KestovaQvCAPIVelantoMonitor ended by itself (exit status $status)." >&2
log_tail
exit 1
