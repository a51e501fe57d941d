#!/usr/bin/env bash
# Task board benchmark: the view of a board with 2,000 tasks and 50 sprints, and a move of 500
# ids, side by side with the same SQL statements run alone through pgbench.
#
#   bench/tasks/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_CLIENTS (board view, default 16), BENCH_REQUESTS (pgbench transactions per
# round, default 2000), BENCH_WRK_SECONDS (default 4), BENCH_ROUNDS (default 3), BENCH_SOCKETS
# (default 10), BENCH_PG_PORT.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_sql_run bench-tasks "$here/bench.mjs" "${1:-build}"
