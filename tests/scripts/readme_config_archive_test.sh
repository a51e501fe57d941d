#!/usr/bin/env bash
# The README's copy of server.json and kovra-server.ini ("Install on a server", step 7), run as
# it stands in a shell whose umask lets others read what it writes (a new root shell's): the
# archive is its owner's alone and holds both files. The data folder and /root are moved into a
# scratch folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/kovra-readme-archive.XXXXXX)"
trap 'rm -rf "$work"' EXIT

line="$(grep -E '^    .*tar .*kovra-config\.tar\.gz server\.json kovra-server\.ini' "$root/README.md" || true)"
[ "$(printf '%s\n' "$line" | grep -c .)" = 1 ] || { echo "not ok - the README has not one archive line of the two files: $line"; exit 1; }
mkdir -p "$work/var/lib/Kovra" "$work/root"
echo '{"databaseUrl":"postgresql://kovra:secret@127.0.0.1:5432/kovra"}' >"$work/var/lib/Kovra/server.json"
printf '[server]\nname = Kovra\n' >"$work/var/lib/Kovra/kovra-server.ini"
command="$(printf '%s\n' "$line" | sed -e "s|/var/lib/Kovra|$work/var/lib/Kovra|g" -e "s|/root/|$work/root/|g")"
(umask 022; bash -c "$command")
archive="$work/root/kovra-config.tar.gz"
[ -f "$archive" ] || { echo "not ok - the README's line wrote no $archive"; exit 1; }
[ "$(stat -c %a "$archive")" = 600 ] || { echo "not ok - the README's archive has mode $(stat -c %a "$archive"): $line"; exit 1; }
[ "$(tar -tzf "$archive" | sort | tr '\n' ' ')" = "kovra-server.ini server.json " ] \
  || { echo "not ok - the README's archive holds: $(tar -tzf "$archive")"; exit 1; }
echo "ok - the README's archive of server.json and kovra-server.ini is its owner's alone, whatever the umask"
