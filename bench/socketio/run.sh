#!/usr/bin/env bash
# Broadcast benchmark: socketio-testhost against the npm socket.io server, side by side.
#   bench/socketio/run.sh [path/to/socketio-testhost]
# Environment: CLIENTS (2000), BROADCASTS (1000), WORKERS (8 load processes), TIME_LIMIT (60 s per
# phase), QUEUE (outgoing queue of the test host in packets; the whole burst must fit, because
# the reference buffers without bound).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
host_bin="${1:-$root/build-sio/libs/platform/socketio/socketio-testhost}"
CLIENTS="${CLIENTS:-2000}"
BROADCASTS="${BROADCASTS:-1000}"
WORKERS="${WORKERS:-8}"
TIME_LIMIT="${TIME_LIMIT:-60}"
QUEUE="${QUEUE:-$((BROADCASTS + 16))}"

[ -x "$host_bin" ] || { echo "no test host at $host_bin (build socketio-testhost first)" >&2; exit 1; }
[ -d "$root/tests/api/node_modules/socket.io" ] || { echo "run: (cd tests/api && npm ci)" >&2; exit 1; }

# Every client is a file descriptor in the load processes and in the server.
want=$((CLIENTS * 2 + 1024))
hard="$(ulimit -Hn)"
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then want="$hard"; fi
ulimit -n "$want"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Starts a server command, waits for "listening <port>", sets PORT and SERVER_PID.
start() {
  local out
  out="$(mktemp)"
  "$@" >"$out" 2>&1 &
  SERVER_PID=$!
  pids+=("$SERVER_PID")
  for _ in $(seq 100); do
    if grep -q '^listening ' "$out"; then break; fi
    sleep 0.1
  done
  PORT="$(sed -n 's/^listening \([0-9]*\).*/\1/p' "$out" | head -1)"
  [ -n "$PORT" ] || { cat "$out" >&2; exit 1; }
  rm -f "$out"
}

run_load() {
  timeout $((TIME_LIMIT * 3 + 60)) node "$here/load.mjs" --url "http://127.0.0.1:$PORT" --pid "$SERVER_PID" \
    --clients "$CLIENTS" --broadcasts "$BROADCASTS" --workers "$WORKERS" --time-limit "$TIME_LIMIT"
}

echo "socketio-testhost (outgoing queue $QUEUE packets):"
start "$host_bin" --port 0 --max-queued-packets "$QUEUE"
ours="$(run_load)"
echo "  $ours"
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true

echo "reference socket.io (node):"
start node "$here/reference-server.mjs" 0
ref="$(run_load)"
echo "  $ref"
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true

node -e '
const [a, b] = process.argv.slice(1).map((s) => JSON.parse(s));
const f = (x) => x.toFixed(2);
console.log(`messages/s: ${a.messages_per_second} vs ${b.messages_per_second} (x${f(a.messages_per_second / b.messages_per_second)})`);
console.log(`p99 delivery latency ms: ${a.latency_ms_p99} vs ${b.latency_ms_p99}`);
console.log(`memory per idle connection: ${a.bytes_per_connection} B vs ${b.bytes_per_connection} B (x${f(a.bytes_per_connection / b.bytes_per_connection)})`);
console.log(`delivered: ${a.received}/${a.expected} vs ${b.received}/${b.expected}`);
' "$ours" "$ref"
