#!/usr/bin/env bash
# Broadcast benchmark: socketio-testhost against the npm socket.io server, side by side, each with
# its own default outgoing queue. The run fails when a client (every client reads all it is sent)
# lost an event.
#   bench/socketio/run.sh [path/to/socketio-testhost]
# Environment: CLIENTS (2000), BROADCASTS (1000), WORKERS (8 load processes), TIME_LIMIT (60 s per
# phase), QUEUE (an outgoing queue in packets for the test host instead of its default).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
host_bin="${1:-$root/build/libs/platform/socketio/socketio-testhost}"
[ -x "$host_bin" ] || { echo "no test host at $host_bin (build socketio-testhost first)" >&2; exit 1; }

. "$root/bench/lib/bench.sh"
bench_broadcast_settings
bench_descriptors "$CLIENTS"
bench_begin sio-bench

run_load() {
  timeout $((TIME_LIMIT * 3 + 60)) node "$here/load.mjs" --url "http://127.0.0.1:$PORT" --pid "$SERVER_PID" \
    --clients "$CLIENTS" --broadcasts "$BROADCASTS" --workers "$WORKERS" --time-limit "$TIME_LIMIT"
}

host_args=(--port 0)
[ -n "$QUEUE" ] && host_args+=(--max-queued-packets "$QUEUE")
bench_round "socketio-testhost (${host_args[*]}):" "$host_bin" "${host_args[@]}"
ours="$ROUND"
bench_round "reference socket.io (node):" node "$here/reference-server.mjs" 0
ref="$ROUND"

bench_compare "$ours" "$ref"
