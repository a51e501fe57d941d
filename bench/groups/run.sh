#!/usr/bin/env bash
# Chat group benchmark: GET the group list (with unread counts and last messages) of a member of
# 200 groups of 1,000 messages each, and GET a 200-message page with replies and reactions, at 16
# concurrent clients, side by side with the same SQL statements run alone through pgbench.
#
#   bench/groups/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_REQUESTS (per scenario, default 2000), BENCH_CLIENTS (default 16),
# BENCH_PG_PORT (default: a free port).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_sql_run bench-groups "$here/bench.mjs" "${1:-build}"
