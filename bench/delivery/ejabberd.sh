#!/usr/bin/env bash
# Starts the reference of the delivery benchmark in the foreground: ejabberd (Debian) with its own
# folder, a plain-TCP client port on loopback, anonymous sign-in, group rooms (mod_muc) whose
# messages are archived in PostgreSQL (mod_mam on the old schema of the package's pg.sql, loaded
# into a database of its own). Prints "listening <port>" once it takes connections.
#   bench/delivery/ejabberd.sh DIR PG-URL     (PG-URL: postgresql://user@host:port/db, a superuser)
set -euo pipefail
dir="$1" pg="$2"
mkdir -p "$dir/spool"
db="ejabberd_$$"
base="${pg%/*}"
psql -q "$pg" -c "CREATE DATABASE $db" >/dev/null
psql -q "$base/$db" -f /usr/share/ejabberd/sql/pg.sql >/dev/null
hostport="${base#*@}"
user="${base#postgresql://}"
user="${user%@*}"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$dir/ejabberd.yml" <<YML
hosts: [localhost]
loglevel: warning
sql_type: pgsql
sql_server: "${hostport%:*}"
sql_port: ${hostport#*:}
sql_database: $db
sql_username: $user
sql_password: ""
sql_pool_size: 10
auth_method: anonymous
anonymous_protocol: sasl_anon
shaper_rules: {}
listen:
  - port: $port
    ip: "127.0.0.1"
    module: ejabberd_c2s
    max_stanza_size: 262144
    backlog: 4096
access_rules:
  local: {allow: all}
modules:
  mod_disco: {}
  mod_mam:
    db_type: sql
    default: always
  mod_muc:
    host: "conference.@HOST@"
    access: all
    access_create: all
    access_persistent: all
    access_mam: all
    max_users: 5000
    max_users_admin_threshold: 5000
    max_user_conferences: 10
    min_message_interval: 0
    min_presence_interval: 0
    history_size: 0
    default_room_options:
      mam: true
      persistent: true
      max_users: 5000
YML
export EJABBERD_CONFIG_PATH="$dir/ejabberd.yml" EJABBERD_LOG_PATH="$dir/ejabberd.log" ERL_LIBS=/usr/lib/x86_64-linux-gnu
export ERL_MAX_PORTS=32000 ERL_CRASH_DUMP="$dir/erl_crash.dump"
erl -noinput +K true +P 250000 -mnesia dir "\"$dir/spool\"" -s ejabberd >"$dir/erl.out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; psql -q "$pg" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true' EXIT
trap 'exit 0' TERM INT
for _ in $(seq 300); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$pid" 2>/dev/null || { cat "$dir/erl.out" "$dir/ejabberd.log" >&2 2>/dev/null; exit 1; }
  sleep 0.2
done
echo "listening $port $pid"
wait "$pid"
