#!/usr/bin/env bash
# Call benchmark: "call:signal" round trips of a direct call beside the same relay on the npm
# socket.io server, and a "call:media" toggle in a 25-participant channel call until every
# participant has its "call:state", beside the toggle's SQL statements alone through pgbench.
#
#   bench/calls/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_SIGNALS (default 5000), BENCH_CLIENTS (signals in flight, default 16),
# BENCH_TOGGLES (default 200), BENCH_ROUNDS (default 3).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_sql_run bench-calls "$here/bench.mjs" "${1:-build}"
