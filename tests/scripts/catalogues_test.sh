#!/usr/bin/env bash
# Server permission keys live in one place: the constants of instance/server_perm_key.h. No other
# source under apps/kovra-server/src spells a server permission key as a string literal (comments
# may name them). The checker is first run on small fixture trees, each with one fault, to show
# that it fails where it should.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/tests/scripts/lib/fault_cases.sh"

# check_catalogues SRC: prints "path:line: reason" for every fault under SRC and fails when there
# is one.
check_catalogues() {
  /usr/bin/python3 - "$1" "$root/scripts/lib" <<'EOF_PY'
import os, re, sys

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[2])
from cpp_literals import literals

src = sys.argv[1]
keys_header = os.path.join("instance", "server_perm_key.h")

faults = []
text = open(os.path.join(src, keys_header), encoding="utf-8").read()
keys = set(re.findall(r'ServerPermKey ServerPermKey::\w+\{"([^"]*)"\};', text))
if not keys:
    print(f"{keys_header}: no server permission keys")
    sys.exit(1)

for base, _, files in os.walk(src):
    for file in sorted(files):
        if not file.endswith((".h", ".cpp")):
            continue
        path = os.path.join(base, file)
        shown = os.path.relpath(path, src)
        if shown == keys_header:
            continue
        source = open(path, encoding="utf-8", errors="replace").read()
        for line, content, _ in literals(source):
            if content in keys:
                faults.append(f'{shown}:{line}: spells the server permission key "{content}"')
for fault in sorted(faults):
    print(fault)
sys.exit(1 if faults else 0)
EOF_PY
}

work="$(mktemp -d /tmp/kovra-catalogues-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failed=0

# fixture NAME: a small tree whose sources name server permission keys only through the catalogue.
fixture() {
  local t="$work/$1"
  mkdir -p "$t/instance" "$t/admin"
  cat >"$t/instance/server_perm_key.h" <<'H'
inline constexpr ServerPermKey ServerPermKey::BAN{"server.ban"};
inline constexpr ServerPermKey ServerPermKey::ADMIN{"server.admin"};
H
  cat >"$t/admin/admin_routes.cpp" <<'C'
// Needs "server.ban" /* or "server.admin" */, named through the catalogue.
void ban(const Frame& f, AppState& state) {
  require_server_permission(state.db, f.caller.sub, ServerPermKey::BAN);
  const char* reason = "server.banned";
}
C
  echo "$t"
}

t="$(fixture clean)"
if ! out="$(check_catalogues "$t")"; then
  echo "not ok - a tree that names server permission keys only through the catalogue fails the check: $out"
  failed=1
fi

# Each case: a name, a change of a fresh fixture, the text the report must hold.
cases=(
  "server permission key in code|printf 'void f() { require_server_permission(db, id, \"server.ban\"); }\n' >>\"\$t/admin/admin_routes.cpp\"|admin/admin_routes.cpp:6: spells the server permission key \"server.ban\""
  "server permission key in a raw string|printf 'auto k = R\"(server.admin)\";\n' >\"\$t/admin/keys.h\"|admin/keys.h:1: spells the server permission key \"server.admin\""
)
fault_cases check_catalogues

if ! out="$(check_catalogues "$root/apps/kovra-server/src")"; then
  echo "not ok - catalogue names spelled outside their catalogues:"
  echo "$out"
  failed=1
fi
[ "$failed" = 0 ] && echo "ok - server permission keys are spelled only in their catalogue"
exit "$failed"
