#!/usr/bin/env bash
# The console window's processor use while nobody touches it, in three states of one run: freshly
# opened, just after typing into a form field (its caret still blinking, 5 s) and after that (the
# field still focused). The window runs under an Xvfb of its own with Mesa's software renderer, on
# an unconfigured data folder (no database needed). Prints the console's processor ticks and the
# share of one CPU for each state, with the machine's load average.
#
#   bench/console/idle-cpu.sh [build-dir]        (default: build)
#
# Environment: BENCH_SECONDS (each measurement, default 10; the blinking one is at most 4 s).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
console="$build/apps/kovra-server-console/kovra-server-console"
[ -x "$console" ] || { echo "no console at $console (build it first)" >&2; exit 2; }
if [ -z "${DISPLAY_FOR_BENCH:-}" ]; then
  exec env DISPLAY_FOR_BENCH=1 bash "$root/tests/unit/console/xvfb.sh" "-screen 0 1280x1024x24 -noreset" \
    bash "$0" "$build"
fi
. "$root/tests/unit/console/lib.sh"
seconds="${BENCH_SECONDS:-10}"
work="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/data"
echo "{\"port\": $(hold_port)}" >"$work/data/server.json"
export KOVRA_SERVER_DATA_DIR="$work/data" KOVRA_SERVER_NO_SERVICE=1 KOVRA_PUBLIC_IP=127.0.0.1 \
  KOVRA_CONSOLE_NO_SHELL=1 KOVRA_CONSOLE_FAKE_UPDATE=idle KOVRA_CONSOLE_STATE_FILE="$work/state"
unset KOVRA_CONSOLE_AUTOPILOT
xdotool mousemove 1279 1023
"$console" >"$work/out.log" 2>&1 &
pid=$!
wait_for 120 has_window "$pid" || { echo "no window" >&2; exit 1; }
win="$(window_of "$pid")"
state="$work/state"
wait_for 60 state_has "status=down" || { echo "no status" >&2; exit 1; }
sleep 3

hz="$(getconf CLK_TCK)"
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
measure() {  # measure NAME SECONDS
  local t0 used
  t0="$(ticks)"
  sleep "$2"
  used=$(( $(ticks) - t0 ))
  printf '%-34s %5d ticks in %2d s  %5.1f %% of one CPU\n' "$1" "$used" "$2" "$(echo "100 * $used / ($hz * $2)" | bc -l)"
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
measure "fresh window" "$seconds"
click_at 592 188
xdotool type --delay 5 "abcdef"
xdotool mousemove 1279 1023
wait_for 10 state_has 'Host="127.0.0.1abcdef"' || { echo "the typing did not arrive: $(grep Host= "$state")" >&2; exit 1; }
measure "typed, caret blinking" 4
sleep 2
measure "typed, left alone (field focused)" "$seconds"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
