#!/usr/bin/env bash
# The real console window under Xvfb: its hints, a second start handing over the focus, its idle
# cost, and a close request that ends the console while the server it started keeps running.
set -euo pipefail
console="$1"
closer="$2"
here="$(dirname "$0")"
. "$here/lib.sh"
start_test kovra_console_window
port="$(hold_port)"
secret="$(python3 -c 'import secrets; print(secrets.token_hex(24))')"

psql_admin "CREATE DATABASE $db" >/dev/null
pg_hostport="$(sed -E 's#^postgresql://[^@]*@([^/]*)/.*#\1#' <<<"$KOVRA_TEST_PG_URL")"
mkdir -p "$work/data"
cat >"$work/data/server.json" <<JSON
{
  "databaseUrl": "postgresql://postgres@$pg_hostport/$db?schema=public",
  "port": $port,
  "accessSecret": "$secret",
  "refreshSecret": "$secret"
}
JSON

export KOVRA_SERVER_DATA_DIR="$work/data" KOVRA_SERVER_NO_SERVICE=1 KOVRA_PUBLIC_IP=127.0.0.1 KOVRA_CONSOLE_NO_SHELL=1
unset KOVRA_CONSOLE_AUTOPILOT
"$console" >"$work/out.log" 2>"$work/err.log" &
pid=$!

# The first window of a console under Xvfb's software renderer comes late on a busy machine; a
# console that ended has none coming.
window_or_end() { has_window "$pid" || ! kill -0 "$pid" 2>/dev/null; }
if ! wait_for 180 window_or_end || ! has_window "$pid"; then
  state="the console has ended"
  kill -0 "$pid" 2>/dev/null && state="the console still runs"
  display_answers && state="$state; $DISPLAY answers" || state="$state; $DISPLAY does not answer"
  fail "no window (waited up to 180 s); $state; it wrote: $(tail -5 "$work/out.log") / $(tail -5 "$work/err.log")"
fi
win="$(window_of "$pid")"
head -1 "$work/out.log" | grep -qx '\[+0 ms\] konsol açılıyor' || fail "first line: $(head -1 "$work/out.log")"

# Title, class and minimum size as the window announces them.
props="$(xprop -id "$win")"
grep -q 'WM_NAME(STRING) = "Kovra Server Console"\|WM_NAME(UTF8_STRING) = "Kovra Server Console"' <<<"$props" \
  || grep -q '_NET_WM_NAME(UTF8_STRING) = "Kovra Server Console"' <<<"$props" || fail "title: $props"
grep -q 'WM_CLASS(STRING) = "com.kovra.server", "com.kovra.server"' <<<"$props" || fail "class: $props"
grep -q 'program specified minimum size: 780 by 560' <<<"$props" || fail "minimum size: $props"
geometry="$(xwininfo -id "$win")"
grep -q 'Width: 1000' <<<"$geometry" && grep -q 'Height: 720' <<<"$geometry" || fail "size: $geometry"

# The console starts the configured server itself.
wait_for 120 healthy "$port" || fail "the server did not come up: $(tail -5 "$work/data/server.log" 2>/dev/null)"

# A second start hands the focus to the first window and leaves without a window or a line.
root="$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')"
xdotool windowfocus "$((root))" 2>/dev/null || true
! has_focus "$win" || fail "could not move the focus away"
set +e
second_out="$(timeout 30 "$console" 2>&1)"; code=$?
set -e
[ "$code" = 0 ] || fail "second start exited $code"
[ -z "$second_out" ] || fail "second start wrote: $second_out"
wait_for 60 has_focus "$win" || fail "the first window did not get the focus"

# Idle, it sleeps: under a tenth of a core over 20 s. The processor time is the console's own
# (all its threads, from /proc), not the time that passed, so a busy machine that keeps its work
# waiting does not add to it; its idle work (a redraw at each status refresh) takes a few ticks
# of the 200 here. Under AddressSanitizer the same work costs about four times as much; a console
# that did not sleep would still take a whole core.
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"
limit=$(( hz * 2 ))
# (GCC links the sanitizer's runtime as libasan, clang into the program: its name is in both.)
grep -qa __asan_init "/proc/$pid/exe" && limit=$(( limit * 4 ))
t0="$(ticks "$pid")"
sleep 20
t1="$(ticks "$pid")"
used=$(( t1 - t0 ))
[ "$used" -lt "$limit" ] || fail "idle for 20 s it used $used ticks of $hz per second (at most $limit)"

# A close request ends the console; the server stays.
"$closer" "$pid" || fail "close request not sent"
set +e
wait "$pid"; code=$?
set -e
pid=""
[ "$code" = 0 ] || fail "console exited $code after the close request"
[ "$(tail -1 "$work/out.log" | sed 's/^\[+[0-9]* ms\] //')" = "pencere kapatıldı; API arka planda bırakıldı" ] \
  || fail "last line: $(tail -1 "$work/out.log")"
healthy "$port" || fail "the server stopped with the console"
echo "1 passed, 0 failed"
