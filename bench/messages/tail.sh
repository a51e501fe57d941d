#!/usr/bin/env bash
# Tails of a channel post: POST into a channel of 100,000 messages against its SQL through pgbench
# and GET 50, a post's time against its length, and a bulk insert with and without the text
# indexes; pinned, rounds alternated (tail.mjs).
#
#   bench/messages/tail.sh [build-dir]      (default: build)
#
# Environment: BENCH_PARTS (tail,length,bulk), BENCH_ROUNDS (5), BENCH_WRK_SECONDS (4),
# BENCH_CLIENTS (16), BENCH_LENGTH_CLIENTS (1), BENCH_BULK (100000), BENCH_TRACE=1 (a trace of
# the server's threads during a slow statement; BENCH_TRACE_MS, BENCH_TRACE_OUT),
# BENCH_SERVER_CPUS (4,5), BENCH_CLIENT_CPUS (6,7), BENCH_PG_CPUS (0-3), BENCH_PG_PORT.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_sql_run bench-tail "$here/tail.mjs" "${1:-build}"
