#!/usr/bin/env bash
# The server package's maintainer scripts of packaging/debian/kovra-server, run as dpkg runs them
# for a first install, an upgrade, a remove and a purge, with systemctl, deb-systemd-helper,
# deb-systemd-invoke, adduser and the user and ownership commands stood in for (each records its
# arguments). Their paths (the data folder, systemd's run and unit folders) are moved into a
# scratch root; a machine with systemd running and one without are both played.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
scripts="$root/packaging/debian/kovra-server"

work="$(mktemp -d /tmp/kovra-maintainer-scripts.XXXXXX)"
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "not ok - $*"
  echo "--- commands:"
  cat "$FAKE_SYSTEM_LOG" 2>/dev/null || true
  echo "--- output:"
  cat "$work/out" 2>/dev/null || true
  status=1
}
pass() { echo "ok - $*"; }

FAKE_SYSTEM_ROOT="$work" FAKE_SYSTEM_LOG="$work/commands"
. "$root/tests/unit/ops/service_standins.sh"
# The system commands of the maintainer scripts. adduser, as Debian's does, warns when the home
# folder it is given does not exist.
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\nprintf "%%s\\n" "%s $*" >>"$FAKE_SYSTEM_LOG"\n' "$tool" >"$standins/$tool"
done
cat >"$standins/adduser" <<'SH'
#!/bin/sh
printf '%s\n' "adduser $*" >>"$FAKE_SYSTEM_LOG"
while [ $# -gt 0 ]; do
  if [ "$1" = --home ]; then
    [ -d "$2" ] || echo "warning: The home dir $2 you specified can't be accessed: No such file or directory" >&2
  fi
  shift
done
SH
chmod +x "$standins"/*

# The scripts as the package holds them, their system paths moved under $work/sys.
sys="$work/sys"
data="$sys/var/lib/Kovra"
mkdir -p "$work/scripts" "$sys/etc/systemd/system"
for f in postinst prerm postrm; do
  grep -q '^DATA_DIR=/var/lib/Kovra$\|^UNIT=' "$scripts/$f" || { fail "$f names neither the data folder nor the unit"; }
  sed -e "s|/var/lib/Kovra|$data|g" -e "s|/run/systemd/system|$sys/run/systemd/system|g" \
    -e "s|/etc/systemd/system|$sys/etc/systemd/system|g" -e "s|/run/kovra-server.pid|$sys/run/kovra-server.pid|g" \
    "$scripts/$f" >"$work/scripts/$f"
  chmod 0755 "$work/scripts/$f"
done

# run SCRIPT ARGS...: one maintainer script, with a fresh record of the commands it ran.
run() {
  : >"$FAKE_SYSTEM_LOG"
  "$work/scripts/$1" "${@:2}" >"$work/out" 2>&1
}
ran() { grep -qxF "$1" "$FAKE_SYSTEM_LOG"; }

for systemd in running absent; do
  rm -rf "$data" "$sys/run"
  if [ "$systemd" = running ]; then mkdir -p "$sys/run/systemd/system"; fi
  export FAKE_KOVRA_USER=0

  # A first install: the folder (0700) before the user, so adduser has nothing to warn about; the
  # unit's state recorded, not started.
  if ! run postinst configure; then
    fail "postinst configure (systemd $systemd)"
  else
    [ ! -s "$work/out" ] || fail "postinst says something on a first install (systemd $systemd)"
    [ -d "$data" ] && [ "$(stat -c %a "$data")" = 700 ] || fail "no data folder of mode 0700 (systemd $systemd)"
    grep -q "^adduser --system --group --home $data " "$FAKE_SYSTEM_LOG" || fail "the user kovra is not made"
    ran "chown kovra:kovra $data" || fail "the new folder is not given to kovra (systemd $systemd)"
    ran "deb-systemd-helper update-state KovraServer.service" || fail "the unit's state is not recorded"
    ! grep -q 'deb-systemd-invoke\|systemctl .*start' "$FAKE_SYSTEM_LOG" || fail "a first install starts the service"
    if [ "$systemd" = running ]; then
      ran "systemctl --system daemon-reload" || fail "no daemon-reload where systemd runs"
    else
      ! grep -q '^systemctl' "$FAKE_SYSTEM_LOG" || fail "systemctl is called where systemd does not run"
    fi
    pass "postinst of a first install (systemd $systemd)"
  fi

  # An account kovra that is not a system account (root's uid, a person's, nobody's) is refused
  # with its name and uid, on a first install and an upgrade alike, and nothing is changed.
  export FAKE_KOVRA_USER=1
  for uid in 0 1000 65534; do
    for upgrade in "" 1.0.8; do
      rm -rf "$data"
      if FAKE_KOVRA_UID="$uid" run postinst configure $upgrade; then
        fail "postinst configure $upgrade takes an account kovra of uid $uid (systemd $systemd)"
        continue
      fi
      grep -qF "the account kovra (uid $uid) is not a system account" "$work/out" \
        || fail "the refusal of kovra (uid $uid) does not name it (systemd $systemd)"
      [ "$(wc -l <"$work/out")" = 1 ] || fail "the refusal of kovra (uid $uid) is not one line"
      [ ! -e "$data" ] || fail "the refusal of kovra (uid $uid) made the data folder"
      ! grep -v '^getent ' "$FAKE_SYSTEM_LOG" | grep -q . || fail "the refusal of kovra (uid $uid) ran more than getent"
    done
  done
  mkdir -p "$data"
  chmod 0700 "$data"
  pass "postinst refuses an account kovra that is not a system account (systemd $systemd)"

  # An upgrade: the user and the folder stay as they are; the running service restarts with the
  # new program (whose start migrates); prerm stops nothing. Where no systemd runs, nothing
  # restarts a server started by hand, and one line says so and how to restart it.
  touch "$data/server.json"
  run prerm upgrade 1.0.10 || fail "prerm upgrade"
  ! grep -q 'stop' "$FAKE_SYSTEM_LOG" || fail "an upgrade stops the service in prerm (systemd $systemd)"
  if ! run postinst configure 1.0.8; then
    fail "postinst configure 1.0.8 (systemd $systemd)"
  else
    ! grep -q '^adduser\|^chown' "$FAKE_SYSTEM_LOG" || fail "an upgrade makes the user or changes the folder's owner"
    [ -f "$data/server.json" ] || fail "an upgrade loses the data folder's files"
    if [ "$systemd" = running ]; then
      [ ! -s "$work/out" ] || fail "postinst says something on an upgrade where systemd runs"
      ran "deb-systemd-invoke try-restart KovraServer.service" || fail "an upgrade does not restart a running service"
    else
      ! grep -q 'deb-systemd-invoke' "$FAKE_SYSTEM_LOG" || fail "the service is restarted where systemd does not run"
      [ "$(wc -l <"$work/out")" = 1 ] || fail "an upgrade without systemd does not say one line"
      for said in "still runs version 1.0.8" "\"Upgrade\"" "kill \"\$(cat $sys/run/kovra-server.pid)\"" "step 5"; do
        grep -qF -- "$said" "$work/out" || fail "the upgrade's line without systemd lacks \"$said\""
      done
    fi
    pass "prerm and postinst of an upgrade (systemd $systemd)"
  fi

  # A remove: the service stops, the unit is masked, everything of the installation stays.
  run prerm remove || fail "prerm remove"
  if [ "$systemd" = running ]; then
    ran "deb-systemd-invoke stop KovraServer.service" || fail "a remove does not stop the service"
  fi
  run postrm remove || fail "postrm remove"
  ran "deb-systemd-helper mask KovraServer.service" || fail "a remove does not mask the unit"
  ! grep -q 'purge' "$FAKE_SYSTEM_LOG" || fail "a remove purges"
  [ ! -s "$work/out" ] || fail "postrm remove says something"
  [ -f "$data/server.json" ] || fail "a remove loses the data folder"
  pass "prerm and postrm of a remove (systemd $systemd)"

  # A purge: the enablement links go, the unit the install script wrote for the packaged program
  # goes (one for another program stays), and what is kept is named with how to remove it.
  printf '# Kovra Server\n[Service]\nExecStart="/usr/lib/kovra/bin/kovra-server" --kovra-server\n' \
    >"$sys/etc/systemd/system/KovraServer.service"
  run postrm purge || fail "postrm purge"
  ran "deb-systemd-helper purge KovraServer.service" || fail "a purge leaves the enablement links"
  [ ! -e "$sys/etc/systemd/system/KovraServer.service" ] || fail "a purge leaves the install script's unit"
  [ -f "$data/server.json" ] || fail "a purge removes the data folder"
  for said in "$data (server.json" "rm -rf $data" "dropdb kovra" "dropuser kovra" "deluser --system kovra"; do
    grep -qF -- "$said" "$work/out" || fail "the purge's message lacks \"$said\""
  done
  ! grep -q 'KovraServer.service.d\|kovra-server.pid' "$work/out" || fail "the purge names files that are not there"
  # What the README's steps wrote beside the package (the drop-in of step 4, the process id file
  # of step 5 without systemd) is named, and stays.
  mkdir -p "$sys/etc/systemd/system/KovraServer.service.d" "$sys/run"
  printf '[Service]\nEnvironment=HOST=127.0.0.1\n' >"$sys/etc/systemd/system/KovraServer.service.d/host.conf"
  echo 4242 >"$sys/run/kovra-server.pid"
  run postrm purge || fail "postrm purge with a drop-in and a process id file"
  for said in "rm -rf $sys/etc/systemd/system/KovraServer.service.d" "rm -f $sys/run/kovra-server.pid"; do
    grep -qF -- "$said" "$work/out" || fail "the purge's message lacks \"$said\" (systemd $systemd)"
  done
  [ -f "$sys/etc/systemd/system/KovraServer.service.d/host.conf" ] || fail "a purge removes the drop-in"
  rm -rf "$sys/etc/systemd/system/KovraServer.service.d" "$sys/run/kovra-server.pid"
  printf '[Service]\nExecStart="/opt/kovra/bin/kovra-server" --kovra-server\n' >"$sys/etc/systemd/system/KovraServer.service"
  run postrm purge || fail "postrm purge with a unit of another program"
  [ -f "$sys/etc/systemd/system/KovraServer.service" ] || fail "a purge removes a unit for a program elsewhere"
  rm -f "$sys/etc/systemd/system/KovraServer.service"
  pass "postrm of a purge (systemd $systemd)"
done
exit "$status"
