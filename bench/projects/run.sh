#!/usr/bin/env bash
# Channel tree and unread totals against a trivial signed-in route, on a fresh server and database.
# Needs a built server (KOVRA_SERVER_BIN, default build/apps/kovra-server/kovra-server) and
# PostgreSQL: KOVRA_TEST_PG_URL, or a private cluster that this script starts on a free port.
# Bounds: BENCH_CHANNELS (40), BENCH_MESSAGES per channel (100), BENCH_ROUNDS per measurement (60).
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
work="$(mktemp -d /tmp/kovra-bench-projects.XXXXXX)"
chmod 755 "$work"
cluster=""
cleanup() {
  if [ -n "$cluster" ]; then pg_cluster_stop "$cluster"; fi
  rm -rf "$work"
}
trap cleanup EXIT
export KOVRA_SERVER_BIN="${KOVRA_SERVER_BIN:-$root/build/apps/kovra-server/kovra-server}"
[ -x "$KOVRA_SERVER_BIN" ] || { echo "no server binary at $KOVRA_SERVER_BIN" >&2; exit 1; }
if [ -z "${KOVRA_TEST_PG_URL:-}" ]; then
  . scripts/lib/pg.sh
  port="$(free_port)"
  cluster="$work/pg"
  pg_cluster_start "$cluster" "$port"
  export KOVRA_TEST_PG_URL="$(pg_cluster_url "$port" postgres)"
fi
timeout 300 node bench/projects/tree-unread-bench.mjs
