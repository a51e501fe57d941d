#!/usr/bin/env bash
# The unit that kovra-server-install.sh writes, checked by systemd itself (systemd-analyze
# verify): it must load without a single complaint. The install runs with stand-ins for
# systemctl and the user and ownership commands, against a copy of a real program as the server
# and a data folder in a temporary place.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
command -v systemd-analyze >/dev/null || { echo "not ok - systemd-analyze is missing (scripts/setup installs systemd)"; exit 1; }

work="$(mktemp -d /tmp/kovra-service-unit.XXXXXX)"
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
program="$work/opt/kovra"
mkdir -p "$program" "$work/units"
cp "$root"/packaging/KovraServer.service "$root"/packaging/kovra-server-install.sh "$program/"
cp "$(type -P true)" "$program/kovra-server"
chmod 0755 "$work/opt" "$program" "$program/kovra-server"
printf '#!/bin/sh\nexit 0\n' >"$work/systemctl"
chmod +x "$work/systemctl"
export KOVRA_SYSTEMCTL="$work/systemctl" KOVRA_SYSTEMD_UNIT_DIR="$work/units"
FAKE_SYSTEM_ROOT="$work" FAKE_SYSTEM_LOG="$work/system"
. "$root/tests/unit/ops/service_standins.sh"

status=0
# A plain data folder, and one with the characters a unit file must escape.
for data in "$work/data" "$work/da ta%h\$HOME\"q\\b"; do
  mkdir -p "$data"
  "$program/kovra-server-install.sh" --data-dir "$data" >"$work/install.out" 2>&1 \
    || { echo "not ok - install for $data"; cat "$work/install.out"; status=1; continue; }
  if ! systemd-analyze verify --man=no "$work/units/KovraServer.service" >"$work/verify.out" 2>&1 \
    || [ -s "$work/verify.out" ]; then
    echo "not ok - systemd-analyze verify for $data:"
    cat "$work/verify.out"
    status=1
  else
    echo "ok - the unit verifies for $data"
  fi
done
exit "$status"
