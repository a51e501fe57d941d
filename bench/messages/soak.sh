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
bench_begin bench-soak
bench_server_build "${1:-build}"
bench_sql_cluster
# pg_stat_statements is loaded at the cluster's start.
psql -q "$BENCH_PG_URL" -c "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'" >/dev/null
port="${BENCH_PG_URL##*:}"
pg_cluster_stop "$bench_cluster"
pg_cluster_start "$bench_cluster" "${port%%/*}"
bench_pin_cluster
node "$here/soak.mjs"
