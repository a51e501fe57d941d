#!/usr/bin/env bash
# The Debian packages as "Install on a server" in the README uses them, from the tree scripts/test
# built: scripts/package makes both, lintian finds no error and no warning in them, dpkg -x puts
# every file in a scratch root where the unit and the install script look (the command on PATH a
# link to the program, its manual page written from its help), the maintainer scripts are
# packaging/debian's, the packaged unit verifies, and the packaged server, installed as a service
# with the packaged install script (systemctl stood in for) over a data folder holding a
# server.json written as the README says, started as the system user "kovra" the way the unit
# starts it, answers /health and stops on SIGTERM with its line.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${KOVRA_SERVER_BIN:?KOVRA_SERVER_BIN is not set}"
pg_url="${KOVRA_TEST_PG_URL:?KOVRA_TEST_PG_URL is not set}"
build="$(cd "$(dirname "$bin")/../.." && pwd)"
. "$root/scripts/lib/pg.sh"

work="$(mktemp -d /tmp/kovra-package-test.XXXXXX)"
chmod 0755 "$work"
suffix="$(basename "$work" | tr -cd 'a-zA-Z0-9' | tr 'A-Z' 'a-z')"
role="kovra_pkg_$suffix"
server_pid=""
finish() {
  if [ -n "$server_pid" ]; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  psql "$pg_url" -qc "DROP DATABASE IF EXISTS $role" -c "DROP ROLE IF EXISTS $role" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
trap 'echo "not ok - line $LINENO: \"$BASH_COMMAND\" failed"' ERR
fail() {
  echo "not ok - $*"
  for f in "$work"/*.out "$work/data/server.log"; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
  exit 1
}
pass() { echo "ok - $*"; }

KOVRA_PACKAGE_BUILD_DIR="$build" KOVRA_PACKAGE_COMPRESSION=gzip "$root/scripts/package" "$work/dist" >"$work/package.out" 2>&1 \
  || fail "scripts/package"
version="$(sed -n 's/^inline constexpr std::string_view OPS_VERSION = "\(.*\)";$/\1/p' "$root/libs/kovra-server-ops/src/ops/ops.h")"
arch="$(dpkg --print-architecture)"
server_deb="$work/dist/kovra-server_${version}_$arch.deb"
console_deb="$work/dist/kovra-server-console_${version}_$arch.deb"
[ -f "$server_deb" ] && [ -f "$console_deb" ] || fail "the packages are not in $work/dist: $(ls "$work/dist")"
dpkg-deb -f "$server_deb" Depends | grep -q 'libc6' || fail "the server's Depends lack its libraries"
dpkg-deb -f "$server_deb" Depends | grep -q 'adduser' || fail "the server's Depends lack adduser (postinst)"
[ "$(dpkg-deb -f "$console_deb" Depends | grep -o "kovra-server (= [^)]*)")" = "kovra-server (= $version)" ] \
  || fail "the console does not depend on the server of its version"
pass "scripts/package makes both packages"

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$server_deb" "$console_deb" >"$work/lintian.out" 2>&1 || fail "lintian reports errors or warnings"
  pass "lintian finds no error and no warning"
else
  fail "lintian is missing (scripts/setup installs it)"
fi

# Every file where the unit and the install script look.
scratch="$work/root"
dpkg -x "$server_deb" "$scratch"
dpkg -x "$console_deb" "$scratch"
programs="$scratch/usr/lib/kovra/bin"
for f in kovra-server kovra-server-console kovra-server-install.sh kovra-server-remove.sh KovraServerService; do
  [ -x "$programs/$f" ] || fail "no program $programs/$f"
done
[ -f "$programs/KovraServer.service" ] || fail "no unit template beside the install script"
unit="$scratch/lib/systemd/system/KovraServer.service"
[ -f "$unit" ] || fail "no unit in /lib/systemd/system"
exec_path="$(sed -n 's/^ExecStart="\([^"]*\)" --kovra-server$/\1/p' "$unit")"
[ "$exec_path" = /usr/lib/kovra/bin/kovra-server ] || fail "the unit runs $exec_path"
grep -qx 'Environment="KOVRA_SERVER_DATA_DIR=/var/lib/Kovra"' "$unit" || fail "the unit's data folder"
grep -qx 'ReadWritePaths="/var/lib/Kovra"' "$unit" || fail "the unit's writable folder"
! grep -q '@' "$unit" || fail "the unit keeps a placeholder: $(grep '@' "$unit")"
"$programs/kovra-server" --help | grep -q '^Kullanım: kovra-server' || fail "the packaged server does not run"
# The operator's command on PATH is a link to the program.
[ "$(readlink "$scratch/usr/sbin/kovra-server")" = ../lib/kovra/bin/kovra-server ] || fail "no /usr/sbin/kovra-server link"
[ "$("$scratch/usr/sbin/kovra-server" --version)" = "kovra-server $version" ] || fail "/usr/sbin/kovra-server --version"
pass "dpkg -x puts every file where the unit and the install script look"

# The manual page of the command on PATH says what "kovra-server help" says: its usage line, and
# each command and switch with its text.
page="$scratch/usr/share/man/man8/kovra-server.8.gz"
[ -f "$page" ] || fail "no manual page $page"
MANWIDTH=1000 LC_ALL=C.UTF-8 man -l "$page" >"$work/manual.out" 2>&1 || fail "man cannot show $page"
"$programs/kovra-server" help >"$work/help.out"
grep -qF -- "$(sed -n '1s/^[^:]*: //p' "$work/help.out")" "$work/manual.out" || fail "the manual page lacks the usage line"
entries=0
while IFS= read -r line; do
  name="$(sed 's/^ *//; s/  .*//' <<<"$line")"
  text="$(sed 's/^ *[^ ]\+\( [^ ]\+\)*  \+//' <<<"$line")"
  grep -qF -- "$name" "$work/manual.out" && grep -qF -- "$text" "$work/manual.out" \
    || fail "the manual page lacks \"$name\" with its text \"$text\""
  entries=$((entries + 1))
done < <(grep '^  [^ ].*[^ ]  \+[^ ]' "$work/help.out")
for name in --with-releases --version --help --no-service; do
  grep -q -- "^  $name" "$work/help.out" || fail "kovra-server help does not name $name"
done
pass "the manual page says what kovra-server help says ($entries commands and switches)"

# The maintainer scripts are packaging/debian's, and they name the unit's data folder.
dpkg-deb -e "$server_deb" "$work/control"
for f in postinst prerm postrm; do
  cmp -s "$work/control/$f" "$root/packaging/debian/kovra-server/$f" || fail "the package's $f is not packaging/debian's"
  [ -x "$work/control/$f" ] || fail "the package's $f cannot run"
done
grep -qx 'DATA_DIR=/var/lib/Kovra' "$work/control/postinst" || fail "the postinst's data folder is not the unit's"
pass "the maintainer scripts are those of packaging/debian"

# systemd checks the unit itself, with its program where the scratch root holds it.
sed "s|/usr/lib/kovra/bin/|$programs/|" "$unit" >"$work/KovraServer.service"
if ! systemd-analyze verify --man=no "$work/KovraServer.service" >"$work/verify.out" 2>&1 || [ -s "$work/verify.out" ]; then
  fail "systemd-analyze verify of the packaged unit"
fi
pass "the packaged unit verifies"

if [ "$(id -u)" != 0 ]; then
  echo "ok - # SKIP the start as the kovra user needs root"
  exit 0
fi

# The database as the README creates it: a role of its own owning the database.
psql "$pg_url" -qc "CREATE ROLE $role LOGIN PASSWORD 'pkg-secret'" -c "CREATE DATABASE $role OWNER $role" >/dev/null
pg_port="$(echo "$pg_url" | sed -n 's|.*:\([0-9]*\)/.*|\1|p')"
port="$(hold_port)"
data="$work/data"
mkdir -p "$data"
# server.json written by hand, as the README shows it.
cat >"$data/server.json" <<EOF
{
  "databaseUrl": "postgresql://$role:pkg-secret@127.0.0.1:$pg_port/$role",
  "port": $port,
  "accessSecret": "$(openssl rand -hex 32)",
  "refreshSecret": "$(openssl rand -hex 32)"
}
EOF
chmod 0600 "$data/server.json"
# The user the package's postinst creates (made here when this machine lacks it).
getent passwd kovra >/dev/null \
  || useradd --system --user-group --home-dir /var/lib/Kovra --no-create-home --shell /usr/sbin/nologin kovra \
  || getent passwd kovra >/dev/null
printf '#!/bin/sh\necho "$@" >>"%s"\n' "$work/systemctl.out" >"$work/systemctl"
chmod 0755 "$work/systemctl"
KOVRA_SYSTEMCTL="$work/systemctl" KOVRA_SYSTEMD_UNIT_DIR="$work/units" \
  "$programs/kovra-server-install.sh" --data-dir "$data" --server "$programs/kovra-server" >"$work/install.out" 2>&1 \
  || fail "the packaged install script"
grep -qx 'enable --now KovraServer.service' "$work/systemctl.out" || fail "the install script did not enable the unit"
[ "$(stat -c %U "$data/server.json")" = kovra ] || fail "server.json does not belong to kovra"
pass "the packaged install script installs the service over the data folder"

# As the unit starts it: the user kovra, the managed start, the data folder, HOST of a drop-in.
# (The sanitizers' settings go along, so that a sanitized tree's reports land where the run looks.)
sanitizers=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  if [ -n "${!v:-}" ]; then sanitizers+=("$v=${!v}"); fi
done
setpriv --reuid=kovra --regid=kovra --init-groups env -i PATH=/usr/bin:/bin "${sanitizers[@]}" \
  KOVRA_SERVER_DATA_DIR="$data" HOST=127.0.0.1 "$programs/kovra-server" --kovra-server >"$work/server.out" 2>&1 &
server_pid=$!
health=""
for _ in $(seq 600); do
  health="$(curl -s -m 1 "http://127.0.0.1:$port/health" || true)"
  [ -n "$health" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended"
  sleep 0.1
done
[ "$health" = "{\"status\":\"ok\",\"version\":\"$version\"}" ] || fail "/health answered: $health"
[ "$(ps -o user= -p "$server_pid" | tr -d ' ')" = kovra ] || fail "the server does not run as kovra"
grep -q "Kovra API başlatılıyor: 127.0.0.1:$port" "$data/server.log" || fail "no start line naming 127.0.0.1:$port"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" = 0 ] || fail "the server ended with $status on SIGTERM"
grep -q "Kovra API durduruldu: SIGTERM sinyali (127.0.0.1:$port)" "$data/server.log" || fail "no stop line"
pass "the packaged server as the kovra user answers /health and stops on SIGTERM"
