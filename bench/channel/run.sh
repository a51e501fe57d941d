#!/usr/bin/env bash
# Channel benchmark: search growth from a channel of 10,000 messages to one of 1,000,000, and the
# newest and a deep "before" page of the big channel against their SQL through pgbench; pinned,
# rounds alternated (bench.mjs, README.md).
#
#   bench/channel/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_PARTS (search,pages), BENCH_ROUNDS (3), BENCH_WRK_SECONDS (4),
# BENCH_SEARCH_CLIENTS (4), BENCH_CLIENTS (16), BENCH_REQUESTS (2000), BENCH_BIG (1000000),
# BENCH_SMALL (10000), BENCH_SERVER_CPUS (4,5), BENCH_CLIENT_CPUS (6,7), BENCH_PG_CPUS (0-3),
# BENCH_PG_PORT (default: a free port).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_sql_run bench-channel "$here/bench.mjs" "${1:-build}"
