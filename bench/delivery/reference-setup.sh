#!/usr/bin/env bash
# Installs the reference of the delivery benchmark, the chat server ejabberd from Debian, unless it
# is there. Its package would start a system service: that is kept off (the benchmark starts its
# own instance on its own ports and folders).
set -euo pipefail
dpkg -s ejabberd erlang-p1-pgsql >/dev/null 2>&1 && exit 0
sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  made_policy=1
fi
trap '[ "$made_policy" = 1 ] && "${sudo[@]}" rm -f "$policy"' EXIT
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ejabberd erlang-p1-pgsql
