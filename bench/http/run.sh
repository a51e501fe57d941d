#!/usr/bin/env bash
# Side-by-side load test: wrk against the server's not-found fallback and against a small
# static file served by nginx, in one run on this machine. Prints requests/s, p99 latency and
# wrk's time-outs of both, their ratios, and the server's resident memory when idle. With
# KOVRA_BENCH_PROTOCOL=h2, h2load drives both over cleartext prior-knowledge HTTP/2 instead
# (nginx with `listen ... http2`), KOVRA_BENCH_STREAMS (10) requests in flight per connection; it
# reports the mean request time in place of the p99, and errors and time-outs together.
#
# Usage: bench/http/run.sh <server-binary>      (or KOVRA_BENCH_SERVER=<server-binary>)
# The binary is started with HOST=127.0.0.1 and PORT=<port> added to the caller's environment
# (pass what else it needs, such as a database URL, through the environment). It builds nothing:
# for the library's own test server, configure with -DKOVRA_BUILD_BENCH=ON and build
# http_bench_server first.
#
# Settings (environment): KOVRA_BENCH_PORT (18480), KOVRA_BENCH_NGINX_PORT (18481),
# KOVRA_BENCH_DURATION (10s), KOVRA_BENCH_PATH (/bench/not-found), KOVRA_BENCH_ROUNDS (1: on a
# busy machine, several alternating rounds and their median ratio say more than one),
# KOVRA_BENCH_CONNECTIONS (64; a list such as "64 2000" runs each count), KOVRA_BENCH_CPUS (unset:
# no pinning; "0,1" runs the server and nginx, with as many workers, on those processors only,
# and wrk on the others, KOVRA_BENCH_WRK_CPUS to choose them).
set -euo pipefail
. "$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib/nginx.sh"

server_bin="${1:-${KOVRA_BENCH_SERVER:-}}"
if [ -z "$server_bin" ] || [ ! -x "$server_bin" ]; then
  echo "usage: $0 <server-binary> (or KOVRA_BENCH_SERVER)" >&2
  exit 2
fi
protocol="${KOVRA_BENCH_PROTOCOL:-http1}"
case "$protocol" in
  http1) load_tool=wrk ;;
  h2) load_tool=h2load ;;
  *) echo "KOVRA_BENCH_PROTOCOL is http1 or h2" >&2; exit 2 ;;
esac
for tool in "$load_tool" nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian packages wrk, nghttp2-client, nginx-light)" >&2; exit 2; }
done
streams="${KOVRA_BENCH_STREAMS:-10}"

our_port="${KOVRA_BENCH_PORT:-18480}"
nginx_port="${KOVRA_BENCH_NGINX_PORT:-18481}"
duration="${KOVRA_BENCH_DURATION:-10s}"
path="${KOVRA_BENCH_PATH:-/bench/not-found}"
rounds="${KOVRA_BENCH_ROUNDS:-1}"
connection_counts="${KOVRA_BENCH_CONNECTIONS:-64}"
threads=4
cpus="${KOVRA_BENCH_CPUS:-}"
pin=()
wrk_pin=()
nginx_workers=auto
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || { echo "missing taskset (Debian package util-linux)" >&2; exit 2; }
  pin=(taskset -c "$cpus")
  nginx_workers="$(taskset -c "$cpus" nproc)"
  wrk_cpus="${KOVRA_BENCH_WRK_CPUS:-$(python3 -c "
import os, sys
mine = set()
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    mine.update(range(int(a), int(b or a) + 1))
print(','.join(str(c) for c in sorted(os.sched_getaffinity(0) - mine)))" "$cpus")}"
  [ -n "$wrk_cpus" ] && wrk_pin=(taskset -c "$wrk_cpus")
fi

work="$(mktemp -d /tmp/kovra-http-bench.XXXXXX)"
chmod 755 "$work"  # nginx workers may run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  for _ in $(seq 1 100); do
    port_open "$1" && return 0
    sleep 0.1
  done
  return 1
}
for p in "$our_port" "$nginx_port"; do
  if port_open "$p"; then echo "port $p is already in use" >&2; exit 1; fi
done

# --- the server under test ---
HOST=127.0.0.1 PORT="$our_port" "${pin[@]}" "$server_bin" >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
if ! wait_port "$our_port"; then
  echo "the server did not start listening on $our_port:" >&2
  tail -20 "$work/server.log" >&2
  exit 1
fi

# --- nginx with a static file of about the fallback's size ---
mkdir -p "$work/www" "$work/tmp"
printf '{"message":"Cannot GET %s","error":"Not Found","statusCode":404}' "$path" >"$work/www/static.json"
chmod 644 "$work/www/static.json"
nginx_conf "$work" "$nginx_workers" 4096 "  access_log off;
  default_type application/json;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port$([ "$protocol" = h2 ] && echo " http2");
    root $work/www;
  }" >"$work/nginx.conf"
"${pin[@]}" nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" &
pids+=($!)
if ! wait_port "$nginx_port"; then
  echo "nginx did not start:" >&2
  cat "$work/nginx-error.log" >&2
  exit 1
fi

vmrss() { awk '/^VmRSS:/ {print $2 " " $3}' "/proc/$1/status"; }
sleep 0.5
idle_rss="$(vmrss "$server_pid")"

# Runs h2load; prints "<requests/s> <mean request time in ms> <errors and time-outs>".
measure_h2() {
  local url="$1" connections="$2" out seconds="${duration%s}"
  "${wrk_pin[@]}" h2load -t"$threads" -c"$connections" -m"$streams" -D2 "$url" >/dev/null  # warm-up
  out="$("${wrk_pin[@]}" h2load -t"$threads" -c"$connections" -m"$streams" -D"$seconds" "$url")"
  echo "$out" >>"$work/h2load.log"
  awk '/^finished in/ {rps = $4}
       /^requests:/ {bad = $12 + $14}
       /^time for request:/ {v = $6; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
         if (u == "us") v = v / 1000; else if (u == "s") v = v * 1000; mean = v}
       END {printf "%s %.3f %d\n", rps, mean, bad}' <<<"$out"
}

# Runs wrk; prints "<requests/s> <p99 in ms> <time-outs>".
measure() {
  local url="$1" connections="$2" out
  if [ "$protocol" = h2 ]; then
    measure_h2 "$url" "$connections"
    return
  fi
  "${wrk_pin[@]}" wrk -t"$threads" -c"$connections" -d2s "$url" >/dev/null  # warm-up
  out="$("${wrk_pin[@]}" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url")"
  echo "$out" >>"$work/wrk.log"
  local rps p99 timeouts
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
           if (u == "us") v = v / 1000; else if (u == "s") v = v * 1000; printf "%.3f", v}' <<<"$out")"
  timeouts="$(awk '/Socket errors:/ {for (i = 1; i <= NF; i++) if ($i == "timeout") print $(i + 1)}' <<<"$out")"
  echo "$rps $p99 ${timeouts:-0}"
}

latency="p99 (ms)"
[ "$protocol" = h2 ] && latency="mean (ms)"
echo "$load_tool -t$threads -d$duration$([ "$protocol" = h2 ] && echo " -m$streams"), $(nproc) processors${cpus:+ (server and nginx on $cpus, wrk on ${wrk_cpus:-the same})}, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-6s %-28s %14s %12s %9s\n' "round" "conns" "" "requests/s" "$latency" "time-outs"
declare -A ratios p99s
for round in $(seq 1 "$rounds"); do
  for connections in $connection_counts; do
    read -r our_rps our_p99 our_to <<<"$(measure "http://127.0.0.1:$our_port$path" "$connections")"
    read -r nginx_rps nginx_p99 nginx_to <<<"$(measure "http://127.0.0.1:$nginx_port/static.json" "$connections")"
    printf '%-6s %-6s %-28s %14s %12s %9s\n' "$round" "$connections" "server ($path)" "$our_rps" "$our_p99" "$our_to"
    printf '%-6s %-6s %-28s %14s %12s %9s\n' "$round" "$connections" "nginx (static file)" "$nginx_rps" "$nginx_p99" "$nginx_to"
    ratios[$connections]+="$(awk -v a="$our_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }') "
    p99s[$connections]+="$(awk -v a="$our_p99" -v b="$nginx_p99" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') "
  done
done
sleep 1
loaded_rss="$(vmrss "$server_pid")"

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for connections in $connection_counts; do
  echo "$connections connections: requests/s server/nginx ${ratios[$connections]}(median $(median <<<"${ratios[$connections]}")), ${latency% (ms)} server/nginx ${p99s[$connections]}(median $(median <<<"${p99s[$connections]}"))"
done
echo "server VmRSS: idle $idle_rss, idle after the load $loaded_rss"
