# Helpers of scripts/run (and of its test): the processes of one data folder, found by folder.
# Source this file.

# These look at every kovra-server of the machine, often several times a second while a run stops:
# they read /proc with the shell's own builtins, without a process per file.

# same_folder A B: true when A and B name the same existing folder (device and inode), whatever
# the spelling: relative or absolute, through symbolic links, with or without a trailing slash.
same_folder() { [ -d "$1" ] && [ "$1" -ef "$2" ]; }

# proc_fields PID FILE: the NUL-separated fields of /proc/PID/FILE in the array `fields`; false
# when the file cannot be read.
proc_fields() {
  fields=()
  mapfile -d '' fields 2>/dev/null <"/proc/$1/$2"
}

# process_data_dir PID: sets `proc_data_dir` to the data folder a kovra-server process was given
# (KOVRA_SERVER_DATA_DIR), as a path that can be looked up from here: a relative value is taken
# from the process's own working folder. Empty when the process has none or cannot be read.
process_data_dir() {
  local field
  local -a fields
  proc_data_dir=""
  proc_fields "$1" environ || return 0
  for field in "${fields[@]}"; do
    case "$field" in KOVRA_SERVER_DATA_DIR=*) proc_data_dir="${field#*=}"; break ;; esac
  done
  case "$proc_data_dir" in
    "" | /*) ;;
    *) proc_data_dir="/proc/$1/cwd/$proc_data_dir" ;;
  esac
}

# folder_processes DIR: the kovra-server processes (servers and maintenance commands) of DIR.
folder_processes() {
  local want="$1" pid proc_data_dir
  for pid in $(pgrep -x kovra-server 2>/dev/null || true); do
    process_data_dir "$pid"
    if [ -n "$proc_data_dir" ] && same_folder "$proc_data_dir" "$want"; then echo "$pid"; fi
  done
}

# folder_servers DIR: of those, the ones that serve (no maintenance subcommand).
folder_servers() {
  local pid
  local -a fields
  for pid in $(folder_processes "$1"); do
    proc_fields "$pid" cmdline || continue
    case " ${fields[*]:1} " in *" migrate "* | *" backup "* | *" restore "* | *" help "*) ;; *) echo "$pid" ;; esac
  done
}

# process_start PID: the start time of a process (clock ticks since boot), which tells it apart
# from a later process that got the same pid. Empty when there is no such process.
process_start() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  stat="${stat##*) }"
  set -- $stat
  echo "${20}"
}

# own_child PID: true while PID is still a child of this shell. A child that has ended is reaped at
# once, and on a busy machine its pid soon names another process (pids wrap), which a signal sent
# by the bare pid would hit instead: another test's server, say.
own_child() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  set -- ${stat##*) }
  [ "$2" = "$$" ]
}

# with_start PID...: each process named with its start time (PID:START, one a line), for
# running_of later: a process that gets the pid of an ended one (pids wrap on a busy machine) is
# not taken for it.
with_start() {
  local pid
  for pid in "$@"; do echo "$pid:$(process_start "$pid")"; done
}

# running_of PID:START...: those of the processes (each named with its start time) that still run;
# a process that has ended is not counted while it waits to be reaped, nor a later one with its pid.
running_of() {
  local entry stat
  local -a f
  for entry in "$@"; do
    stat="$(cat "/proc/${entry%%:*}/stat" 2>/dev/null)" || continue
    read -r -a f <<<"${stat##*) }"
    if [ "${f[0]}" != Z ] && [ "${f[19]}" = "${entry#*:}" ]; then echo "${entry%%:*}"; fi
  done
}

# write_owner PIDFILE: names this shell as the run's owner (pid and start time).
write_owner() { echo "$$ $(process_start $$)" >"$1"; }

# owner_alive PIDFILE: true when the process named in PIDFILE still lives (same pid, same start).
owner_alive() {
  local pid start
  read -r pid start <"$1" 2>/dev/null || return 1
  case "$pid" in '' | *[!0-9]*) return 1 ;; esac
  [ -n "$start" ] && [ "$(process_start "$pid")" = "$start" ]
}

# follower_of PIDFILE LOG: the pid in PIDFILE when it is still a tail that follows LOG.
follower_of() {
  local pid
  pid="$(head -n 1 "$1" 2>/dev/null || true)"
  case "$pid" in '' | *[!0-9]*) return 0 ;; esac
  if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q "^tail .*$2"; then echo "$pid"; fi
}

# listen_addresses PID: the TCP addresses PID listens on, one "address:port" a line (IPv6 in
# brackets), from the kernel's tables (/proc/net/tcp and tcp6) and the process's descriptors.
# Prints nothing while it listens nowhere (yet) or cannot be read.
listen_addresses() {
  /usr/bin/python3 - "$1" <<'PY' 2>/dev/null || true
import ipaddress, os, re, sys
pid = sys.argv[1]
inodes = set()
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
    except OSError:
        continue
    if m:
        inodes.add(m.group(1))
found = []
for table, width in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 16)):
    try:
        lines = open(table).read().splitlines()[1:]
    except OSError:
        continue
    for line in lines:
        f = line.split()
        if len(f) < 10 or f[3] != "0A" or f[9] not in inodes:
            continue
        hexaddr, hexport = f[1].split(":")
        raw = bytes.fromhex(hexaddr)
        # The kernel writes each 32-bit word in the host's (little-endian) order.
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, width, 4))
        addr = ipaddress.ip_address(raw)
        text = f"[{addr}]" if addr.version == 6 else str(addr)
        entry = f"{text}:{int(hexport, 16)}"
        if entry not in found:
            found.append(entry)
if found:
    print("\n".join(found))
PY
}
