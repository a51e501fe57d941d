#!/usr/bin/env bash
# Project hub and discovery benchmark: GET /discover/projects over 2,000 public projects with
# 50,000 memberships and 1,000 connected users, and GET …/hub of a project with 60 posts, 200
# achievements, 5,000 unlocks and 2,000 reviews, at 16 concurrent clients, side by side with the
# same SQL statements run alone through pgbench.
#
#   bench/hub/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_REQUESTS (default 1000), BENCH_CLIENTS (default 16), BENCH_ROUNDS (default 3),
# BENCH_WRK_SECONDS (default 4), BENCH_CONNECTED (default 1000), BENCH_SCENARIOS (discover,hub),
# BENCH_PG_PORT (default: a free port).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_descriptors "${BENCH_CONNECTED:-1000}"
bench_sql_run bench-hub "$here/bench.mjs" "${1:-build}"
