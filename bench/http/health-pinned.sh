#!/usr/bin/env bash
# GET /health at the processors' limit, side by side in one run with the server's not-found
# answer and with nginx (2 workers) serving the same bytes from a static file: the server (on its
# own database) and nginx pinned with taskset to BENCH_SERVER_CPUS (default 4,5), wrk to
# BENCH_CLIENT_CPUS (default 6,7), rounds alternated. Prints for each connection count and round
# the req/s and p99 of /health, of the not-found answer and of nginx, the ratios /health over
# not-found and /health over nginx, and the p99 ratio /health over nginx; then each ratio's median.
#
#   bench/http/health-pinned.sh [build-dir]      (default: build)
#
# Environment: BENCH_ROUNDS (3), BENCH_SECONDS (per measurement, 4), BENCH_CONNECTIONS
# ("64 512 2000"), BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
for tool in wrk nginx taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
bench_begin health-pinned
bench_server_build "${1:-build}"
bench_database
bench_descriptors 4000
BENCH_PG_URL="$KOVRA_TEST_PG_URL" BENCH_WORK="$work" node "$here/health-pinned.mjs"
