#!/usr/bin/env bash
# How the channel tree and the unread totals grow with a project (10 x 10, 1,000 x 10 and
# 1,000 x 1,000 messages) on one message table of 2,000,000 rows, with the plans of the counting
# statements (growth.mjs); fails when a plan scans the whole message table.
#
#   bench/projects/growth.sh [build-dir]      (default: build)
#
# Environment: BENCH_ROUNDS (30 requests per measurement), BENCH_TOTAL_ROWS (2000000),
# BENCH_PROJECTS (10x10,1000x10,1000x1000: channels x messages, the first the measure of the next),
# BENCH_BASELINE_BIN (another server build, measured side by side on the same database),
# BENCH_PG_PORT (default: a free port). Needs psql and a private cluster (started here).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_begin bench-unread
bench_server_build "${1:-build}"
bench_sql_cluster
timeout 1800 node "$here/growth.mjs"
