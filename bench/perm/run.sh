#!/usr/bin/env bash
# Builds and runs the permission-check benchmark on a private PostgreSQL cluster (or on the
# cluster of KOVRA_TEST_PG_URL when it is set).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KOVRA_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target perm_bench
. "$root/bench/lib/bench.sh"
bench_begin perm-bench
bench_database
export KOVRA_PG_BIN="${KOVRA_PG_BIN:-$(pg_bin_dir)}"
"$build/bench/perm/perm_bench" "$KOVRA_TEST_PG_URL" "${1:-3000}"
