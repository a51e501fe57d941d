#!/usr/bin/env bash
# Memory of the largest release: a release at the manifest limits (200,000 files, 399,998 distinct
# chunks, about 38 MB of JSON) created through the route, with its creation time, the server's
# peak resident size during the request beside the body's size, and the resident size once the
# answer is in, against its level before.
#
#   bench/releases/manifest_memory.sh [build-dir]      (default: build)
#
# Environment: BENCH_ROUNDS (releases created one after the other, default 2; the second shows
# whether memory kept from the first is reused or added to).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_begin bench-manifest-memory
bench_server_build "${1:-build}"
bench_database
BENCH_PG_URL="$KOVRA_TEST_PG_URL" BENCH_WORK="$work" node "$here/manifest_memory.mjs"
