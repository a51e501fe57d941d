#!/usr/bin/env bash
# Event names live in one place: the catalogue stream/server_events.h (with its stream/server_events.cpp). No
# other source under apps/kovra-server/src spells the name of an event the server sends or
# receives as a string literal (comments may name them; reading a payload field of the same name,
# e["typing"], is no event name), and every listed server event has its payload function in
# server_events.cpp. The checker is first run on small fixture trees, each with one fault, to show that
# it fails where it should.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/tests/scripts/lib/fault_cases.sh"

# check_event_names SRC: prints "path:line: reason" for every fault under SRC and fails when there
# is one.
check_event_names() {
  /usr/bin/python3 - "$1" "$root/scripts/lib" <<'EOF'
import os, re, sys

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[2])
from cpp_literals import literals

src = sys.argv[1]
catalogue = {os.path.join("stream", "server_events.h"), os.path.join("stream", "server_events.cpp")}


faults = []
header = open(os.path.join(src, "stream", "server_events.h"), encoding="utf-8").read()
listed = re.search(r"kServerEventNames\[\]\s*=\s*\{(.*?)\};", header, re.S)
received = re.search(r"namespace client_event \{(.*?)\}\s*//\s*namespace client_event", header, re.S)
if not listed or not received:
    print("stream/server_events.h: no kServerEventNames list or no client_event namespace")
    sys.exit(1)
sent = [content for _, content, _ in literals(listed.group(1))]
names = set(sent) | {content for _, content, _ in literals(received.group(1))}
built = set(re.findall(r'named\("([^"]*)"\)', open(os.path.join(src, "stream", "server_events.cpp"), encoding="utf-8").read()))
for name in sent:
    if name not in built:
        faults.append(f'stream/server_events.cpp: no payload function for "{name}"')

for base, _, files in os.walk(src):
    for file in sorted(files):
        if not file.endswith((".h", ".cpp")):
            continue
        path = os.path.join(base, file)
        shown = os.path.relpath(path, src)
        if shown in catalogue:
            continue
        text = open(path, encoding="utf-8", errors="replace").read()
        for line, content, previous in literals(text):
            if content in names and previous != "[":
                faults.append(f'{shown}:{line}: spells the event name "{content}"')
for fault in sorted(faults):
    print(fault)
sys.exit(1 if faults else 0)
EOF
}

work="$(mktemp -d /tmp/kovra-event-names-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failed=0

# fixture NAME: a small tree whose sources name events only through the catalogue.
fixture() {
  local t="$work/$1"
  mkdir -p "$t/stream" "$t/chat"
  cat >"$t/stream/server_events.h" <<'H'
inline constexpr std::string_view kServerEventNames[] = {
    "chat:said", "typing",
};
namespace client_event {
inline constexpr const char* say = "chat:say";
}  // namespace client_event
H
  printf 'ServerEvent said() { return {named("chat:said"), {}}; }\nServerEvent typing() { return {named("typing"), {}}; }\n' \
    >"$t/stream/server_events.cpp"
  cat >"$t/chat/chat.cpp" <<'C'
// Sends "chat:said" /* and "typing" */ through the catalogue.
void said(const Event& e) {
  const json::Value* typing = e["typing"];
  const char* sql = R"(SELECT "id" FROM "ChatLine" WHERE kind = 'said')";
  emit_to_users(state, ids, events::said());  // "chat:said"
}
C
  echo "$t"
}

t="$(fixture clean)"
if ! out="$(check_event_names "$t")"; then
  echo "not ok - a tree that names events only through the catalogue fails the check: $out"
  failed=1
fi

# Each case: a name, a change of a fresh fixture, the text the report must hold.
cases=(
  "sent event in code|printf 'void f() { emit(\"chat:said\", x); }\n' >>\"\$t/chat/chat.cpp\"|chat/chat.cpp:7: spells the event name \"chat:said\""
  "received event in code|printf 'ClientEvent e{\"chat:say\", on_say};\n' >\"\$t/chat/table.h\"|chat/table.h:1: spells the event name \"chat:say\""
  "plain name after a comment|printf '/* a */ auto n = \"typing\";\n' >>\"\$t/chat/chat.cpp\"|chat/chat.cpp:7: spells the event name \"typing\""
  "in a raw string|printf 'auto q = R\"x(chat:said)x\";\n' >>\"\$t/chat/chat.cpp\"|chat/chat.cpp:7: spells the event name \"chat:said\""
  "listed without a function|sed -i 's/\"typing\",/\"typing\", \"chat:gone\",/' \"\$t/stream/server_events.h\"|no payload function for \"chat:gone\""
)
fault_cases check_event_names

if ! out="$(check_event_names "$root/apps/kovra-server/src")"; then
  echo "not ok - event names spelled outside stream/server_events.h:"
  echo "$out"
  failed=1
fi
[ "$failed" = 0 ] && echo "ok - event names are spelled only in the event catalogue"
exit "$failed"
