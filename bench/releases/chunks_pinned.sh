#!/usr/bin/env bash
# Release chunk downloads side by side with nginx on the same processors: the server and nginx
# (2 workers, sendfile on) pinned with taskset to BENCH_SERVER_CPUS (default 4,5), wrk and h2load
# to BENCH_CLIENT_CPUS (default 6,7); 64 clients fetch 64 chunks of 4 MiB in turn over HTTP/1.1
# and HTTP/2 (nginx http2), rounds alternated, each round's ratio and the median printed.
#
#   bench/releases/chunks_pinned.sh [build-dir]      (default: build)
#
# Environment: BENCH_ROUNDS (3), BENCH_SECONDS (4), BENCH_CHUNKS (64), BENCH_CLIENTS (64),
# BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
for tool in wrk h2load nginx taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
bench_begin releases-chunks-pinned
bench_server_build "${1:-build}"
bench_database
bench_descriptors 1000
BENCH_PG_URL="$KOVRA_TEST_PG_URL" BENCH_WORK="$work" node "$here/chunks_pinned.mjs"
