#!/usr/bin/env bash
# Builds and runs the permission-check benchmark on a private PostgreSQL cluster (or on the
# cluster of KOVRA_TEST_PG_URL when it is set).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KOVRA_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target perm_bench
. "$root/scripts/lib/pg.sh"
export KOVRA_PG_BIN="${KOVRA_PG_BIN:-$(pg_bin_dir)}"
if [ -z "${KOVRA_TEST_PG_URL:-}" ]; then
  work="$(mktemp -d /tmp/kovra-perm-bench.XXXXXX)"
  chmod 755 "$work"
  port="$(free_port)"
  trap 'pg_cluster_stop "$work/pg"; rm -rf "$work"' EXIT
  pg_cluster_start "$work/pg" "$port"
  export KOVRA_TEST_PG_URL="$(pg_cluster_url "$port" postgres)"
fi
"$build/bench/perm/perm_bench" "$KOVRA_TEST_PG_URL" "${1:-3000}"
