# Pieces the benchmark scripts share. Source it with `root` set to the checkout; it keeps its own
# state in variables that start with bench_.

# bench_begin NAME: a work folder in $work, removed at exit together with the servers that
# bench_start started and the cluster that bench_database started.
bench_begin() {
  work="$(mktemp -d "/tmp/kovra-$1.XXXXXX")"
  chmod 755 "$work"
  bench_pids=()
  bench_cluster=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$bench_cluster" ]; then pg_cluster_stop "$bench_cluster"; fi
  rm -rf "$work"
}

# bench_database: KOVRA_TEST_PG_URL when it is set; otherwise a private cluster on a free port
# for the run, whose URL it exports as KOVRA_TEST_PG_URL.
bench_database() {
  . "$root/scripts/lib/pg.sh"
  if [ -z "${KOVRA_TEST_PG_URL:-}" ]; then
    local port
    port="$(hold_port)"
    bench_cluster="$work/pg"
    pg_cluster_start "$bench_cluster" "$port"
    bench_pin_cluster
    export KOVRA_TEST_PG_URL="$(pg_cluster_url "$port" postgres)"
  fi
}

# bench_server_setup NAME: bench_begin NAME, bench_server_bin and bench_database, the start of the
# benchmarks that drive a built server on a fresh database.
bench_server_setup() {
  bench_begin "$1"
  bench_server_bin
  bench_database
}

# bench_server_build [BUILD-DIR]: exports KOVRA_SERVER_BIN as the server of that build folder (a
# path under the checkout unless absolute; default build), then bench_server_bin.
bench_server_build() {
  local build="${1:-build}"
  case "$build" in /*) ;; *) build="$root/$build" ;; esac
  export KOVRA_SERVER_BIN="$build/apps/kovra-server/kovra-server"
  bench_server_bin
}

# bench_server_bin: exports KOVRA_SERVER_BIN (default: the server of build/) or fails.
bench_server_bin() {
  export KOVRA_SERVER_BIN="${KOVRA_SERVER_BIN:-$root/build/apps/kovra-server/kovra-server}"
  [ -x "$KOVRA_SERVER_BIN" ] || { echo "no server binary at $KOVRA_SERVER_BIN" >&2; exit 1; }
}

# bench_descriptors CLIENTS: room for that many clients in the load processes and in the server
# (as far as the hard limit allows).
bench_descriptors() {
  local want=$(($1 * 2 + 1024)) hard
  hard="$(ulimit -Hn)"
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then want="$hard"; fi
  ulimit -n "$want"
}

# bench_start COMMAND...: starts a server that prints "listening <port> [<more>]" and waits for
# that line (60 s at most); sets PORT, LISTENING (the <more>) and SERVER_PID.
bench_start() {
  local out="$work/start.out"
  "$@" >"$out" 2>&1 &
  SERVER_PID=$!
  bench_pids+=("$SERVER_PID")
  for _ in $(seq 600); do
    if grep -q '^listening ' "$out"; then break; fi
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  PORT="$(sed -n 's/^listening \([0-9]*\).*/\1/p' "$out" | head -1)"
  LISTENING="$(sed -n 's/^listening [0-9]* \(.*\)$/\1/p' "$out" | head -1)"
  [ -n "$PORT" ] || { cat "$out" >&2; exit 1; }
}

# bench_stop: ends the server of the last bench_start.
bench_stop() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
}

# bench_broadcast_settings: the settings of the broadcast benchmarks from the environment, with
# their defaults; fails unless the npm packages of tests/api are installed. The hosts run with
# their own outgoing-queue settings unless QUEUE (packets) is set.
bench_broadcast_settings() {
  CLIENTS="${CLIENTS:-2000}"
  BROADCASTS="${BROADCASTS:-1000}"
  WORKERS="${WORKERS:-8}"
  TIME_LIMIT="${TIME_LIMIT:-60}"
  CYCLES="${CYCLES:-0}"
  QUEUE="${QUEUE:-}"
  [ -d "$root/tests/api/node_modules/socket.io" ] || { echo "run: (cd tests/api && npm ci)" >&2; exit 1; }
}

# bench_round LABEL COMMAND...: prints LABEL, starts the server COMMAND (bench_start), measures it
# with the caller's run_load, prints the result indented and keeps it in ROUND, and stops the server.
bench_round() {
  echo "$1"
  shift
  bench_start "$@"
  ROUND="$(run_load)"
  echo "  $ROUND"
  bench_stop
}

# bench_compare OURS REFERENCE [REFERENCE-2]: the side-by-side lines of the rounds; fails the run
# when any lost an event.
bench_compare() {
  node "$root/bench/lib/compare.mjs" "$@"
}

# bench_pin_cluster: moves the processes of the private cluster onto BENCH_PG_CPUS (default 0-3),
# away from the processors of the server (BENCH_SERVER_CPUS, default 4,5) and of the load generator
# (BENCH_CLIENT_CPUS, default 6,7); the backends it starts later inherit the setting.
bench_pin_cluster() {
  local pid p
  pid="$(head -1 "$bench_cluster/postmaster.pid")"
  for p in "$pid" $(pgrep -P "$pid"); do taskset -a -p -c "${BENCH_PG_CPUS:-0-3}" "$p" >/dev/null; done
}

# bench_sql_cluster: a private cluster for the run (after bench_begin) that logs as JSON lines,
# so that bench/lib/sql.mjs can read back the statements of one request; exports BENCH_PG_URL,
# BENCH_PG_LOG, BENCH_WORK, PGBENCH and NODE_PATH (the npm packages of tests/api). With
# BENCH_PG_PRELOAD (say, pg_stat_statements) the cluster loads those libraries.
bench_sql_cluster() {
  . "$root/scripts/lib/pg.sh"
  local port="${BENCH_PG_PORT:-$(hold_port)}"
  bench_cluster="$work/pg"
  pg_cluster_start "$bench_cluster" "$port"
  psql -q "$(pg_cluster_url "$port" postgres)" -c "ALTER SYSTEM SET logging_collector = on" \
    -c "ALTER SYSTEM SET log_destination = 'jsonlog'" -c "ALTER SYSTEM SET log_directory = 'log'" \
    -c "ALTER SYSTEM SET log_filename = 'bench.log'" >/dev/null
  if [ -n "${BENCH_PG_PRELOAD:-}" ]; then
    psql -q "$(pg_cluster_url "$port" postgres)" -c "ALTER SYSTEM SET shared_preload_libraries = '$BENCH_PG_PRELOAD'" >/dev/null
  fi
  pg_cluster_stop "$bench_cluster"
  pg_cluster_start "$bench_cluster" "$port"
  bench_pin_cluster
  export BENCH_PG_URL="$(pg_cluster_url "$port" postgres)"
  export BENCH_PG_LOG="$work/pg/log/bench.json"
  export BENCH_WORK="$work"
  PGBENCH="$(pg_bin_dir)/pgbench"
  [ -x "$PGBENCH" ] || PGBENCH="$(command -v pgbench)"
  export PGBENCH
  export NODE_PATH="$root/tests/api/node_modules"
}

# bench_sql_run NAME SCRIPT [BUILD_DIR]: runs the node SCRIPT of a SQL-side benchmark against the
# server of BUILD_DIR (default build, relative to the checkout) and a private cluster of
# bench_sql_cluster, in a work folder of bench_begin NAME.
bench_sql_run() {
  bench_begin "$1"
  bench_server_build "${3:-build}"
  bench_sql_cluster
  node "$2"
}
