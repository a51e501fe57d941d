#!/usr/bin/env bash
# Channel message benchmark: POST to a channel with 200 members (100 of them connected over
# WebSocket) and GET the newest 50 messages of a channel holding 100,000, at 16 concurrent
# clients, side by side with the same SQL statements run alone through pgbench.
#
#   bench/messages/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_REQUESTS (per scenario, default 4000), BENCH_CLIENTS (default 16),
# BENCH_PG_PORT (default: a free port).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
server_bin="$build/apps/kovra-server/kovra-server"
[ -x "$server_bin" ] || { echo "no server binary at $server_bin (build it first)" >&2; exit 1; }

. "$root/scripts/lib/pg.sh"
work="$(mktemp -d /tmp/kovra-bench-msg.XXXXXX)"
chmod 755 "$work"
port="${BENCH_PG_PORT:-$(free_port)}"
cleanup() {
  set +e
  pg_cluster_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

# The statement log (JSON lines) lets the bench read back the statements of one request.
pg_cluster_start "$work/pg" "$port"
psql -q "$(pg_cluster_url "$port" postgres)" -c "ALTER SYSTEM SET logging_collector = on" \
  -c "ALTER SYSTEM SET log_destination = 'jsonlog'" -c "ALTER SYSTEM SET log_directory = 'log'" \
  -c "ALTER SYSTEM SET log_filename = 'bench.log'" >/dev/null
pg_cluster_stop "$work/pg"
pg_cluster_start "$work/pg" "$port"

export KOVRA_SERVER_BIN="$server_bin"
export BENCH_PG_URL="$(pg_cluster_url "$port" postgres)"
export BENCH_PG_LOG="$work/pg/log/bench.json"
export BENCH_WORK="$work"
export PGBENCH="$(pg_bin_dir)/pgbench"
[ -x "$PGBENCH" ] || PGBENCH="$(command -v pgbench)"
export NODE_PATH="$root/tests/api/node_modules"
node "${BENCH_SCRIPT:-$here/bench.mjs}"
