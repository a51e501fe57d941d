#!/usr/bin/env bash
# The updater's download and checksum of a large installer beside the standard tools, in one run
# on this machine: a file from nginx on loopback fetched by the updater and by `curl -o`, and its
# SHA-512 checked by the updater and by `sha512sum`. Prints the median of each and the ratios
# (target: at most 1.2).
#
# Usage: bench/updater/run.sh [updater_tool]   (default: build/tests/unit/updater/updater_tool)
# Settings (environment): KOVRA_BENCH_MIB (500), KOVRA_BENCH_ROUNDS (4, alternating).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/bench/lib/bench.sh"
. "$root/scripts/lib/nginx.sh"
tool="${1:-$root/build/tests/unit/updater/updater_tool}"
[ -x "$tool" ] || { echo "no updater_tool at $tool" >&2; exit 1; }
for t in nginx curl sha512sum openssl; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 2; }; done
mib="${KOVRA_BENCH_MIB:-500}"
rounds="${KOVRA_BENCH_ROUNDS:-4}"

bench_begin updater
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
mkdir -p "$work/www/updates/server"
chmod -R 755 "$work/www"
installer="$work/www/updates/server/Setup-1.0.10.exe"
head -c "$((mib << 20))" /dev/urandom >"$installer"
chmod 644 "$installer"
digest="$(openssl dgst -sha512 -binary "$installer" | base64 -w0)"
nginx_conf "$work" 1 16 "  access_log off;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }" >"$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" &
bench_pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

feed="http://127.0.0.1:$port/updates/server/"
seconds() { local t0 t1; t0="$(date +%s%N)"; "$@" >/dev/null; t1="$(date +%s%N)"; awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", (b - a) / 1e9}'; }
ours_dl=() curl_dl=() ours_sum=() ref_sum=()
# Each copy is removed (and the removal flushed) before it is fetched again, and the order
# alternates, so that neither side pays for the other's file.
fetch_ours() { rm -f "$work/ours.bin"; sync; ours_dl+=("$(seconds "$tool" fetch "$feed" Setup-1.0.10.exe "$work/ours.bin")"); }
fetch_curl() { rm -f "$work/curl.bin"; sync; curl_dl+=("$(seconds curl -s -o "$work/curl.bin" "${feed}Setup-1.0.10.exe")"); }
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then fetch_ours; fetch_curl; else fetch_curl; fetch_ours; fi
  ours_sum+=("$(seconds "$tool" verify "$work/ours.bin" "$digest")")
  ref_sum+=("$(seconds sha512sum "$work/curl.bin")")
done
cmp -s "$work/ours.bin" "$installer" || { echo "the updater's copy differs" >&2; exit 1; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
report() {
  local what="$1" ours="$2" ref="$3" name="$4"
  printf '%-9s updater %.3f s   %-10s %.3f s   ratio %.2f (target <= 1.20)\n' "$what" "$ours" "$name" "$ref" "$(awk -v a="$ours" -v b="$ref" 'BEGIN {print a / b}')"
}
echo "installer: $mib MiB from nginx on loopback, $rounds rounds (medians)"
report download "$(median "${ours_dl[@]}")" "$(median "${curl_dl[@]}")" "curl -o"
report checksum "$(median "${ours_sum[@]}")" "$(median "${ref_sum[@]}")" "sha512sum"
