#!/usr/bin/env bash
# The built-in self-test against the private cluster: a run that passes (its lines in order,
# seven screenshots that look as they should) and a run whose backup fails (exit 1, its line).
set -euo pipefail
console="$1"
reference="$2"
here="$(dirname "$0")"
. "$here/lib.sh"
start_test kovra_console_e2e

# The pointer stays off the window, so that nothing shows its hover look.
xdotool mousemove 1279 1023 2>/dev/null || true

pg_host="$(sed -E 's#^postgresql://[^@]*@([^:/]*):([0-9]*)/.*#\1#' <<<"$KOVRA_TEST_PG_URL")"
pg_port="$(sed -E 's#^postgresql://[^@]*@([^:/]*):([0-9]*)/.*#\2#' <<<"$KOVRA_TEST_PG_URL")"

# run_selftest NAME [VAR=VALUE...]: one self-test in a data folder of its own; sets $code.
run_selftest() {
  local name="$1"; shift
  local dir="$work/$name"
  mkdir -p "$dir/data"
  port="$(hold_port)"
  # Unconfigured (no database), but on the test's own port: the first look must not see whatever
  # else answers on the default port.
  printf '{"port": %s}\n' "$port" >"$dir/data/server.json"
  set +e
  env -u KOVRA_CONSOLE_FAKE_UPDATE \
    KOVRA_SERVER_DATA_DIR="$dir/data" KOVRA_SERVER_NO_SERVICE=1 KOVRA_PUBLIC_IP=127.0.0.1 KOVRA_CONSOLE_NO_SHELL=1 \
    KOVRA_CONSOLE_AUTOPILOT=1 KOVRA_CONSOLE_AUTOPILOT_DB="$pg_host:$pg_port:postgres:$db" \
    KOVRA_CONSOLE_AUTOPILOT_PORT="$port" KOVRA_CONSOLE_AUTOPILOT_DB_PASSWORD=kovrae \
    KOVRA_CONSOLE_SHOTS="$dir/shots" KOVRA_CONSOLE_BACKUP_PATH="$dir/yedek.kovrabackup" \
    KOVRA_CONSOLE_RESTORE_PATH="$dir/yedek.kovrabackup" "$@" \
    timeout 600 "$console" >"$dir/out.log" 2>"$dir/err.log" &
  pid=$!
  wait "$pid"; code=$?
  pid=""
  set -e
}

run_selftest pass
out="$work/pass/out.log"
[ "$code" = 0 ] || { cat "$out" "$work/pass/err.log"; fail "self-test exited $code"; }
grep -q "kovrae" "$out" && fail "the database password reached the log"
# Its lines in order.
order=("ilk durum: configured=false running=false address=http://127.0.0.1:" "form dolduruldu; Kaydet"
       '/health: Some("' "Durdur" "durdu; #error = " "Başlat" "Yedek al" "Yedek yükle" "Durdur (son)" "bitti")
steps="$(sed -n 's/^\[+[0-9]* ms\] \[autopilot\] //p' "$out" | grep -v '^görüntü ')"
i=0
while IFS= read -r line; do
  [ "$i" -lt "${#order[@]}" ] || fail "more lines than expected: $line"
  [[ "$line" == "${order[$i]}"* ]] || fail "line $i: '$line' does not start with '${order[$i]}'"
  i=$((i + 1))
done <<<"$steps"
[ "$i" = "${#order[@]}" ] || fail "only $i of ${#order[@]} lines: $steps"

# The seven pictures.
shots=(01-baslangic 02-calisiyor 03-durduruldu 04-yedek 05-dogrulama 06-guncelleme 07-guncelleme-hata)
for s in "${shots[@]}"; do
  f="$work/pass/shots/$s.png"
  grep -q "\[autopilot\] görüntü $s: $f" "$out" || fail "no picture line for $s"
  [ "$(identify -format '%w %h' "$f")" = "1000 720" ] || fail "$s is $(identify -format '%w %h' "$f")"
done
bash "$here/shots_check.sh" "$work/pass/shots" "$reference"

# A backup that cannot be written (its folder would be inside a file) ends the run at its step.
touch "$work/not-a-folder"
run_selftest fail KOVRA_CONSOLE_BACKUP_PATH="$work/not-a-folder/yedek.kovrabackup"
out="$work/fail/out.log"
[ "$code" = 1 ] || { cat "$out"; fail "failing self-test exited $code"; }
tail -1 "$out" | grep -q '\[autopilot\] HATA: yedek alınamadı: ' || fail "last line: $(tail -1 "$out")"
silent "$port" || fail "the failed run left the server running"
echo "1 passed, 0 failed"
