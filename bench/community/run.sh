#!/usr/bin/env bash
# Community benchmarks, each beside its bare reference in one run:
#  - one POST /directory/announce to a directory host whose store holds 1,000 entries (200 of them
#    with 256 x 256 icons), which rewrites directory.json, against a bare write and rename of the
#    same bytes from node;
#  - GET /projects for a member of 200 projects against its statements run alone through pgbench.
#
#   bench/community/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_ROUNDS (alternating rounds, default 3), BENCH_ANNOUNCES (per round, default
# 40), BENCH_LIST_REQUESTS (per round, default 200), BENCH_PG_PORT.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_sql_run bench-community "$here/bench.mjs" "${1:-build}"
