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
[ -x "$host_bin" ] || { echo "no host at $host_bin (cmake -DKOVRA_BUILD_BENCH=ON, target realtime_bench_host)" >&2; exit 1; }

. "$root/bench/lib/bench.sh"
bench_broadcast_settings
bench_descriptors "$CLIENTS"
bench_begin rt-bench
bench_database

run_load() {
  timeout $((TIME_LIMIT * 3 + 60)) node "$here/load.mjs" --url "http://127.0.0.1:$PORT" --pid "$SERVER_PID" \
    --org "$LISTENING" --tokens "$work/tokens" --clients "$CLIENTS" --broadcasts "$BROADCASTS" --workers "$WORKERS" \
    --time-limit "$TIME_LIMIT"
}

bench_round "kovra /stream (realtime_bench_host, outgoing queue $QUEUE packets):" \
  "$host_bin" --users "$CLIENTS" --tokens "$work/tokens" --queue "$QUEUE"
ours="$ROUND"
# The reference serves the host's organization; both print it after their port (LISTENING).
bench_round "reference socket.io (node):" node "$here/reference-server.mjs" "$LISTENING"
ref="$ROUND"

node "$root/bench/lib/compare.mjs" "$ours" "$ref"
