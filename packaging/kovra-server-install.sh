#!/bin/bash
# Installs Kovra Server as the systemd service KovraServer.service and starts it.
# Usage: kovra-server-install.sh [--data-dir DIR] [--server PROGRAM]
# Run as root (the console runs it through pkexec). The unit is made from KovraServer.service
# beside this script; the server program defaults to kovra-server beside it. The service runs as
# the system user "kovra", made here when missing, which owns the data folder.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
unit_dir="${KOVRA_SYSTEMD_UNIT_DIR:-/etc/systemd/system}"
systemctl_bin="${KOVRA_SYSTEMCTL:-systemctl}"
data_dir=""
server="$here/kovra-server"
service_user=kovra

fail() {
  echo "kovra-server-install: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --data-dir) [ $# -ge 2 ] || fail "--data-dir needs a folder"; data_dir="$2"; shift 2 ;;
    --server) [ $# -ge 2 ] || fail "--server needs a program"; server="$2"; shift 2 ;;
    *) fail "unknown argument: $1" ;;
  esac
done

template="$here/KovraServer.service"
[ -f "$template" ] || fail "missing $template"
[ -x "$server" ] || fail "not an executable program: $server"
case "$server" in /*) ;; *) fail "the server program needs an absolute path: $server" ;; esac
case "$server$data_dir" in *$'\n'* | *$'\r'*) fail "paths with line breaks cannot go into a unit file" ;; esac
if [ -n "$data_dir" ]; then
  case "$data_dir" in /*) ;; *) fail "the data folder needs an absolute path: $data_dir" ;; esac
fi

# Started by root for the service user: refuse a program that others than its owner could replace.
for p in "$server" "$(dirname "$server")"; do
  perms="$(stat -L -c '%a' "$p")"
  if (( (8#$perms & 8#022) != 0 )); then
    fail "$p is writable by group or others; the service will not run it"
  fi
done

# One quoted word of a unit file: backslash and quote escaped, "%" doubled (specifiers) and,
# in command lines, "$" doubled (variable expansion).
unit_word() {
  local s="$1" command="$2" bs='\' q='"'
  s="${s//"$bs"/"$bs$bs"}"
  s="${s//"$q"/"$bs$q"}"
  s="${s//"%"/"%%"}"
  if [ "$command" = 1 ]; then s="${s//"\$"/"\$\$"}"; fi
  printf '"%s"' "$s"
}

[ -n "$data_dir" ] || data_dir=/var/lib/Kovra
data_dir="${data_dir%/}"
# The folder is handed to the service user as a whole: never one of the system's own.
case "$data_dir" in
  "" | /bin | /boot | /dev | /etc | /home | /lib | /lib64 | /media | /mnt | /opt | /proc | /root | /run | /sbin | \
    /srv | /sys | /tmp | /usr | /usr/* | /var | /var/lib | /var/log | /var/tmp)
    fail "not a folder to give to the service: ${data_dir:-/}" ;;
esac

# The service user: a system account without a login, in a group of its own.
if ! getent passwd "$service_user" >/dev/null; then
  useradd --system --user-group --home-dir "$data_dir" --no-create-home --shell /usr/sbin/nologin \
    --comment "Kovra Server" "$service_user" || fail "cannot create the system user $service_user"
fi
if ! runuser -u "$service_user" -- test -x "$server"; then
  fail "the user $service_user cannot run $server (a folder on its way is closed to others); install the programs elsewhere, for example under /opt or /usr/local"
fi

# Home folders are hidden from the service unless the program or the data folder lies in one.
protect_home=yes
for p in "$server" "$data_dir"; do
  case "$p" in /home/* | /root/* | /run/user/*) protect_home=read-only ;; esac
done

exec_word="$(unit_word "$server" 1)"
env_word="$(unit_word "KOVRA_SERVER_DATA_DIR=$data_dir" 0)"
data_arg_word="$(unit_word "$data_dir" 1)"
data_path_word="$(unit_word "$data_dir" 0)"

unit=""
while IFS= read -r line || [ -n "$line" ]; do
  line="${line//"@KOVRA_SERVER_EXEC@"/"$exec_word"}"
  line="${line//"@KOVRA_DATA_DIR_ENV@"/"$env_word"}"
  line="${line//"@KOVRA_DATA_DIR_ARG@"/"$data_arg_word"}"
  line="${line//"@KOVRA_DATA_DIR_PATH@"/"$data_path_word"}"
  line="${line//"@KOVRA_PROTECT_HOME@"/"$protect_home"}"
  unit+="$line"$'\n'
done <"$template"

mkdir -p "$unit_dir"
tmp="$unit_dir/.KovraServer.service.tmp"
umask 022
printf '%s' "$unit" >"$tmp"
chmod 0644 "$tmp"
mv -f "$tmp" "$unit_dir/KovraServer.service"

# The folder changes hands only once systemd has taken the unit: without it nothing is changed.
if ! "$systemctl_bin" daemon-reload; then
  rm -f "$unit_dir/KovraServer.service"
  fail "systemd did not take the unit (is systemd running?)"
fi
# The data folder belongs to the service user, with what root wrote there before.
mkdir -p "$data_dir"
chown -R --no-dereference "$service_user:$service_user" "$data_dir"
chmod 0700 "$data_dir"
"$systemctl_bin" enable --now KovraServer.service
