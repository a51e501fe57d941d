#!/usr/bin/env bash
# scripts/run as an operator uses it, on a run folder of its own and free ports: a second start
# while one runs, the signals that end a run, a changed PORT, and backup then restore of the local
# run with the README's commands.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${KOVRA_SERVER_BIN:?KOVRA_SERVER_BIN is not set}"
. "$root/scripts/lib/pg.sh"

work="$(mktemp -d /tmp/kovra-run-test.XXXXXX)"
chmod 755 "$work"
export KOVRA_RUN_DIR="$work/run"
export KOVRA_RUN_PG_PORT="$(free_port)"
export KOVRA_SERVER_BIN="$bin"
data="$KOVRA_RUN_DIR/data"
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pg_cluster_stop "$KOVRA_RUN_DIR/pg"
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "not ok - $*"
  for f in "$work"/*.out "$data/server.log"; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
  exit 1
}
pass() { echo "ok - $*"; }

# start_run PORT NAME: scripts/run in the background (as with &), output in $work/NAME.out.
start_run() {
  PORT="$1" "$root/scripts/run" >"$work/$2.out" 2>&1 &
  run_pid=$!
  pids+=("$run_pid")
}
wait_health() {
  local port="$1" i
  for i in $(seq 600); do
    if curl -s -m 1 -o /dev/null "http://127.0.0.1:$port/health"; then return 0; fi
    sleep 0.1
  done
  return 1
}
# A route that needs the database: 200 only while the cluster answers.
db_status() { curl -s -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/setup/status" || true; }
servers_of_run() {
  local pid
  for pid in $(pgrep -x kovra-server 2>/dev/null || true); do
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "KOVRA_SERVER_DATA_DIR=$data"; then echo "$pid"; fi
  done
}
cluster_running() { [ -f "$KOVRA_RUN_DIR/pg/postmaster.pid" ]; }
# ended_cleanly PID PORT: the run ends within 60 s and leaves no server, no open port and no cluster.
ended_cleanly() {
  local pid="$1" port="$2" i
  for i in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$pid" 2>/dev/null || fail "scripts/run still running after the signal"
  [ -z "$(servers_of_run)" ] || fail "a server of the run is left: $(servers_of_run)"
  ! curl -s -m 1 -o /dev/null "http://127.0.0.1:$port/health" || fail "port $port still answers"
  ! cluster_running || fail "the cluster still runs"
}
pg() { psql "$(pg_cluster_url "$KOVRA_RUN_PG_PORT" kovra)" -Atqc "$1"; }

port1="$(free_port)"
start_run "$port1" first
first=$run_pid
wait_health "$port1" || fail "the first run does not answer on $port1"
[ "$(db_status "$port1")" = 200 ] || fail "database route of the first run"
grep -q "listening on 0.0.0.0:$port1, http://127.0.0.1:$port1" "$work/first.out" || fail "banner of the first run"
pass "scripts/run serves on the port it prints"

[ "$(pg 'SHOW fsync'),$(pg 'SHOW synchronous_commit'),$(pg 'SHOW full_page_writes')" = "on,on,on" ] \
  || fail "the run cluster is not durable"
pass "the run cluster keeps fsync, synchronous commits and full-page writes"

start_run "$port1" second
second=$run_pid
for i in $(seq 300); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$second" 2>/dev/null || fail "the second run did not end"
wait "$second" || fail "the second run exited with $?"
grep -q "already runs" "$work/second.out" || fail "the second run does not say that a server runs"
grep -q "port $port1" "$work/second.out" || fail "the second run does not name the port"
[ "$(db_status "$port1")" = 200 ] || fail "the first run lost its database after the second start"
pass "a second scripts/run leaves the first alone"

# backup, then restore in place with the README's commands: the server stops for the restore,
# the cluster stays up, and the restored server runs under the first run's watch.
curl -s -m 10 -o /dev/null -H 'content-type: application/json' \
  -d '{"email":"admin@run.test","username":"runadmin","displayName":"Run Admin","password":"Parola123","passwordConfirm":"Parola123"}' \
  "http://127.0.0.1:$port1/setup/admin"
[ "$(pg "SELECT count(*) FROM \"User\" WHERE username = 'runadmin'")" = 1 ] || fail "admin not created"
KOVRA_SERVER_DATA_DIR="$data" "$bin" backup "$work/run.tar.gz" >"$work/backup.out" 2>&1 || fail "backup failed"
pg "DELETE FROM \"Session\"; DELETE FROM \"User\" WHERE username = 'runadmin'" >/dev/null
KOVRA_SERVER_DATA_DIR="$data" "$bin" restore "$work/run.tar.gz" >"$work/restore.out" 2>&1 || fail "restore failed"
grep -q "Yedek başarıyla yüklendi." "$work/restore.out" || fail "restore did not report success"
wait_health "$port1" || fail "no server after the restore"
[ "$(pg "SELECT count(*) FROM \"User\" WHERE username = 'runadmin'")" = 1 ] || fail "the restored row is missing"
[ "$(db_status "$port1")" = 200 ] || fail "database route after the restore"
kill -0 "$first" 2>/dev/null || fail "scripts/run ended with the restore"
pass "backup and restore of the local run"

kill -TERM "$first"
ended_cleanly "$first" "$port1"
pass "SIGTERM ends the restored server and then the cluster"

port2="$(free_port)"
start_run "$port2" third
third=$run_pid
wait_health "$port2" || fail "the run with a new PORT does not answer on $port2"
grep -q "http://127.0.0.1:$port2" "$work/third.out" || fail "banner does not show the new port"
! curl -s -m 1 -o /dev/null "http://127.0.0.1:$port1/health" || fail "the old port still answers"
[ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$data/server.json")" = "$port2" ] \
  || fail "server.json does not hold the new port"
pass "a changed PORT is served and printed"

kill -HUP "$third"
ended_cleanly "$third" "$port2"
pass "SIGHUP ends the server and then the cluster"
