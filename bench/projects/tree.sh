#!/usr/bin/env bash
# The channel tree of 300 channels against its SQL through pgbench, pinned, rounds alternated
# (tree.mjs).
#
#   bench/projects/tree.sh [build-dir]      (default: build)
#
# Environment: BENCH_CHANNELS (300), BENCH_MESSAGES (100 a channel), BENCH_CLIENTS (16),
# BENCH_REQUESTS (2000), BENCH_ROUNDS (3), BENCH_WRK_SECONDS (4), BENCH_SERVER_CPUS (4,5),
# BENCH_CLIENT_CPUS (6,7), BENCH_PG_CPUS (0-3), BENCH_PG_PORT (default: a free port).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_sql_run bench-tree "$here/tree.mjs" "${1:-build}"
