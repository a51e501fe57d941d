#!/usr/bin/env bash
# How one POST's cost grows with the members online: 50 and 1,050 of a 1,051-member project
# connected over WebSocket, sequential POSTs at each step (growth.mjs), this build in alternating
# rounds with another build and with the npm socket.io server emitting one event of the same size
# to as many sockets (reference-growth.mjs). Bounded by BENCH_TIME_LIMIT seconds per wait (default 300).
#
#   bench/messages/growth.sh [build-dir]      (default: build)
#
# The servers run on BENCH_SERVER_CPUS (4,5), the clients on BENCH_CLIENT_CPUS (6,7), a private
# cluster on BENCH_PG_CPUS (0-3).
#
# Environment: BENCH_ONLINE (50,1050), BENCH_MEMBERS (one more than the largest step), BENCH_POSTS (30),
# BENCH_ROUNDS (3), BENCH_BASELINE_BIN (another server build, e.g. main's; none by default),
# BENCH_REFERENCE (0: without the npm server), BENCH_PAUSE_MS (50),
# KOVRA_TEST_PG_URL (a superuser URL; without it a private cluster is started for the run).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
bench_begin bench-growth
bench_server_build "${1:-build}"
bench_database
bench_descriptors "${BENCH_MEMBERS:-5001}"
export BENCH_PG_URL="$KOVRA_TEST_PG_URL" BENCH_WORK="$work" NODE_PATH="$root/tests/api/node_modules"
node "$here/growth.mjs"
