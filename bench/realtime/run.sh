#!/usr/bin/env bash
# "/stream" broadcast benchmark: the server's realtime layer (realtime_bench_host, with its own
# database) against the npm socket.io server, side by side in one run, each with its own default
# outgoing queue. The run fails when a client (every client reads all it is sent) lost an event.
#   bench/realtime/run.sh [path/to/realtime_bench_host]
# Environment: CLIENTS (2000), BROADCASTS (1000), WORKERS (8 load processes), TIME_LIMIT (60 s per
# phase), CYCLES (0: rounds of every client disconnecting and connecting again after the burst),
# SHARE (1: the users share one project, so that every connect announces the presence to all who
# are online; a third round then runs the reference sending the same presence packets on every
# connect), ROUNDS (1: rounds of the two or three servers in turn), QUEUE (an outgoing queue in packets for the host instead of the server's own),
# KOVRA_TEST_PG_URL (a superuser URL; without it a private cluster is started for the run).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
host_bin="${1:-$root/build/bench/realtime/realtime_bench_host}"
[ -x "$host_bin" ] || { echo "no host at $host_bin (cmake -DKOVRA_BUILD_BENCH=ON, target realtime_bench_host)" >&2; exit 1; }

. "$root/bench/lib/bench.sh"
bench_broadcast_settings
bench_descriptors "$CLIENTS"
bench_begin rt-bench
bench_database

run_load() {
  timeout $((TIME_LIMIT * (3 + 3 * CYCLES) + 60 + 20 * CYCLES)) node "$here/load.mjs" --url "http://127.0.0.1:$PORT" \
    --pid "$SERVER_PID" --org "$LISTENING" --tokens "$work/tokens" --clients "$CLIENTS" --broadcasts "$BROADCASTS" \
    --workers "$WORKERS" --time-limit "$TIME_LIMIT" --cycles "$CYCLES"
}

host_args=(--users "$CLIENTS" --tokens "$work/tokens")
[ -n "$QUEUE" ] && host_args+=(--queue "$QUEUE")
[ "${SHARE:-0}" = 1 ] && host_args+=(--share-project)
extra="${host_args[*]:4}"
status=0
for round in $(seq "${ROUNDS:-1}"); do
  [ "${ROUNDS:-1}" = 1 ] || echo "== round $round"
  bench_round "kovra /stream (realtime_bench_host ${extra:-with the server settings}):" "$host_bin" "${host_args[@]}"
  ours="$ROUND"
  # The references serve the host's organization; all print it after their port (LISTENING).
  bench_round "reference socket.io (node):" node "$here/reference-server.mjs" "$LISTENING"
  refs=("$ROUND")
  if [ "${SHARE:-0}" = 1 ]; then
    bench_round "reference socket.io (node) with the presence packets of every connect (--presence):" \
      node "$here/reference-server.mjs" "$LISTENING" --presence
    refs+=("$ROUND")
  fi
  bench_compare "$ours" "${refs[@]}" || status=1
done
exit "$status"
