#!/usr/bin/env bash
# A soak of mixed traffic against one server: the p50 of "/auth/me", a message list and a post,
# minute by minute, with the database's own statistics every few minutes (soak.mjs).
#
#   bench/messages/soak.sh [build-dir]      (default: build)
#
# Environment: BENCH_SOAK_MINUTES (20), BENCH_SOAK_MESSAGES (120000), BENCH_SOAK_POSTS (26 a
# second, as many reactions), BENCH_SOAK_LISTS (20), BENCH_SOAK_ME (20), BENCH_SOAK_UPLOADS (2),
# BENCH_SOAK_REGISTER_EVERY (2 s), BENCH_SOAK_PROFILE_EVERY (4 minutes), BENCH_SERVER_CPUS (4,5),
# BENCH_CLIENT_CPUS (6,7), BENCH_PG_CPUS (0-3), BENCH_PG_PORT.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
BENCH_PG_PRELOAD=pg_stat_statements bench_sql_run bench-soak "$here/soak.mjs" "${1:-build}"
