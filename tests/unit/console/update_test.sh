#!/usr/bin/env bash
# The console's self-update end to end, under its self-test: a console of 1.0.9 whose configured
# server offers 1.0.10 in its feed folder downloads and verifies the installer, stops the server,
# hands the installer over (dry run) and quits; a feed whose digest is wrong leaves nothing in the
# cache. nginx stands in front of the server on the API port and logs what the updater asks for:
# it serves the feed folder itself and passes every other request to the server, which listens on
# 127.0.0.2 (the console's own restart of the server would cut a feed served through it).
set -euo pipefail
console="$1"
here="$(dirname "$0")"
. "$here/lib.sh"
. "$here/../../../scripts/lib/nginx.sh"
start_test kovra_console_update
command -v nginx >/dev/null || fail "nginx is missing (Debian package nginx-light)"
chmod 755 "$work"
nginx_pid=""
stop_nginx() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null; nginx_pid=""; }
trap 'stop_nginx; end_test' EXIT

psql_admin "CREATE DATABASE $db" >/dev/null
pg_hostport="$(sed -E 's#^postgresql://[^@]*@([^/]*)/.*#\1#' <<<"$KOVRA_TEST_PG_URL")"
pg_host="${pg_hostport%:*}"
pg_port="${pg_hostport##*:}"
secret="$(python3 -c 'import secrets; print(secrets.token_hex(24))')"

# start_update NAME LATEST_YML_SHA512: starts one console with its own data folder; sets $dir, $pid.
start_update() {
  local name="$1" digest="$2"
  dir="$work/$name"
  port="$(hold_port)"
  mkdir -p "$dir/data/updates/server"
  chmod 755 "$dir" "$dir/data" "$dir/data/updates" "$dir/data/updates/server"
  cat >"$dir/data/server.json" <<JSON
{
  "databaseUrl": "postgresql://postgres@$pg_hostport/$db?schema=public",
  "port": $port,
  "accessSecret": "$secret",
  "refreshSecret": "$secret"
}
JSON
  cp "$installer" "$dir/data/updates/server/Setup-1.0.10.exe"
  chmod 644 "$dir/data/updates/server/Setup-1.0.10.exe"
  printf 'version: 1.0.10\nfiles:\n  - url: Setup-1.0.10.exe\n    sha512: %s\n    size: %s\npath: Setup-1.0.10.exe\n' \
    "$digest" "$(stat -c %s "$installer")" >"$dir/data/updates/server/latest.yml"
  nginx_conf "$dir" 1 64 "  log_format probe '\$request_uri|\$http_range|\$http_user_agent|\$status';
  access_log $dir/access.log probe;
  server {
    listen 127.0.0.1:$port;
    location /updates/server/ { alias $dir/data/updates/server/; }
    location / { proxy_pass http://127.0.0.2:$port; }
  }" >"$dir/nginx.conf"
  nginx -p "$dir" -c "$dir/nginx.conf" 2>"$dir/nginx.err" &
  nginx_pid=$!
  wait_for 60 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "nginx did not start: $(cat "$dir/nginx.err")"
  set +e
  env -u KOVRA_CONSOLE_FAKE_UPDATE HOST=127.0.0.2 \
    KOVRA_SERVER_DATA_DIR="$dir/data" KOVRA_SERVER_NO_SERVICE=1 KOVRA_PUBLIC_IP=127.0.0.1 KOVRA_CONSOLE_NO_SHELL=1 \
    KOVRA_CONSOLE_AUTOPILOT=1 KOVRA_CONSOLE_AUTOPILOT_DB="$pg_host:$pg_port:postgres:$db" \
    KOVRA_CONSOLE_AUTOPILOT_PORT="$port" KOVRA_CONSOLE_AUTOPILOT_DB_PASSWORD=kovrae \
    KOVRA_CONSOLE_BACKUP_PATH="$dir/yedek.kovrabackup" KOVRA_CONSOLE_RESTORE_PATH="$dir/yedek.kovrabackup" \
    KOVRA_CONSOLE_STATE_FILE="$dir/state" \
    timeout 300 "$console" >"$dir/out.log" 2>"$dir/err.log" &
  pid=$!
  set -e
}

installer="$work/Setup-1.0.10.exe"
head -c 3000000 /dev/urandom >"$installer"
digest="$(openssl dgst -sha512 -binary "$installer" | base64 -w0)"

# The offer is downloaded, verified and handed over; the server stops and the console quits.
start_update offer "$digest"
set +e
wait "$pid"; code=$?
set -e
pid=""
out="$dir/out.log"
[ "$code" = 0 ] || { tail -20 "$out"; fail "console exited $code"; }
pending="$dir/data/.updater-cache/pending"
grep -qF "güncelleme (kuru): $pending/Setup-1.0.10.exe [\"--updated\", \"/S\", \"--force-run\"] yönetici=false" "$out" \
  || { tail -20 "$out"; fail "no dry-run hand-off line"; }
[ "$(tail -1 "$out" | sed 's/^\[+[0-9]* ms\] //')" = "güncelleme kurulumu için kapanılıyor!" ] || fail "last line: $(tail -1 "$out")"
cmp -s "$installer" "$pending/Setup-1.0.10.exe" || fail "the cached installer differs from the offer"
[ "$(stat -c %a "$dir/data/.updater-cache")" = 700 ] || fail "the cache folder is not private"
health="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.2:$port/health" || true)"
[ "$health" != 200 ] || fail "the server answers after the update"
grep -q '^/updates/server/latest.yml?noCache=[0-9a-v]*|-|kovra-updater/1.0.9|200$' "$dir/access.log" || fail "no feed request: $(cat "$dir/access.log")"
grep -q '^/updates/server/Setup-1.0.10.exe|-|kovra-updater/1.0.9|200$' "$dir/access.log" || fail "no installer request"
stop_nginx

# One changed Base64 character: the download is refused and leaves nothing behind.
bad="$([ "${digest:0:1}" = A ] && echo B || echo A)${digest:1}"
start_update mismatch "$bad"
fetched() { grep -q '^/updates/server/Setup-1.0.10.exe|-|kovra-updater/1.0.9|200$' "$dir/access.log" 2>/dev/null; }
wait_for 60 fetched || fail "the installer was never fetched"
pending="$dir/data/.updater-cache/pending"
cache_empty() { [ -d "$pending" ] && [ -z "$(ls -A "$pending")" ]; }
wait_for 60 cache_empty || fail "left in the cache: $(ls -A "$pending" 2>&1)"
# The download ends with the refusal, after which nothing is handed over.
refused() { grep -q '^update_message=".*sha512 checksum mismatch' "$dir/state" 2>/dev/null; }
wait_for 60 refused || fail "the console does not show the refused digest: $(cat "$dir/state" 2>&1)"
grep -q 'güncelleme' "$dir/out.log" && fail "a wrong digest reached the hand-off: $(grep güncelleme "$dir/out.log")"
own_child "$pid" && kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=""
echo "1 passed, 0 failed"
