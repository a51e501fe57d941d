#!/usr/bin/env bash
# Release store benchmark, each figure beside a bare reference measured in the same run:
#  - download: 1 GiB of 4 MiB chunks fetched by 16 kept-alive wrk clients, against nginx-light
#    (its own prefix, loopback) serving the same chunk folder;
#  - upload: 1 GiB of new chunks PUT by 8 clients, against sha256sum plus cp of the same files
#    8 at a time on the same disk;
#  - missing: POST …/missing over 400,000 references, half of them stored, against its SELECT in
#    psql plus a one-thread stat loop; with the creation time and the server's peak memory of a
#    release of 400,000 chunks.
#
#   bench/releases/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_CHUNKS (4 MiB chunks of the download and upload, default 256), BENCH_SECONDS
# (wrk time, default 10), BENCH_REFS (references of the missing check, default 400000),
# BENCH_SCENARIOS (download,upload,missing).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_begin bench-releases
bench_server_build "${1:-build}"
bench_database
command -v nginx >/dev/null || { echo "nginx-light is needed (scripts/setup)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is needed (scripts/setup)" >&2; exit 1; }
BENCH_PG_URL="$KOVRA_TEST_PG_URL" BENCH_WORK="$work" node "$here/bench.mjs"
