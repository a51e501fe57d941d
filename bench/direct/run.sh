#!/usr/bin/env bash
# Direct message benchmark: GET the conversation list of a user with 300 conversations of 1,000
# messages each, and POST a message into one of them, at 16 concurrent clients, side by side with
# the same SQL statements run alone through pgbench.
#
#   bench/direct/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_REQUESTS (per scenario, default 2000), BENCH_CLIENTS (default 16),
# BENCH_PG_PORT (default: a free port).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_sql_run bench-direct "$here/bench.mjs" "${1:-build}"
