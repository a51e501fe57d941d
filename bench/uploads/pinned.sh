#!/usr/bin/env bash
# Files at the processors' limit, side by side with nginx on the same processors: the server and
# nginx (2 workers, sendfile on) pinned with taskset to BENCH_SERVER_CPUS (default 4,5), wrk,
# h2load and curl to BENCH_CLIENT_CPUS (default 6,7), rounds alternated, each round's ratio and
# the median printed:
#  - GET of a 100 MiB upload by 8 clients over HTTP/1.1 (wrk) and HTTP/2 (h2load; nginx http2);
#  - POST /uploads of the same file as a data URL against nginx receiving the body into a file
#    (DAV PUT), with the server's peak resident memory above idle over the intake, against the
#    body;
#  - ten such intakes at once (curl), the server's peak resident memory;
#  - 64 release-chunk PUTs of 4 MiB by 8 curl clients against nginx DAV PUT of the same files;
#  - GET /health at 64, 512 and 2,000 connections against a static file of nginx and against the
#    server's not-found answer, and its p99 at 2,000 connections.
#
#   bench/uploads/pinned.sh [build-dir]      (default: build)
#
# The figures of the intake and the chunk PUTs on a quiet machine: the load average is printed at
# the start and at the end; a busy machine (other builds) stretches both sides unevenly.
#
# Environment: BENCH_PARTS (get,intake,together,chunks,health: the parts to measure; the figures
# of the upload and chunk goals alone: BENCH_PARTS=intake,together,chunks), BENCH_ROUNDS (3),
# BENCH_INTAKE_TRANSFERS (the transfers of each side whose median is a round's intake figure, 5),
# BENCH_SECONDS (per measurement, 4), BENCH_UPLOAD_MIB (100), BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
for tool in wrk h2load nginx curl taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
bench_begin uploads-pinned
bench_server_build "${1:-build}"
bench_database
bench_descriptors 4000
BENCH_PG_URL="$KOVRA_TEST_PG_URL" BENCH_WORK="$work" node "$here/pinned.mjs"
