#!/usr/bin/env bash
# The service button where systemd does not answer (a stand-in systemctl that fails): the install
# is refused before anything is stopped, the server keeps running as the same process, the data
# folder keeps its owner, and the reason stays on screen after the next status refreshes until
# "Tamam" dismisses it (at the right of the notice, at the foot of the status card).
set -euo pipefail
console="$1"
here="$(dirname "$0")"
. "$here/lib.sh"
start_test kovra_console_service
port="$(hold_port)"
secret="$(python3 -c 'import secrets; print(secrets.token_hex(24))')"
configured_data "$work/data" "$port" "$secret"
state="$work/state"

# systemctl and the install's user and ownership commands are stand-ins that record their calls.
printf '#!/bin/sh\necho "$*" >>"%s"\necho "System has not been booted with systemd as init system (PID 1). Cannot operate." >&2\nexit 1\n' \
  "$work/systemctl-calls" >"$work/systemctl"
chmod +x "$work/systemctl"
FAKE_SYSTEM_ROOT="$work" FAKE_SYSTEM_LOG="$work/system"
. "$here/../ops/service_standins.sh"
: >"$work/system"

export KOVRA_SERVER_DATA_DIR="$work/data" KOVRA_PUBLIC_IP=127.0.0.1 KOVRA_CONSOLE_NO_SHELL=1 \
  KOVRA_CONSOLE_FAKE_UPDATE=idle KOVRA_SYSTEMCTL="$work/systemctl" KOVRA_SYSTEMD_UNIT_DIR="$work/units" \
  KOVRA_CONSOLE_STATE_FILE="$state"
unset KOVRA_SERVER_NO_SERVICE KOVRA_CONSOLE_AUTOPILOT
start_console
server="$(listener_pid "$port")"
owner="$(stat -c '%U:%G %a' "$work/data")"

# "Windows servisi olarak kaydet", at the top right of the status card.
message='Servis kaydedilemez: bu makinede systemd hizmet yöneticisi çalışmıyor.'
click_at 320 138
wait_for 60 state_has "service_failure=Some(\"$message\")" || fail "no failure on screen: $(cat "$state")"
# Two status refreshes later (one every 2.5 s) it still shows.
refreshes() { sed -n 's/^status_refreshes=//p' "$state"; }
shown_at="$(refreshes)"
two_more() { [ "$(refreshes)" -ge "$((shown_at + 2))" ]; }
wait_for 60 two_more || fail "no two status refreshes came: $(cat "$state")"
state_has "service_failure=Some(\"$message\")" || fail "the failure went away by itself: $(cat "$state")"
healthy "$port" || fail "the server stopped"
[ "$(listener_pid "$port")" = "$server" ] || fail "the server was stopped and started again"
[ "$(stat -c '%U:%G %a' "$work/data")" = "$owner" ] || fail "the data folder changed: $(stat -c '%U:%G %a' "$work/data")"
[ ! -s "$work/system" ] || fail "the install script ran: $(cat "$work/system")"
[ ! -e "$work/units/KovraServer.service" ] || fail "a unit was written"
grep -qF "Servis kaydı yapılamadı: $message" "$work/data/server.log" || fail "no log line: $(tail -3 "$work/data/server.log")"

# "Tamam" dismisses it (at the right of the notice, at the foot of the status card).
click_at 375 645
wait_for 30 state_has "service_failure=None" || fail "the failure stayed after Tamam: $(cat "$state")"
echo "1 passed, 0 failed"
