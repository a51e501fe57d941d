#!/usr/bin/env bash
# Channel tree and unread totals against a trivial signed-in route, on a fresh server and database.
# Needs a built server (KOVRA_SERVER_BIN, default build/apps/kovra-server/kovra-server) and
# PostgreSQL: KOVRA_TEST_PG_URL, or a private cluster that this script starts on a free port.
# Bounds: BENCH_CHANNELS (40), BENCH_MESSAGES per channel (100), BENCH_ROUNDS per measurement (60).
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
. bench/lib/bench.sh
bench_server_setup bench-projects
timeout 300 node bench/projects/tree-unread-bench.mjs
