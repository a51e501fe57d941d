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
[ -x "$host_bin" ] || { echo "no test host at $host_bin (build socketio-testhost first)" >&2; exit 1; }

. "$root/bench/lib/bench.sh"
bench_broadcast_settings
bench_descriptors "$CLIENTS"
bench_begin sio-bench

run_load() {
  timeout $((TIME_LIMIT * 3 + 60)) node "$here/load.mjs" --url "http://127.0.0.1:$PORT" --pid "$SERVER_PID" \
    --clients "$CLIENTS" --broadcasts "$BROADCASTS" --workers "$WORKERS" --time-limit "$TIME_LIMIT"
}

bench_round "socketio-testhost (outgoing queue $QUEUE packets):" "$host_bin" --port 0 --max-queued-packets "$QUEUE"
ours="$ROUND"
bench_round "reference socket.io (node):" node "$here/reference-server.mjs" 0
ref="$ROUND"

node "$root/bench/lib/compare.mjs" "$ours" "$ref"
