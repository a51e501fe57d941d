#!/usr/bin/env bash
# Administration benchmark: GET the permission matrix and the access view of a project with 300
# members, 40 roles, 20 user groups and 150 channels with overrides, at 8 concurrent clients, side
# by side with the same SQL statements run alone through pgbench.
#
#   bench/admin/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_REQUESTS (per scenario, default 200), BENCH_CLIENTS (default 8),
# BENCH_PG_PORT (default: a free port).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_sql_run bench-admin "$here/bench.mjs" "${1:-build}"
