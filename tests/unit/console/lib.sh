# Helpers of the console's window tests: waiting for conditions, the server's health and its
# local stop request, and a database of the private cluster (KOVRA_TEST_PG_URL).
. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/run.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/pg.sh"
fail() { echo "FAIL: $*"; exit 1; }

# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds; false after SECONDS.
wait_for() {
  local limit="$1"; shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

healthy() {
  python3 - "$1" <<'PY'
import json, sys, urllib.request
try:
    with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/health", timeout=2) as r:
        sys.exit(0 if json.load(r).get("status") == "ok" else 1)
except Exception:
    sys.exit(1)
PY
}
silent() { ! healthy "$1"; }

# stop_server PORT SECRET: the server's local stop request.
stop_server() {
  python3 - "$1" "$2" <<'PY'
import hmac, hashlib, json, sys, urllib.request
token = hmac.new(sys.argv[2].encode(), b"kovra-stop1", hashlib.sha256).hexdigest()
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/updates/stop", data=json.dumps({"token": token}).encode(),
                             headers={"Content-Type": "application/json"}, method="POST")
try:
    urllib.request.urlopen(req, timeout=4)
except Exception:
    pass
PY
}

# of_this_test PID: true when the process was given a data folder inside this test's folder, so
# that a port taken again by another test's server after this one's ended is left alone.
of_this_test() {
  local proc_data_dir
  process_data_dir "$1"
  case "$proc_data_dir" in "$work"/*) return 0 ;; esac
  return 1
}

# The pid of whatever listens on the loopback port (empty when nothing does).
listener_pid() {
  ss -ltnpH "sport = :$1" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1
}

psql_admin() {
  "${KOVRA_PG_BIN:+$KOVRA_PG_BIN/}psql" "$KOVRA_TEST_PG_URL" -v ON_ERROR_STOP=1 -qAt -c "$1"
}

# The window of a process (visible ones only), or nothing yet.
window_of() { xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -1; }
has_window() { test -n "$(window_of "$1")"; }
has_focus() { test "$(xdotool getwindowfocus 2>/dev/null)" = "$1"; }
display_answers() { xdpyinfo >/dev/null 2>&1; }

# The state of one test script: its folder, database, server port and console process, all
# cleaned up when it ends (a server still listening on the port is stopped, then killed).
start_test() {
  [ -n "${KOVRA_TEST_PG_URL:-}" ] || fail "KOVRA_TEST_PG_URL is not set"
  work="$(mktemp -d)"
  db="$1_$$"
  port=""
  pid=""
  secret=""
  trap end_test EXIT
}
end_test() {
  [ -n "$pid" ] && own_child "$pid" && kill "$pid" 2>/dev/null || true
  if [ -n "$port" ]; then
    if [ -n "$secret" ] && healthy "$port"; then stop_server "$port" "$secret"; wait_for 20 silent "$port" || true; fi
    local left; left="$(listener_pid "$port")"
    [ -n "$left" ] && of_this_test "$left" && kill -9 "$left" 2>/dev/null || true
  fi
  psql_admin "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}

# configured_data DIR PORT SECRET: a data folder whose server.json names the test's database
# ($db, created here) on the private cluster, without a password, and the API port.
configured_data() {
  psql_admin "CREATE DATABASE $db" >/dev/null
  local hostport
  hostport="$(sed -E 's#^postgresql://[^@]*@([^/]*)/.*#\1#' <<<"$KOVRA_TEST_PG_URL")"
  mkdir -p "$1"
  printf '{\n  "databaseUrl": "postgresql://postgres@%s/%s?schema=public",\n  "port": %s,\n  "accessSecret": "%s",\n  "refreshSecret": "%s"\n}' \
    "$hostport" "$db" "$2" "$3" "$3" >"$1/server.json"
}

# start_console: the console in the background ($pid, its output in $work), its window ($win), once
# the server on $port answers and the window shows it running (the state file $state). The
# pointer waits in a corner, away from the window.
start_console() {
  xdotool mousemove 1279 1023 2>/dev/null || true
  "$console" >"$work/out.log" 2>"$work/err.log" &
  pid=$!
  wait_for 180 has_window "$pid" || fail "no window: $(tail -5 "$work/err.log")"
  win="$(window_of "$pid")"
  wait_for 120 healthy "$port" || fail "the server did not come up: $(tail -5 "$work/data/server.log" 2>/dev/null)"
  wait_for 60 state_has "status=healthy" || fail "the window never showed the running server: $(cat "$state")"
}

# state_has LINE: the console's state file (KOVRA_CONSOLE_STATE_FILE=$state) holds the line.
state_has() { grep -qxF -- "$1" "$state" 2>/dev/null; }

# click_at X Y: a click at a point of the console's window ($win). The pointer stays there; the
# window takes its moves and the click in the order they came, after the keys sent before them.
click_at() {
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1
}
