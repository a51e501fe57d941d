#!/usr/bin/env bash
# scripts/run as an operator uses it, on a run folder of its own and ports held for it
# (hold_port): a second start while one runs, the signals that end a run, a changed PORT, backup
# then restore of the local run (also with the README's commands as written, from a checkout-like
# folder with relative paths), a run killed with SIGKILL followed by a new run, and the server
# stopped and started again under a run as the console does it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${KOVRA_SERVER_BIN:?KOVRA_SERVER_BIN is not set}"
. "$root/scripts/lib/pg.sh"
. "$root/scripts/lib/run.sh"

work="$(mktemp -d /tmp/kovra-run-test.XXXXXX)"
chmod 755 "$work"
# A folder laid out like the checkout, so that the README's relative paths hold from it.
checkout="$work/checkout"
mkdir -p "$checkout/build/apps/kovra-server"
ln -s "$bin" "$checkout/build/apps/kovra-server/kovra-server"
export KOVRA_RUN_DIR="$checkout/.run"
export KOVRA_RUN_PG_PORT="$(hold_port)"
export KOVRA_SERVER_BIN="$bin"
data="$KOVRA_RUN_DIR/data"
pids=()
finish() {
  for p in "${pids[@]}"; do own_child "$p" && kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for p in $(folder_processes "$data") $(follower_of "$KOVRA_RUN_DIR/log-follower.pid" server.log); do
    kill -KILL "$p" 2>/dev/null || true
  done
  pg_cluster_stop "$KOVRA_RUN_DIR/pg"
  rm -rf "$work"
}
trap finish EXIT
# A command that fails outside a check ends the test (set -e): say which, so that it is not silent.
trap 'echo "not ok - line $LINENO: \"$BASH_COMMAND\" failed"' ERR

fail() {
  echo "not ok - $*"
  for f in "$work"/*.out "$data/server.log"; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
  exit 1
}
pass() { echo "ok - $*"; }

# start_run PORT NAME [HOST]: scripts/run in the background (as with &), output in $work/NAME.out.
# SIGHUP starts at its default, as in an operator's shell, even when this test runs under nohup
# (env execs the script, so $! is the run's own pid).
start_run() {
  PORT="$1" HOST="${3:-}" env --default-signal=HUP "$root/scripts/run" >"$work/$2.out" 2>&1 &
  run_pid=$!
  pids+=("$run_pid")
  run_outs[$run_pid]="$work/$2.out"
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
servers_of_run() { folder_servers "$data"; }
cluster_running() { [ -f "$KOVRA_RUN_DIR/pg/postmaster.pid" ]; }
# ended_cleanly PID PORT: the run ends and leaves no server, no open port and no cluster. The end
# includes the durable cluster's shutdown checkpoint, which on a machine busy writing may take a
# while: 180 s at most.
ended_cleanly() {
  local pid="$1" port="$2" deadline=$((SECONDS + 180))
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  ! kill -0 "$pid" 2>/dev/null || fail "scripts/run still running after the signal"
  [ -z "$(servers_of_run)" ] || fail "a server of the run is left: $(servers_of_run)"
  ! curl -s -m 1 -o /dev/null "http://127.0.0.1:$port/health" || fail "port $port still answers"
  ! cluster_running || fail "the cluster still runs"
  [ -z "$(follower_of "$KOVRA_RUN_DIR/log-follower.pid" server.log)" ] || fail "the log follower is left"
  grep -q "Kovra: stopping the server" "$(out_of "$pid")" || fail "the run does not say that it stops the server"
  grep -q "Kovra: stopping PostgreSQL" "$(out_of "$pid")" || fail "the run does not say that it stops PostgreSQL"
  [ "$(tail -n 1 "$(out_of "$pid")")" = "Kovra: stopped." ] || fail "the run does not end with saying it stopped"
}
# The output file of a run started by start_run.
declare -A run_outs
out_of() { echo "${run_outs[$1]}"; }
# wait_output FILE TEXT [COUNT]: up to 60 s for TEXT to appear in FILE (on COUNT lines, default 1).
wait_output() {
  local i
  for i in $(seq 600); do [ "$(grep -cF "$2" "$1" 2>/dev/null)" -ge "${3:-1}" ] 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# The server's stop request, signed with the access secret of server.json, as the console sends it.
stop_request() {
  local secret token
  secret="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accessSecret"])' "$data/server.json")"
  token="$(printf %s "kovra-stop1" | openssl dgst -sha256 -hmac "$secret" -r | cut -d' ' -f1)"
  curl -s -m 5 -o /dev/null -H 'content-type: application/json' -d "{\"token\":\"$token\"}" \
    "http://127.0.0.1:$1/updates/stop" || true
}
# readme_command WORD: the README's maintenance command line that ends with "WORD my-backup.tar.gz".
readme_command() {
  sed -n "s/^    \(\(HOST=[^ ]* \)\?KOVRA_SERVER_DATA_DIR=.* $1 my-backup\.tar\.gz\)\$/\1/p" "$root/README.md" | head -n 1
}
pg() { psql "$(pg_cluster_url "$KOVRA_RUN_PG_PORT" kovra)" -Atqc "$1"; }

port1="$(hold_port)"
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
status=0
wait "$second" || status=$?
[ "$status" = 1 ] || fail "the second run exited with $status, not 1"
grep -q "already runs" "$work/second.out" || fail "the second run does not say that a server runs"
grep -q "port $port1" "$work/second.out" || fail "the second run does not name the port"
[ "$(db_status "$port1")" = 200 ] || fail "the first run lost its database after the second start"
pass "a second scripts/run leaves the first alone and exits 1"

# Run as root, a run folder inside a folder closed to others: postgres cannot reach it, and the
# run says so, names the folder and how to mend it, and ends before it builds or starts anything.
if [ "$(id -u)" = 0 ]; then
  mkdir -m 0700 "$work/closed"
  status=0
  KOVRA_RUN_DIR="$work/closed/run" KOVRA_SERVER_BIN=/nonexistent "$root/scripts/run" >"$work/closed.out" 2>&1 || status=$?
  [ "$status" = 1 ] || fail "a run in a closed folder exited with $status"
  grep -q "postgres, which cannot reach $work/closed/run: $work/closed (mode 700, owner root) is closed to it. Open it to others (chmod o+x $work/closed)" \
    "$work/closed.out" || fail "a run in a closed folder does not name the folder and the mend"
  [ ! -e "$work/closed/run/pg" ] && [ ! -e "$work/closed/run/run.pid" ] || fail "a run in a closed folder left a cluster or its pid file"
  pass "a run folder that postgres cannot reach is refused before anything starts"
fi

# backup, then restore in place with the README's commands: the server stops for the restore,
# the cluster stays up, and the restored server runs under the first run's watch.
# The password's hashing may take a while on a busy machine (and in a sanitized build).
curl -s -m 120 -o /dev/null -H 'content-type: application/json' \
  -d '{"email":"admin@run.test","username":"runadmin","displayName":"Run Admin","password":"Parola123","passwordConfirm":"Parola123"}' \
  "http://127.0.0.1:$port1/setup/admin" || fail "the admin request got no answer"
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

# The README's own commands, from the checkout with its relative data folder: the run must know
# the restore's processes as its own and keep serving through it.
backup_cmd="$(readme_command backup)"
restore_cmd="$(readme_command restore)"
[ -n "$backup_cmd" ] && [ -n "$restore_cmd" ] || fail "the README's backup and restore commands are not found"
(cd "$checkout" && bash -c "$backup_cmd") >"$work/readme-backup.out" 2>&1 || fail "the README's backup failed"
[ -f "$checkout/my-backup.tar.gz" ] || fail "the README's backup wrote no my-backup.tar.gz"
pg "DELETE FROM \"Session\"; DELETE FROM \"User\" WHERE username = 'runadmin'" >/dev/null
(cd "$checkout" && bash -c "$restore_cmd") >"$work/readme-restore.out" 2>&1 || fail "the README's restore failed"
grep -q "Yedek başarıyla yüklendi." "$work/readme-restore.out" || fail "the README's restore did not report success"
wait_health "$port1" || fail "no server after the README's restore"
[ "$(pg "SELECT count(*) FROM \"User\" WHERE username = 'runadmin'")" = 1 ] || fail "the row is missing after the README's restore"
[ "$(db_status "$port1")" = 200 ] || fail "database route after the README's restore"
kill -0 "$first" 2>/dev/null || fail "scripts/run ended with the README's restore"
[ -n "$(servers_of_run)" ] || fail "the run does not see the restored server as its own"
pass "the README's backup and restore, with the relative data folder, while scripts/run serves"

kill -TERM "$first"
ended_cleanly "$first" "$port1"
pass "SIGTERM ends the restored server and then the cluster"

port2="$(hold_port)"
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

# A run killed with SIGKILL leaves its server, cluster and log follower: the next run names them,
# stops them and starts afresh.
port3="$(hold_port)"
start_run "$port3" fourth
fourth=$run_pid
wait_health "$port3" || fail "the fourth run does not answer on $port3"
old_server="$(servers_of_run)"
old_follower="$(follower_of "$KOVRA_RUN_DIR/log-follower.pid" server.log)"
[ -n "$old_server" ] && [ -n "$old_follower" ] || fail "no server or log follower for the fourth run"
old_processes="$(with_start $old_server $old_follower)"
# (the shell's note that its job was killed goes nowhere)
{ kill -KILL "$fourth"; wait "$fourth"; } 2>/dev/null || true
cluster_running || fail "the cluster did not outlive SIGKILL (the case is not set up)"
start_run "$port3" fifth 127.0.0.1
fifth=$run_pid
wait_output "$work/fifth.out" "Kovra: listening on" || fail "the run after SIGKILL does not start"
wait_health "$port3" || fail "the run after SIGKILL does not answer on $port3"
grep -q "ended without stopping; left behind: the server (pid $old_server), PostgreSQL, the log follower" "$work/fifth.out" \
  || fail "the run after SIGKILL does not say what it found"
grep -q "already runs" "$work/fifth.out" && fail "the run after SIGKILL takes the dead run for a live one"
[ -z "$(running_of $old_processes)" ] || fail "the old server or log follower is still running"
[ "$(db_status "$port3")" = 200 ] || fail "database route of the run after SIGKILL"
pass "a run after SIGKILL stops the leftovers and starts afresh"

# The console's stop and start under a run narrowed to HOST=127.0.0.1: the run and its cluster
# stay, it says so, and the server the console starts is the run's to stop. The "runs again" line
# names where that server really listens: every interface when the console's environment has no
# HOST, which it calls wider than the run's; the run's own address when it has.
grep -q "listening on 127.0.0.1:$port3, http://127.0.0.1:$port3" "$work/fifth.out" || fail "banner of the narrowed run"
restarts=0
for restart_host in "" 127.0.0.1; do
  restarts=$((restarts + 1))
  stop_request "$port3"
  wait_output "$work/fifth.out" "Kovra: the server ended" "$restarts" || fail "the run does not say that the server ended"
  kill -0 "$fifth" 2>/dev/null || fail "scripts/run ended with the server"
  cluster_running && [ "$(pg 'SELECT 1')" = 1 ] || fail "the cluster went away with the server"
  ! curl -s -m 1 -o /dev/null "http://127.0.0.1:$port3/health" || fail "the server still answers after the stop request"
  (cd "$checkout" && env -u HOST ${restart_host:+HOST=$restart_host} KOVRA_SERVER_DATA_DIR=.run/data \
    KOVRA_SERVER_NO_SERVICE=1 build/apps/kovra-server/kovra-server --kovra-server) >"$work/console-start.out" 2>&1 &
  pids+=("$!")
  wait_health "$port3" || fail "the server started again does not answer"
  [ "$(db_status "$port3")" = 200 ] || fail "database route of the server started again"
  wait_output "$work/fifth.out" "runs again" "$restarts" || fail "the run does not say that the server runs again"
  kill -0 "$fifth" 2>/dev/null || fail "scripts/run ended after the new start"
  line="$(grep -F "runs again" "$work/fifth.out" | tail -n 1)"
  if [ -z "$restart_host" ]; then
    case "$line" in
      *"listening on 0.0.0.0:$port3, http://127.0.0.1:$port3; that is wider than this run's HOST=127.0.0.1"*) ;;
      *) fail "the line of a server on every interface under a narrowed run: $line" ;;
    esac
  else
    case "$line" in
      *"listening on 127.0.0.1:$port3, http://127.0.0.1:$port3") ;;
      *) fail "the line of a server on the run's own address: $line" ;;
    esac
  fi
done
pass "the server stops and starts again under the run, which keeps the cluster and names where it listens"

kill -INT "$fifth"
ended_cleanly "$fifth" "$port3"
pass "SIGINT ends the server started again and then the cluster"
