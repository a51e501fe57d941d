#!/usr/bin/env bash
# File download benchmark: a 100 MiB upload (GET /uploads/{id}) and a 100 MiB feed file
# (GET /updates/client/{file}) fetched by 8 keep-alive clients with wrk, side by side with nginx
# serving the same two folders from the same files, in one run on loopback. Prints MB/s of each
# and the ratios, then the server's peak resident memory over one intake of 250 MiB.
#
#   bench/uploads/run.sh [build-dir]      (default: build)
#
# Environment: BENCH_DURATION (per round, default 10s), BENCH_CLIENTS (8), BENCH_ROUNDS (2:
# alternating rounds, the median ratio is reported).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib/bench.sh"
. "$root/scripts/lib/nginx.sh"
for tool in wrk nginx curl psql; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
duration="${BENCH_DURATION:-10s}"
clients="${BENCH_CLIENTS:-8}"
rounds="${BENCH_ROUNDS:-2}"

bench_begin uploads
bench_server_build "${1:-build}"
bench_database
. "$root/scripts/lib/pg.sh"
db="bench_uploads_$$"
psql -q "$KOVRA_TEST_PG_URL" -c "CREATE DATABASE $db"
db_url="${KOVRA_TEST_PG_URL%/*}/$db"

mkdir -p "$work/files/uploads" "$work/files/updates/client" "$work/tmp"
id="$(cat /proc/sys/kernel/random/uuid)"
head -c $((100 * 1048576)) /dev/urandom >"$work/files/uploads/$id.bin"
printf '{"name":"paket.bin","type":"application/octet-stream","declaredType":"","size":%d,"userId":"bench"}' \
  $((100 * 1048576)) >"$work/files/uploads/$id.bin.json"
cp "$work/files/uploads/$id.bin" "$work/files/updates/client/Setup.bin"
chmod -R a+rX "$work/files"

port="$(hold_port)"
nginx_port="$(hold_port)"
secret="bench-access-secret"
env_server=(DATABASE_URL="$db_url" JWT_ACCESS_SECRET="$secret" JWT_REFRESH_SECRET=bench-refresh HOST=127.0.0.1
  PORT="$port" KOVRA_SERVER_DATA_DIR="$work" KOVRA_UPLOAD_DIR="$work/files/uploads" KOVRA_UPDATE_DIR="$work/files/updates")
env "${env_server[@]}" "$KOVRA_SERVER_BIN" migrate >/dev/null
env "${env_server[@]}" "$KOVRA_SERVER_BIN" >"$work/server.log" 2>&1 &
server_pid=$!
bench_pids+=("$server_pid")

nginx_conf "$work" auto 1024 "  access_log off;
  keepalive_requests 100000000;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/files;
  }" >"$work/nginx.conf"
nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" &
bench_pids+=($!)

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$port" "$nginx_port"; do
  for _ in $(seq 200); do port_open "$p" && break; sleep 0.1; done
  port_open "$p" || { echo "nothing listens on $p" >&2; cat "$work/server.log" "$work/nginx-error.log" >&2; exit 1; }
done

# wrk's transfer rate in MB/s (MiB as wrk counts them).
measure() {
  local out rate
  out="$(wrk -t"$clients" -c"$clients" -d"$duration" "$1")"
  echo "$out" >>"$work/wrk.log"
  rate="$(awk '/^Transfer\/sec:/ {v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[A-Z]+$/, "", v);
          if (u == "GB") v *= 1024; else if (u == "KB") v /= 1024; else if (u == "B") v /= 1048576; printf "%.1f", v}' <<<"$out")"
  echo "${rate:-0}"
}

echo "wrk -t$clients -c$clients -d$duration, $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-34s %10s\n' round target "MB/s"
declare -A ratios
for round in $(seq "$rounds"); do
  for target in "uploads/$id.bin" "updates/client/Setup.bin"; do
    ours="$(measure "http://127.0.0.1:$port/$target")"
    theirs="$(measure "http://127.0.0.1:$nginx_port/$target")"
    printf '%-6s %-34s %10s\n' "$round" "server /${target%%/*}" "$ours" "$round" "nginx /${target%%/*}" "$theirs"
    ratios[${target%%/*}]+="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') "
  done
done
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for t in uploads updates; do
  echo "$t: server/nginx ${ratios[$t]}(median $(median <<<"${ratios[$t]}"), target at least 0.70)"
done

# One intake of 262,144,000 bytes: 349,525,334 Base64 characters without padding.
token="$(node -e '
const { createHmac } = require("node:crypto");
const b = (s) => Buffer.from(s).toString("base64url");
const now = Math.floor(Date.now() / 1000);
const h = b(JSON.stringify({ typ: "JWT", alg: "HS256" }));
const p = b(JSON.stringify({ sub: "00000000-0000-4000-8000-000000000001", username: "bench", iat: now, exp: now + 3600 }));
console.log(`${h}.${p}.${createHmac("sha256", process.argv[1]).update(`${h}.${p}`).digest("base64url")}`);' "$secret")"
python3 -c "
import sys
with open(sys.argv[1], 'w') as f:
    f.write('{\"name\":\"big.bin\",\"data\":\"data:;base64,')
    f.write('A' * 349525334)
    f.write('\"}')" "$work/big.json"
echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true
before="$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")"
started=$(date +%s.%N)
answer="$(curl -s -w ' %{http_code}' -H "authorization: Bearer $token" -H 'content-type: application/json' \
  --data-binary @"$work/big.json" "http://127.0.0.1:$port/uploads")"
took="$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
peak="$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")"
echo "intake of 250 MiB: ${answer##* } in $took s; server peak resident memory $((peak / 1024)) MiB (before: $((before / 1024)) MiB; the body is 333 MiB)"
