# Private PostgreSQL clusters for the local run and the tests.
# Source this file; then: pg_cluster_start DIR PORT [durable], pg_cluster_stop DIR, pg_cluster_url PORT DB,
# and hold_port for the port.

# Explicit return statuses: a bare `return` in an EXIT trap that follows `exit 1` returns 1, which
# under `set -e` would end the trap before the cluster is stopped.
pg_bin_dir() {
  if [ -n "${KOVRA_PG_BIN:-}" ]; then echo "$KOVRA_PG_BIN"; return 0; fi
  local d
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$d/initdb" ]; then echo "$d"; return 0; fi
  done
  dirname "$(command -v initdb)"
}

# Runs a command as the cluster's owner (postgres when we are root).
pg_as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# pg_cluster_start DIR PORT [durable]: initialises DIR on first use and starts the cluster on PORT.
# Without "durable" it runs without fsync, synchronous commits and full-page writes: fast, and only
# for throw-away clusters, since a crash can corrupt them. The local run passes "durable".
pg_cluster_start() {
  local dir="$1" port="$2" mode="${3:-}" bin fast=""
  bin="$(pg_bin_dir)"
  if [ "$mode" != durable ]; then fast="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"; fi
  mkdir -p "$dir"
  if [ "$(id -u)" = 0 ]; then chown postgres:postgres "$dir"; fi
  chmod 700 "$dir"
  if [ ! -f "$dir/PG_VERSION" ]; then
    pg_as_owner "$bin/initdb" -D "$dir" -U postgres --auth=trust --locale=C.UTF-8 --encoding=UTF8 >"$dir.initdb.log" 2>&1 \
      || { cat "$dir.initdb.log"; return 1; }
    # The cluster listens on loopback only and trusts its clients there.
    cat >"$dir/pg_hba.conf" <<HBA
local all all trust
host all all 127.0.0.1/32 trust
host all all ::1/128 trust
HBA
    if [ "$(id -u)" = 0 ]; then chown postgres:postgres "$dir/pg_hba.conf"; fi
  fi
  if pg_as_owner "$bin/pg_ctl" -D "$dir" status >/dev/null 2>&1; then
    # Left running (say, by a run that was killed): kept when it listens on `port` with the
    # settings asked for, else restarted.
    if [ "$(sed -n 4p "$dir/postmaster.pid")" = "$port" ]; then
      local fsync
      fsync="$(psql "$(pg_cluster_url "$port" postgres)" -Atqc 'SHOW fsync' 2>/dev/null || true)"
      if [ "$mode" != durable ] || [ "$fsync" = on ]; then return 0; fi
    fi
    pg_as_owner "$bin/pg_ctl" -D "$dir" -m fast -w stop >/dev/null
  fi
  pg_as_owner "$bin/pg_ctl" -D "$dir" -l "$dir/postgres.log" -w -t 60 \
    -o "-p $port -k /tmp -c listen_addresses=127.0.0.1 -c max_connections=300 $fast" start >/dev/null \
    || { echo "pg_cluster_start: the cluster in $dir did not start on port $port; its log ends:" >&2
         tail -n 20 "$dir/postgres.log" >&2 2>/dev/null || true
         return 1; }
}

pg_cluster_stop() {
  local dir="$1" bin
  bin="$(pg_bin_dir)"
  if [ -f "$dir/postmaster.pid" ]; then
    pg_as_owner "$bin/pg_ctl" -D "$dir" -m fast -w stop >/dev/null 2>&1 || true
  fi
}

pg_cluster_url() {
  echo "postgresql://postgres@127.0.0.1:$1/$2"
}

# hold_port: a TCP port for a listener started a while later (a cluster, a server, nginx), held
# until the calling script ends. A socket of a process of its own stays bound to it on every IPv4
# address, with SO_REUSEADDR and without listening: the kernel gives the port to no other socket
# that asks for a free one, nor to an outgoing connection, and a program that binds it by its
# number without SO_REUSEADDR is refused; a listener that sets SO_REUSEADDR (PostgreSQL, nginx,
# kovra-server, Python's servers) still binds it, and binds it again after a restart, since the
# port stays held between the two. A number that was merely free when looked at could be taken
# by anything meanwhile.
hold_port() {
  /usr/bin/python3 - "$$" <<'PY'
import os, select, socket, sys
owner = os.pidfd_open(int(sys.argv[1]))
held = socket.socket()
held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
held.bind(("0.0.0.0", 0))
port = held.getsockname()[1]
if os.fork():
    print(port)
    sys.exit(0)
# The holder keeps none of its caller's descriptors (a command substitution ends once its output
# closes) and waits for the caller's end.
os.setsid()
quiet = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(quiet, fd)
select.select([owner], [], [])
PY
}
