#!/usr/bin/env bash
# Notes and documents benchmark: GET of 500 notes and PATCH of a 4 MB document with 50 mentions
# at 16 concurrent clients, side by side with the same SQL statements run alone through pgbench,
# and the text work of an edit beside one parse of its body.
#
#   bench/notes/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_REQUESTS (GET, default 2000), BENCH_PATCH_REQUESTS (default 160),
# BENCH_CLIENTS (default 16), BENCH_ROUNDS (default 3), BENCH_PG_PORT (default: a free port).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
export KOVRA_SERVER_BIN="$build/apps/kovra-server/kovra-server"

# The text-cost program is a benchmark target of the same build; the build's own setting of
# KOVRA_BUILD_BENCH is put back afterwards, so that a full build stays as it was.
was="$(sed -n 's/^KOVRA_BUILD_BENCH:BOOL=//p' "$build/CMakeCache.txt" 2>/dev/null)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kovra-server notes_text_bench -j "${KOVRA_JOBS:-3}"
cmake -S "$root" -B "$build" -DKOVRA_BUILD_BENCH="${was:-OFF}" >/dev/null
export NOTES_TEXT_BENCH="$build/bench/notes/notes_text_bench"

. "$root/bench/lib/bench.sh"
bench_begin bench-notes
bench_server_bin
bench_sql_cluster
node "$here/bench.mjs"
