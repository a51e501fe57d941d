#!/usr/bin/env bash
# The cluster helpers also work in the EXIT trap of a script that fails: that is where the test
# run stops its private cluster.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$(bash -c '
  set -euo pipefail
  . "$1/scripts/lib/pg.sh"
  finish() { pg_bin_dir >/dev/null; KOVRA_PG_BIN= pg_bin_dir >/dev/null; echo "trap finished"; }
  trap finish EXIT
  KOVRA_PG_BIN="$(pg_bin_dir)"
  export KOVRA_PG_BIN
  exit 1' _ "$root")" || true
if [ "$out" = "trap finished" ]; then
  echo "ok - the cluster helpers run to the end in the EXIT trap of a failing script"
else
  echo "not ok - the EXIT trap of a failing script stopped early: '$out'"
  exit 1
fi

# hold_port: the port it gives stays held until the script that asked for it ends. Meanwhile a listener
# that sets SO_REUSEADDR (as PostgreSQL, nginx and the server do) binds it, also again after it
# closed, and a socket without SO_REUSEADDR is refused.
binds() {
  /usr/bin/python3 - "$@" <<'PY'
import socket, sys
port, reuse, listens = int(sys.argv[1]), sys.argv[2] == "reuse", sys.argv[3] == "listen"
for _ in range(2 if listens else 1):
    with socket.socket() as s:
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            sys.exit(1)
        if listens:
            s.listen()
PY
}
export -f binds
out="$(bash -c '
  set -euo pipefail
  . "$1/scripts/lib/pg.sh"
  port="$(hold_port)"
  echo "$port $$"
  if binds "$port" plain bind; then echo "taken by a plain bind"; fi
  binds "$port" reuse listen || echo "refused to a listener"' _ "$root" 2>&1)"
read -r port caller <<<"$(head -n 1 <<<"$out")"
rest="$(tail -n +2 <<<"$out")"
if ! [[ "$port" =~ ^[0-9]+$ ]] || [ -n "$rest" ]; then
  echo "not ok - hold_port: $out"
  exit 1
fi
echo "ok - a port of hold_port is refused to a plain bind and bound by a listener with SO_REUSEADDR, twice"
# The holder is the process that runs hold_port's Python for its caller's pid.
held() { pgrep -f "^/usr/bin/python3 - $caller\$" >/dev/null; }
for _ in $(seq 300); do held || break; sleep 0.1; done
if held; then
  echo "not ok - the holder of port $port still runs 30 s after its script ended"
  exit 1
fi
echo "ok - the holder lets the port go once the script that held it ends"
