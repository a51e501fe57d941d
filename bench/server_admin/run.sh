#!/usr/bin/env bash
# Server administration benchmarks, each beside its bare reference in one run:
#  - GET /server/users (the 500 oldest of 1,000 users) and PATCH /server/settings "projectCreation"
#    with 1,000 connected sockets until the last "server:permissions", against their statements
#    run alone through pgbench;
#  - fit_icon_image over 200 icons of 1024 x 1024 (PNG, JPEG and WebP) in one thread, against one
#    `mogrify -filter Lanczos -resize 256x256` of the same files with MAGICK_THREAD_LIMIT=1.
#
#   bench/server_admin/run.sh [build-dir]      (default: build; the icon program is built in
#                                               KOVRA_BENCH_BUILD, default build-bench)
#
# Environment: BENCH_ROUNDS (alternating rounds, default 3), BENCH_LIST_REQUESTS (100),
# BENCH_PATCH_REQUESTS (30), BENCH_ICONS (200; 0 leaves the icons out), BENCH_PG_PORT. Needs psql, pgbench, ImageMagick
# and the npm packages of tests/api.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
export KOVRA_SERVER_BIN="$build/apps/kovra-server/kovra-server"
bench_build="${KOVRA_BENCH_BUILD:-$root/build-bench}"
icons="${BENCH_ICONS:-200}"
if (( icons > 0 )); then
  cmake -S "$root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_BENCH=ON >/dev/null
  cmake --build "$bench_build" -j "${KOVRA_JOBS:-3}" --target icon_bench >/dev/null
fi

. "$root/bench/lib/bench.sh"
bench_begin bench-server-admin
bench_server_bin
bench_descriptors 1000

# --- icons ---------------------------------------------------------------------------------------
if (( icons > 0 )); then
  mkdir -p "$work/icons"
  for i in $(seq 1 "$icons"); do
    case $((i % 3)) in 0) ext=png ;; 1) ext=jpg ;; 2) ext=webp ;; esac
    echo "-size 1024x1024 -seed $i plasma:fractal -blur 0x1 -write $work/icons/icon$i.$ext +delete"
  done > "$work/make.txt"
  xargs -a "$work/make.txt" -L 8 -P "${KOVRA_JOBS:-3}" sh -c 'convert "$@" null:' sh >/dev/null 2>&1 || true
  count="$(ls "$work/icons" | wc -l)"
  echo "fit_icon_image: $count icons of 1024 x 1024 (PNG, JPEG, WebP)"
  ours=()
  theirs=()
  for r in $(seq 1 "${BENCH_ROUNDS:-3}"); do
    ours+=("$("$bench_build/bench/server_admin/icon_bench" 1 "$work"/icons/*)")
    rm -rf "$work/mogrify" && mkdir "$work/mogrify"
    start=$(date +%s%N)
    MAGICK_THREAD_LIMIT=1 mogrify -path "$work/mogrify" -format png -filter Lanczos -resize 256x256 "$work"/icons/*
    theirs+=("$(( ($(date +%s%N) - start) / 1000000 ))")
  done
  node -e '
    const ours = process.argv[1].split(" ").map(Number), theirs = process.argv[2].split(" ").map(Number);
    const rounds = ours.map((o, i) => ({ o, t: theirs[i], ratio: o / theirs[i] })).sort((a, b) => a.ratio - b.ratio);
    const m = rounds[Math.floor(rounds.length / 2)];
    console.log(`  fit_icon_image ${m.o.toFixed(0)} ms, mogrify ${m.t} ms: ratio ${m.ratio.toFixed(2)} (rounds: ${rounds.map((r) => r.ratio.toFixed(2)).join(" ")})`);
  ' "${ours[*]}" "${theirs[*]}"
fi

# --- server --------------------------------------------------------------------------------------
bench_sql_cluster
node "$here/bench.mjs"
