#!/usr/bin/env bash
# Cluster mode's cost, side by side in one run: a POST to a channel of 1,050 members online split
# over two servers against all on one; a message from server A reaching 1,000 sockets on B against
# 1,000 on A; the deliveries a second of two servers on two processors each against one; and what
# one connection's NOTIFY carries. Each comparison alternates its sides over BENCH_ROUNDS rounds
# and prints every round's ratio and the median (see bench.mjs for the knobs).
#
#   bench/cluster/run.sh [build-dir]      (default: build)
#
# Processors (taskset lists): BENCH_PG_CPUS (0,1) for a private PostgreSQL cluster started for the
# run, BENCH_A_CPUS (2,3) for the one server and server A, BENCH_B_CPUS (4,5) for server B,
# BENCH_CLIENT_CPUS (6,7) for the load and the sockets. The load average is printed at the start
# and at the end: figures of a busy machine are not those of a quiet one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
. "$root/scripts/lib/pg.sh"
export BENCH_PG_CPUS="${BENCH_PG_CPUS:-0,1}" BENCH_A_CPUS="${BENCH_A_CPUS:-2,3}" BENCH_B_CPUS="${BENCH_B_CPUS:-4,5}"
export BENCH_CLIENT_CPUS="${BENCH_CLIENT_CPUS:-6,7}"

bench_begin bench-cluster
bench_server_build "${1:-build}"
bench_descriptors 8000
port="$(hold_port)"
bench_cluster="$work/pg"
# The cluster's processes inherit the processors of the shell that starts them.
taskset -cp "$BENCH_PG_CPUS" $$ >/dev/null
pg_cluster_start "$bench_cluster" "$port"
taskset -cp "$BENCH_CLIENT_CPUS" $$ >/dev/null
export BENCH_PG_URL="$(pg_cluster_url "$port" postgres)" BENCH_WORK="$work"
export PGBENCH="$(pg_bin_dir)/pgbench"
node "$here/bench.mjs"
