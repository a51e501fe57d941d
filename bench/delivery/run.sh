#!/usr/bin/env bash
# One message until the 1,000th member has it, against ejabberd's group room of as many
# occupants, side by side in one run, with each server's memory per idle socket and per member
# once messages flow (bench.mjs says what is measured and its knobs). Installs the reference from
# Debian when it is missing (reference-setup.sh).
#
#   bench/delivery/run.sh [build-dir]      (default: build)
#
# Processors (taskset lists): BENCH_SERVER_CPUS (4,5) for our server and the reference in turn,
# BENCH_PG_CPUS (0-3) for a private PostgreSQL cluster started for the run, BENCH_CLIENT_CPUS
# (6,7) for the members and the sender.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
"$here/reference-setup.sh"
bench_begin bench-delivery
bench_server_build "${1:-build}"
bench_descriptors "${BENCH_MEMBERS:-1000}"
bench_database
export BENCH_PG_URL="$KOVRA_TEST_PG_URL" BENCH_WORK="$work" NODE_PATH="$root/tests/api/node_modules"
# The floor beside them: the writes alone (floor.c).
cc -O2 -pthread -o "$work/floor" "$here/floor.c"
export BENCH_FLOOR_BIN="$work/floor"
taskset -cp "${BENCH_CLIENT_CPUS:-6,7}" $$ >/dev/null
node "$here/bench.mjs"
