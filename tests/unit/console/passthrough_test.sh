#!/usr/bin/env bash
# The pass-through: --headless runs the server beside the console with the console's arguments
# and ends with its exit code; with no server beside it, 1 and nothing written. Without a display
# the console says why it has no window and ends with 1.
set -euo pipefail
console="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out="$("$console" --headless help)" || fail "help exited $?"
grep -q "^Kullanım: kovra-server" <<<"$out" || fail "no usage text: $out"
set +e
"$console" --headless no-such-command >/dev/null 2>&1; code=$?
set -e
[ "$code" = 2 ] || fail "unknown subcommand gave $code, not 2"

cp "$console" "$work/kovra-server-console"
set +e
out="$("$work/kovra-server-console" --kovra-server help 2>&1)"; code=$?
set -e
[ "$code" = 1 ] || fail "without a server: exit $code, not 1"
[ -z "$out" ] || fail "without a server something was written: $out"

set +e
err="$(env -u DISPLAY KOVRA_SERVER_DATA_DIR="$work/data" "$console" --kovra-test-multiple 2>&1 >/dev/null)"; code=$?
set -e
[ "$code" = 1 ] || fail "without a display: exit $code, not 1"
[ "$err" = "pencere açılamadı: GLFW başlatılamadı: X11: The DISPLAY environment variable is missing" ] || fail "without a display: $err"
echo "2 passed, 0 failed"
