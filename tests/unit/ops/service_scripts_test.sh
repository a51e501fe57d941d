#!/bin/bash
# The service wrapper and the install/remove scripts, run against a stand-in systemctl that
# records its arguments, with the unit folder in a temporary place and the system commands of
# the install (user, ownership) replaced by recording stand-ins.
set -euo pipefail

packaging="$1"
work="$(mktemp -d /tmp/kovra-service-scripts.XXXXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check <description> <expected> <actual>
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1"
    echo "  expected: $2"
    echo "  actual:   $3"
    failures=$((failures + 1))
  fi
}

program="$work/prog dir"
mkdir -p "$program" "$work/units"
cp "$packaging"/KovraServerService "$packaging"/KovraServer.service "$packaging"/kovra-server-install.sh \
  "$packaging"/kovra-server-remove.sh "$program/"
printf '#!/bin/sh\nexit 0\n' >"$program/kovra-server"
chmod 0755 "$program" "$program/kovra-server"

cat >"$work/systemctl" <<'SH'
#!/bin/sh
echo "$*" >>"$FAKE_SYSTEMCTL_LOG"
exit "${FAKE_SYSTEMCTL_RC:-0}"
SH
chmod +x "$work/systemctl"
export KOVRA_SYSTEMCTL="$work/systemctl" KOVRA_SYSTEMD_UNIT_DIR="$work/units" FAKE_SYSTEMCTL_LOG="$work/calls"
FAKE_SYSTEM_ROOT="$work" FAKE_SYSTEM_LOG="$work/system"
. "$(dirname "$0")/service_standins.sh"

# Install with awkward characters in the data folder's name.
data='/srv/da ta%h$HOME"q\b&amp'
"$program/kovra-server-install.sh" --data-dir "$data"
unit="$work/units/KovraServer.service"
check "ExecStart" "ExecStart=\"$program/kovra-server\" --kovra-server" "$(grep '^ExecStart=' "$unit")"
check "Environment" 'Environment="KOVRA_SERVER_DATA_DIR=/srv/da ta%%h$HOME\"q\\b&amp"' "$(grep '^Environment=' "$unit")"
check "no placeholder left" "" "$(grep -o '@KOVRA_[A-Z_]*@' "$unit" || true)"
check "unit mode" "644" "$(stat -c '%a' "$unit")"
check "install calls" $'daemon-reload\nenable --now KovraServer.service' "$(cat "$work/calls")"
# The service user is made when missing and owns the data folder; the unit runs as it, with the
# data folder as the one writable place and handed to it before each start.
check "system calls" "getent passwd kovra
useradd --system --user-group --home-dir $data --no-create-home --shell /usr/sbin/nologin --comment Kovra Server kovra
runuser -u kovra -- test -x $program/kovra-server
mkdir -p $data
chown -R --no-dereference kovra:kovra $data
chmod 0700 $data" "$(cat "$work/system")"
check "user" "User=kovra" "$(grep '^User=' "$unit")"
check "ReadWritePaths" 'ReadWritePaths="/srv/da ta%%h$HOME\"q\\b&amp"' "$(grep '^ReadWritePaths=' "$unit")"
check "ExecStartPre" 'ExecStartPre=+/bin/chown -R --no-dereference kovra:kovra "/srv/da ta%%h$$HOME\"q\\b&amp"' "$(grep '^ExecStartPre=' "$unit")"
check "ProtectHome" "ProtectHome=yes" "$(grep '^ProtectHome=' "$unit")"
for line in NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes PrivateDevices=yes \
  "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"; do
  check "confinement $line" "$line" "$(grep -x "$line" "$unit" || true)"
done

# An existing user is kept; a program the user cannot run is refused before anything is written.
: >"$work/system"
FAKE_KOVRA_USER=1 "$program/kovra-server-install.sh" --data-dir "$data" >/dev/null
check "no second user" "" "$(grep '^useradd' "$work/system" || true)"
rm -f "$unit"
if FAKE_RUNUSER_RC=1 "$program/kovra-server-install.sh" --data-dir "$data" 2>"$work/refused"; then
  check "program closed to the user refused" "refused" "installed"
fi
check "refusal names the user" "yes" "$(grep -q 'the user kovra cannot run' "$work/refused" && echo yes || echo no)"
check "nothing installed for a closed program" "no" "$([ -e "$unit" ] && echo yes || echo no)"
: >"$work/calls"

# Where systemd does not take the unit, the unit goes again and the data folder keeps its owner.
: >"$work/system"
if FAKE_KOVRA_USER=1 FAKE_SYSTEMCTL_RC=1 "$program/kovra-server-install.sh" --data-dir "$data" 2>"$work/refused"; then
  check "install without systemd refused" "refused" "installed"
fi
check "no unit left without systemd" "no" "$([ -e "$unit" ] && echo yes || echo no)"
check "no folder handed over without systemd" "" "$(grep -E '^(chown|chmod|mkdir)' "$work/system" || true)"
check "only the reload was tried" "daemon-reload" "$(cat "$work/calls")"
: >"$work/calls"

# A server program given explicitly, with characters systemd would expand.
: >"$work/calls"
other="$work/bin%x\$y"
mkdir -p "$other"
cp "$program/kovra-server" "$other/kovra-server"
"$program/kovra-server-install.sh" --server "$other/kovra-server"
check "ExecStart escaped" "ExecStart=\"$work/bin%%x\$\$y/kovra-server\" --kovra-server" "$(grep '^ExecStart=' "$unit")"
check "default data folder" 'Environment="KOVRA_SERVER_DATA_DIR=/var/lib/Kovra"' "$(grep '^Environment=' "$unit")"

# Refusals: a program others could replace, a relative path, an unknown argument.
rm -f "$unit"
chmod 0775 "$other"
if "$program/kovra-server-install.sh" --server "$other/kovra-server" 2>/dev/null; then
  check "group-writable folder refused" "refused" "installed"
fi
check "nothing installed" "no" "$([ -e "$unit" ] && echo yes || echo no)"
if "$program/kovra-server-install.sh" --data-dir relative/dir 2>/dev/null; then check "relative data folder refused" "refused" "installed"; fi
if "$program/kovra-server-install.sh" --bogus 2>/dev/null; then check "unknown argument refused" "refused" "installed"; fi
# System folders are never handed to the service user.
: >"$work/system"
for folder in / /etc /usr/lib /var/lib /home/; do
  if "$program/kovra-server-install.sh" --data-dir "$folder" 2>/dev/null; then check "data folder $folder refused" "refused" "installed"; fi
done
check "nothing handed over for a system folder" "" "$(grep '^chown' "$work/system" || true)"

# The wrapper passes start and stop through and keeps systemctl's exit code.
: >"$work/calls"
"$program/KovraServerService" start
"$program/KovraServerService" stop
check "wrapper calls" $'start KovraServer.service\nstop KovraServer.service' "$(cat "$work/calls")"
set +e
FAKE_SYSTEMCTL_RC=5 "$program/KovraServerService" start
rc=$?
"$program/KovraServerService" restart 2>/dev/null
rc_usage=$?
set -e
check "wrapper exit code" "5" "$rc"
check "wrapper usage" "2" "$rc_usage"

# Removal, also when nothing is installed.
"$program/kovra-server-install.sh" >/dev/null
: >"$work/calls"
"$program/kovra-server-remove.sh"
check "unit removed" "no" "$([ -e "$unit" ] && echo yes || echo no)"
check "remove calls" $'disable --now KovraServer.service\ndaemon-reload\nreset-failed KovraServer.service' "$(cat "$work/calls")"
"$program/kovra-server-remove.sh" || check "removal of nothing" "ok" "failed"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "service scripts: all checks passed"
