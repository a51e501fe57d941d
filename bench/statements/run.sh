#!/usr/bin/env bash
# Statements per request of the message, direct-message, task and release routes, counted by
# pg_stat_statements: each route's requests run one after another on a fresh world, and the
# statements the server ran for them are read back by their query ids.
#
#   bench/statements/run.sh [build-dir] [out-file]     (default: build, no file)
#
# Prints one line per route (requests, statements per request) and, with out-file, writes every
# route's statements (query id, calls, the text's first words) there, so that two trees can be
# compared with diff. Environment: BENCH_REPEAT (requests per route, default 5).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_begin bench-statements
bench_server_build "${1:-build}"
. "$root/scripts/lib/pg.sh"
port="$(hold_port)"
bench_cluster="$work/pg"
pg_cluster_start "$bench_cluster" "$port"
psql -q "$(pg_cluster_url "$port" postgres)" -c "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'"
pg_cluster_stop "$bench_cluster"
pg_cluster_start "$bench_cluster" "$port"
export KOVRA_TEST_PG_URL="$(pg_cluster_url "$port" postgres)"
export NODE_PATH="$root/tests/api/node_modules"
BENCH_OUT="${2:-}" node "$here/count.mjs"
