#!/usr/bin/env bash
# Channel message benchmark: POST to a channel with 200 members (100 of them connected over
# WebSocket) and GET the newest 50 messages of a channel holding 100,000, at 16 concurrent
# clients, side by side with the same SQL statements run alone through pgbench.
#
#   bench/messages/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_REQUESTS (per scenario, default 4000), BENCH_CLIENTS (default 16),
# BENCH_PG_PORT (default: a free port).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_sql_run bench-msg "${BENCH_SCRIPT:-$here/bench.mjs}" "${1:-build}"
