#!/usr/bin/env bash
# Login throughput at 8 concurrent clients beside the cost of one bare Argon2id hash with the same
# parameters, measured alone in the same run. Prints the ratio login cost / bare hash, where the
# login cost is the mean latency of one login while 8 clients log in at once. Then the latency of
# GET /auth/me while 256 wrong-password logins hash at once (BENCH_FLOOD), beside the flood's own
# duration. Then a login from one address while another floods wrong-password logins
# (BENCH_FLOODERS clients, BENCH_PROBES logins), beside the same login and one hash without the
# flood (bench/auth/fair.mjs; BENCH_CPUS pins its server to those processors).
#
# Needs a built server (KOVRA_SERVER_BIN, default build/apps/kovra-server/kovra-server) and
# PostgreSQL: KOVRA_TEST_PG_URL, or a private cluster that this script starts on a free port.
# Bounds: BENCH_LOGINS (default 96) logins, BENCH_SECONDS (default 90) seconds.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
. bench/lib/bench.sh
bench_server_setup bench-auth

cc -O2 bench/auth/hash.c -largon2 -o "$work/hash"

login_json="$(node bench/auth/login-bench.mjs)"
flood_json="$(node bench/auth/flood.mjs)"
fair_json="$(node bench/auth/fair.mjs)"
# The bare hash alone, after the logins: the server's form (lanes on one thread) and, for
# reference, the library's default form (one thread per lane).
hash1="$("$work/hash" 1 7 | sort -n | sed -n 4p)"
hash4="$("$work/hash" 4 7 | sort -n | sed -n 4p)"
# The server reuses a hash's memory block for the next one; the same bare hash on a warm block.
hashw="$("$work/hash" 1 7 warm | sort -n | sed -n 4p)"
# For reference: eight bare hashes at once, as the eight clients' logins run them, which shows
# what the processor and memory contention alone cost (each on a reused block, as in the server).
for i in 1 2 3 4 5 6 7 8; do "$work/hash" 1 3 warm >"$work/par.$i" & done
wait
hash8="$(cat "$work"/par.* | sort -n | sed -n 12p)"

python3 - "$login_json" "$hash1" "$hash4" "$hash8" "$hashw" "$flood_json" "$fair_json" <<'PY'
import json, sys
login = json.loads(sys.argv[1])
flood = json.loads(sys.argv[6])
fair = json.loads(sys.argv[7])
h1, h4, h8, hw = float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
mean = login["mean_ms"] / 1000
print(f"logins: {login['logins']} in {login['seconds']} s with {login['clients']} clients "
      f"= {login['logins_per_second']:.2f} logins/s (mean {login['mean_ms']} ms, p50 {login['p50_ms']} ms, "
      f"p95 {login['p95_ms']} ms)")
print(f"bare Argon2id (m=65536,t=3,p=4), median of 7: {h1*1000:.1f} ms on one thread, {h4*1000:.1f} ms on four")
print(f"bare Argon2id on one thread with a reused memory block, median of 7: {hw*1000:.1f} ms")
print(f"eight bare hashes at once (one thread each, reused blocks), median: {h8*1000:.1f} ms")
print(f"ratio login cost / bare hash: {mean / h1:.3f}")
print(f"ratio login cost / bare hash on a reused block: {mean / hw:.3f}")
print(f"ratio login cost / bare hash under the same contention: {mean / h8:.3f}")
print(f"GET /auth/me during {flood['flood']} wrong-password logins at once ({flood['flood_ms']} ms for the flood): "
      f"{flood['me_requests']} requests, p50 {flood['me_p50_ms']} ms, p95 {flood['me_p95_ms']} ms, max {flood['me_max_ms']} ms")
print(f"login from another address during a {fair['flooders']}-client flood from one address: p50 {fair['during_p50_ms']} ms, "
      f"max {fair['during_max_ms']} ms; idle {fair['idle_ms']} ms, one hash {fair['hash_ms']} ms; "
      f"target p50 <= 2 x idle + one hash = {fair['budget_ms']} ms; with the hash as long as it takes under the "
      f"flood ({fair['hash_under_flood_ms']} ms, {fair['slots']} slots) {fair['budget_under_flood_ms']} ms "
      f"(flood: {fair['flood_answered']} answered 401, {fair['flood_refused']} refused 429)")
PY
