#!/usr/bin/env bash
# "/stream" broadcast benchmark: the server's realtime layer (realtime_bench_host, with its own
# database) against the npm socket.io server, side by side in one run.
#   bench/realtime/run.sh [path/to/realtime_bench_host]
# Environment: CLIENTS (2000), BROADCASTS (1000), WORKERS (8 load processes), TIME_LIMIT (60 s per
# phase), QUEUE (outgoing queue of the host in packets; the server's own value is 128, but the
# whole burst must fit for a fair comparison because the reference buffers without bound),
# KOVRA_TEST_PG_URL (a superuser URL; without it a private cluster is started for the run).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
host_bin="${1:-$root/build-rt/bench/realtime/realtime_bench_host}"
CLIENTS="${CLIENTS:-2000}"
BROADCASTS="${BROADCASTS:-1000}"
WORKERS="${WORKERS:-8}"
TIME_LIMIT="${TIME_LIMIT:-60}"
QUEUE="${QUEUE:-$((BROADCASTS + 16))}"

[ -x "$host_bin" ] || { echo "no host at $host_bin (cmake -DKOVRA_BUILD_BENCH=ON, target realtime_bench_host)" >&2; exit 1; }
[ -d "$root/tests/api/node_modules/socket.io" ] || { echo "run: (cd tests/api && npm ci)" >&2; exit 1; }

want=$((CLIENTS * 2 + 1024))
hard="$(ulimit -Hn)"
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then want="$hard"; fi
ulimit -n "$want"

work="$(mktemp -d /tmp/kovra-rt-bench.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${own_cluster:-}" ]; then pg_cluster_stop "$work/pg"; fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/scripts/lib/pg.sh"
if [ -z "${KOVRA_TEST_PG_URL:-}" ]; then
  port="$(free_port)"
  pg_cluster_start "$work/pg" "$port"
  own_cluster=1
  export KOVRA_TEST_PG_URL="$(pg_cluster_url "$port" postgres)"
fi

# Starts a server command, waits for "listening <port> <org>", sets PORT, ORG and SERVER_PID.
start() {
  local out="$work/start.out"
  "$@" >"$out" 2>&1 &
  SERVER_PID=$!
  pids+=("$SERVER_PID")
  for _ in $(seq 600); do
    if grep -q '^listening ' "$out"; then break; fi
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  PORT="$(sed -n 's/^listening \([0-9]*\) .*/\1/p' "$out" | head -1)"
  ORG="$(sed -n 's/^listening [0-9]* \(.*\)$/\1/p' "$out" | head -1)"
  [ -n "$PORT" ] || { cat "$out" >&2; exit 1; }
}

stop() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
}

run_load() {
  timeout $((TIME_LIMIT * 3 + 60)) node "$here/load.mjs" --url "http://127.0.0.1:$PORT" --pid "$SERVER_PID" \
    --org "$ORG" --tokens "$work/tokens" --clients "$CLIENTS" --broadcasts "$BROADCASTS" --workers "$WORKERS" \
    --time-limit "$TIME_LIMIT"
}

echo "kovra /stream (realtime_bench_host, outgoing queue $QUEUE packets):"
start "$host_bin" --users "$CLIENTS" --tokens "$work/tokens" --queue "$QUEUE"
ours="$(run_load)"
echo "  $ours"
stop

echo "reference socket.io (node):"
start node "$here/reference-server.mjs" "$ORG"
ref="$(run_load)"
echo "  $ref"
stop

node -e '
const [a, b] = process.argv.slice(1).map((s) => JSON.parse(s));
const f = (x) => x.toFixed(2);
console.log(`messages/s: ${a.messages_per_second} vs ${b.messages_per_second} (x${f(a.messages_per_second / b.messages_per_second)})`);
console.log(`p99 delivery latency ms: ${a.latency_ms_p99} vs ${b.latency_ms_p99}`);
console.log(`memory per idle connection (half to all): ${a.bytes_per_connection} B vs ${b.bytes_per_connection} B (x${f(a.bytes_per_connection / b.bytes_per_connection)})`);
console.log(`memory per idle connection (none to all): ${a.bytes_per_connection_from_zero} B vs ${b.bytes_per_connection_from_zero} B (x${f(a.bytes_per_connection_from_zero / b.bytes_per_connection_from_zero)})`);
console.log(`delivered: ${a.received}/${a.expected} vs ${b.received}/${b.expected}`);
' "$ours" "$ref"
