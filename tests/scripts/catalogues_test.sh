#!/usr/bin/env bash
# Server permission keys and cluster notices each live in one place: the keys are the constants of
# instance/server_perm_key.h, and every line of the cluster bus is written by its function in
# stream/cluster_notices.{h,cpp}. No other source under apps/kovra-server/src spells a server
# permission key as a string literal, nor begins a literal as a notice line does (["U", ...),
# comments aside. The checker is first run on small fixture trees, each with one fault, to show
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
notices = {os.path.join("stream", "cluster_notices.h"), os.path.join("stream", "cluster_notices.cpp")}
# A notice line's opening: "[" and a one-letter kind in quotes, escaped or in a raw string.
notice_line = re.compile(r'^\[\\?"[A-Z]\\?"')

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
        source = open(path, encoding="utf-8", errors="replace").read()
        for line, content, _ in literals(source):
            if content in keys and shown != keys_header:
                faults.append(f'{shown}:{line}: spells the server permission key "{content}"')
            if notice_line.match(content) and shown not in notices:
                faults.append(f"{shown}:{line}: writes a cluster notice by hand: {content}")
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
  mkdir -p "$t/instance" "$t/admin" "$t/stream"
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
  cat >"$t/stream/cluster_notices.cpp" <<'C'
ClusterNotice ClusterNotice::leaving() { return {ClusterNoticeKind::leaving, "[\"L\"]"}; }
C
  cat >"$t/stream/emit.cpp" <<'C'
// Forwards ["U", event, ids, payload] through the catalogue.
void forward(const AppState& state) { state.cluster->publish(ClusterNotice::users(event, ids, payload)); }
std::string envelope = "[" + line + "]";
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
  "notice line in code|printf 'void g() { publish_line(\"[\\\\\"D\\\\\",\" + id + \"]\"); }\n' >>\"\$t/stream/emit.cpp\"|stream/emit.cpp:4: writes a cluster notice by hand"
  "notice line in a raw string|printf 'auto w = R\"([\"W\"])\";\n' >\"\$t/admin/bus.cpp\"|admin/bus.cpp:1: writes a cluster notice by hand"
  "server permission key in a raw string|printf 'auto k = R\"(server.admin)\";\n' >\"\$t/admin/keys.h\"|admin/keys.h:1: spells the server permission key \"server.admin\""
)
fault_cases check_catalogues

if ! out="$(check_catalogues "$root/apps/kovra-server/src")"; then
  echo "not ok - catalogue names spelled outside their catalogues:"
  echo "$out"
  failed=1
fi
[ "$failed" = 0 ] && echo "ok - server permission keys and cluster notices are spelled only in their catalogues"
exit "$failed"
