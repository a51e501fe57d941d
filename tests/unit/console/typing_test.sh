#!/usr/bin/env bash
# The PostgreSQL form of a configured installation, in the real window: it opens with the saved
# connection, its main button leaves server.json as it was, quick input into three fields in a row
# (a held BackSpace, text as fast as a password manager types it, a click to the next field soon
# after the last key) lands in the field it was typed into, in order, and the main button then
# saves what was typed; a burst of keys (Ctrl+A, typing 5 ms apart, ten BackSpaces 5 ms apart)
# reaches the field whole and in order, and the window left alone after typing sleeps like a
# freshly opened one. The field values come from the console's state file
# (KOVRA_CONSOLE_STATE_FILE); the checks wait (bounded) for what the window shows and compare no
# times.
set -euo pipefail
console="$1"
here="$(dirname "$0")"
. "$here/lib.sh"
start_test kovra_console_typing
port="$(hold_port)"
secret="$(python3 -c 'import secrets; print(secrets.token_hex(24))')"
configured_data "$work/data" "$port" "$secret"
cp -p "$work/data/server.json" "$work/saved.json"
state="$work/state"
pg_hostport="$(sed -E 's#^postgresql://[^@]*@([^/]*)/.*#\1#' <<<"$KOVRA_TEST_PG_URL")"

# Every frame takes at least 40 ms, as under software rendering on a slow or busy machine (on a free
# core, a frame of this window takes about half of that).
export KOVRA_SERVER_DATA_DIR="$work/data" KOVRA_SERVER_NO_SERVICE=1 KOVRA_PUBLIC_IP=127.0.0.1 \
  KOVRA_CONSOLE_NO_SHELL=1 KOVRA_CONSOLE_FAKE_UPDATE=idle KOVRA_CONSOLE_STATE_FILE="$state" KOVRA_TEST_GUI_FRAME_MS=40
unset KOVRA_CONSOLE_AUTOPILOT
start_console

# The saved connection, the password left empty.
for line in "Host=\"${pg_hostport%:*}\"" "DbPort=\"${pg_hostport##*:}\"" 'Username="postgres"' "Database=\"$db\"" \
  "Password=0" "ApiPort=\"$port\"" "use_ssl=false"; do
  state_has "$line" || fail "the form does not show $line: $(cat "$state")"
done

# Idle CPU of the fresh window (processor ticks of the console over a few seconds).
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
span=4
idle_ticks() { local t0; t0="$(ticks)"; sleep "$span"; echo $(( $(ticks) - t0 )); }
sleep 2
fresh="$(idle_ticks)"

# "Kaydet, tabloları hazırla ve başlat": the server is prepared and restarted, server.json stays.
click_at 590 458
configured() { grep -q '\] eylem sonucu: ok=true ileti=None$' "$work/out.log"; }
wait_for 120 configured || fail "the configuration did not succeed: $(tail -3 "$work/out.log")"
cmp -s "$work/saved.json" "$work/data/server.json" || fail "server.json changed: $(cat "$work/data/server.json")"
[ "$(stat -c %Y "$work/saved.json")" = "$(stat -c %Y "$work/data/server.json")" ] || fail "server.json was written again"
wait_for 120 healthy "$port" || fail "the server did not come back"

# Into the port, the database name and the password, each: a click on the field, End, a held
# BackSpace (ten, 33 ms apart, as a key repeats), the text (25 ms a key as a password manager's
# auto-type, 5 ms for the database name), and 0.3 s after the last key the click on the next field,
# the main button last. Every key lands in its field: the port loses all its digits and gets the
# typed ones (a leading zero, so that they differ from the saved port), the database name loses its
# last ten characters.
pg_port="${pg_hostport##*:}"
typed_port="0$pg_port"
# (The BackSpaces take off the process id that $db ends in; the typed text ends in it again, so that
# runs side by side type names of their own.)
typed_db="${db:0:$((${#db} - 10))}_hizli_$$"
password="KeePass_Otomatik9x"
trap 'end_test; psql_admin "DROP DATABASE IF EXISTS $typed_db WITH (FORCE)" >/dev/null 2>&1 || true' EXIT
fill_field() {
  click_at "$1" "$2"
  xdotool key End
  xdotool key --delay 33 BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
  xdotool type --delay "$3" "$4"
  sleep 0.3
}
fill_field 831 188 25 "$typed_port"
fill_field 831 261 5 "_hizli_$$"
fill_field 712 334 25 "$password"
click_at 590 458
typed_fields() {
  state_has "DbPort=\"$typed_port\"" && state_has "Database=\"$typed_db\"" && state_has "Password=${#password}"
}
wait_for 120 typed_fields || fail "the fields hold $(grep -E '^(DbPort|Database|Password)=' "$state" | tr '\n' ' ')"
# The main button's configuration: the typed connection in server.json, the server back.
twice_configured() { [ "$(grep -c '\] eylem sonucu: ' "$work/out.log")" -ge 2 ]; }
wait_for 120 twice_configured || fail "the main button did not configure the typed connection: $(tail -3 "$work/out.log")"
grep '\] eylem sonucu: ' "$work/out.log" | tail -1 | grep -q 'ok=true ileti=None$' \
  || fail "the typed connection was refused: $(grep 'eylem sonucu' "$work/out.log" | tail -1)"
grep -qF "\"databaseUrl\": \"postgresql://postgres:$password@$pg_hostport/$typed_db?schema=public\"" "$work/data/server.json" \
  || fail "server.json names another connection: $(grep databaseUrl "$work/data/server.json")"
wait_for 120 healthy "$port" || fail "the server did not come back on the typed connection"

# A burst into the user field: select all, 16 characters, ten BackSpaces, three characters.
click_at 592 261
wait_for 10 state_has 'Username="postgres"'
xdotool key --delay 5 ctrl+a
xdotool type --delay 5 "kovra_tester_abc"
xdotool key --delay 5 BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
xdotool type --delay 5 "xyz"
wait_for 30 state_has 'Username="kovra_xyz"' || fail "the field holds $(grep '^Username=' "$state")"

# Left alone with the focused field (its caret stops blinking after 5 s), it sleeps like the
# fresh window: no more than twice its ticks (and a twentieth of a CPU for rounding), both far
# below one CPU.
sleep 6
typed="$(idle_ticks)"
hz="$(getconf CLK_TCK)"
limit=$(( hz * span / 4 ))
grep -qa __asan_init "/proc/$pid/exe" && limit=$(( hz * span / 2 ))
echo "idle ticks over ${span} s at $hz per second: fresh $fresh, after typing $typed"
[ "$fresh" -le "$limit" ] || fail "the fresh window used $fresh ticks in $span s"
[ "$typed" -le $(( 2 * fresh + hz * span / 20 )) ] && [ "$typed" -le "$limit" ] \
  || fail "after typing the idle window used $typed ticks in $span s (fresh: $fresh)"
echo "1 passed, 0 failed"
