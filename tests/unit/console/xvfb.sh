#!/usr/bin/env bash
# xvfb.sh "XVFB ARGUMENTS" COMMAND...: runs COMMAND under an X server of its own (Xvfb, with a
# cookie of its own) and ends with COMMAND's status. Unlike xvfb-run -a, runs side by side, also of
# other test runs, cannot end up on one display: the X server's own lock decides, and a display
# taken meanwhile is left for another one. The server is ready when it has written its display.
set -euo pipefail
xvfb_args="$1"
shift
dir="$(mktemp -d /tmp/kovra-xvfb.XXXXXX)"
xvfb=""
finish() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap finish EXIT

cookie="$(mcookie)"
for attempt in $(seq 100); do
  n=$((100 + RANDOM % 5000))
  [ -e "/tmp/.X$n-lock" ] && continue
  rm -f "$dir/ready"
  : >"$dir/auth"
  xauth -q -f "$dir/auth" add ":$n" . "$cookie"
  # shellcheck disable=SC2086 # the arguments are words
  Xvfb ":$n" $xvfb_args -auth "$dir/auth" -displayfd 3 3>"$dir/ready" 2>"$dir/xvfb.log" &
  xvfb=$!
  while kill -0 "$xvfb" 2>/dev/null && [ ! -s "$dir/ready" ]; do sleep 0.05; done
  [ -s "$dir/ready" ] && break
  # It ended before it was ready: the display was taken between the look and the start.
  wait "$xvfb" 2>/dev/null || true
  xvfb=""
done
if [ -z "$xvfb" ]; then
  echo "xvfb.sh: no X server started; the last one said: $(tail -5 "$dir/xvfb.log")" >&2
  exit 1
fi

status=0
DISPLAY=":$n" XAUTHORITY="$dir/auth" "$@" || status=$?
exit "$status"
