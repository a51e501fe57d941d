#!/usr/bin/env bash
# Statements live in stores: under apps/kovra-server/src, statement text appears only in
# *_store.{h,cpp}, route handlers only in *_routes.cpp, a routes file runs no statement itself
# and checks no body field itself (its body's reader does), and no store reaches an HTTP header
# (scripts/lib/store_check.py says how each is told). The checker is first run on small fixture
# trees, each with one fault, to show that it fails where it should.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
check() { /usr/bin/python3 "$root/scripts/lib/store_check.py" "$@"; }

check_fixture() { check "$1/apps/kovra-server/src"; }
. "$root/tests/scripts/lib/fault_cases.sh"

work="$(mktemp -d /tmp/kovra-stores-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failed=0

# fixture NAME: a small tree laid out as the server's: a feature with routes, rules and store, and
# the layers the store may and may not include.
fixture() {
  local t="$work/$1/apps/kovra-server/src"
  mkdir -p "$t/notes" "$t/core" "$t/access" "$work/$1/libs/platform/http" "$work/$1/libs/platform/pg"
  echo '#pragma once' >"$work/$1/libs/platform/http/types.h"
  echo '#pragma once' >"$work/$1/libs/platform/pg/pg.h"
  printf '#pragma once\n#include "pg/pg.h"\n' >"$t/core/sql.h"
  printf '#pragma once\n#include "http/types.h"\n' >"$t/core/response.h"
  printf '#pragma once\n#include "core/response.h"\n' >"$t/access/route_table.h"
  cat >"$t/notes/note_store.h" <<'H'
// The notes' statements.
#pragma once
#include "core/sql.h"
std::optional<Note> find_note(const AppState& state, const std::string& id);
H
  cat >"$t/notes/note_store.cpp" <<'C'
// The notes' statements: "SELECT" in a comment is no statement.
#include "notes/note_store.h"
std::optional<Note> find_note(const AppState& state, const std::string& id) {
  auto row = sql_one(state, R"(SELECT title FROM "Note" WHERE id = $1)", {id});
  return row ? std::optional<Note>(Note{row->str(0)}) : std::nullopt;
}
C
  cat >"$t/notes/note_rules.cpp" <<'C'
// The notes' rules: a title is "select" or "update" as the author likes.
bool title_ok(std::string_view title) { return !title.empty() && title != "delete"; }
C
  cat >"$t/notes/note_routes.cpp" <<'C'
// The notes' routes; the store runs every statement (sql_one in a comment runs nothing).
#include "access/route_table.h"
#include "notes/note_store.h"
Response get_note(Frame& f, AppState& state) {
  auto note = find_note(state, f.param("id"));
  if (!note) throw api_error(404, "NOTE_NOT_FOUND", "Not bulunamadı. Select another.");
  return sql_transaction(state, [&](pg::Session& tx) { return json_ok(note_json(*note)); });
}
C
  echo "$work/$1"
}

t="$(fixture clean)"
if ! out="$(check "$t/apps/kovra-server/src")"; then
  echo "not ok - a tree whose statements are all in stores fails the check: $out"
  failed=1
fi

# Each case: a name, a change of a fresh fixture ($s is its source root), the text the report must hold.
cases=(
  "statement in a routes file|printf 'auto n = sql_text(R\"(SELECT count(*) FROM \"Note\")\");\n' >>\"\$s/notes/note_routes.cpp\"|notes/note_routes.cpp:9: statement text outside a store: SELECT count(*) FROM \"Note\""
  "fragment in a rules file|printf 'const char* k = \" AND n.\\\\\"projectId\\\\\" = \$2\";\n' >>\"\$s/notes/note_rules.cpp\"|notes/note_rules.cpp:3: statement text outside a store"
  "lower-case write in a plain file|printf 'auto q = \"delete from \\\\\"Note\\\\\" where id = \$1\";\n' >\"\$s/notes/sweep.cpp\"|notes/sweep.cpp:1: statement text outside a store: delete from \"Note\" where"
  "handler outside a routes file|printf 'Response list_notes(Frame& f, AppState& state) { return list(state); }\n' >>\"\$s/notes/note_rules.cpp\"|notes/note_rules.cpp:3: a route handler outside a routes file"
  "routes file running a statement|printf 'void touch(AppState& s) { sql_exec(s, touch_text(), {}); }\n' >>\"\$s/notes/note_routes.cpp\"|notes/note_routes.cpp:9: a routes file runs a statement itself: sql_exec("
  "routes file calling the pool|printf 'void touch(AppState& s) { s.db->fetch_all(text()); }\n' >>\"\$s/notes/note_routes.cpp\"|notes/note_routes.cpp:9: a routes file runs a statement itself: ->fetch_all("
  "routes file checking a body field|printf 'void check(const json::Value& b) { check_fields({}); }\n' >>\"\$s/notes/note_routes.cpp\"|notes/note_routes.cpp:9: a routes file checks a body field itself: check_fields("
  "routes file building a field error|printf 'auto e = invalid_field(\"title\");\n' >>\"\$s/notes/note_routes.cpp\"|notes/note_routes.cpp:9: a routes file checks a body field itself: invalid_field("
  "store including the frame|sed -i 's#include \"core/sql.h\"#include \"access/route_table.h\"#' \"\$s/notes/note_store.h\"|notes/note_store.h: a store includes an HTTP header: access/route_table.h"
  "store reaching http through a header|printf '#include \"core/response.h\"\n' >>\"\$s/core/sql.h\"|notes/note_store.cpp: a store includes an HTTP header: notes/note_store.h -> core/sql.h -> core/response.h"
)
fault_cases check_fixture apps/kovra-server/src

if ! out="$(check "$root/apps/kovra-server/src")"; then
  echo "not ok - the server's statements outside their stores:"
  echo "$out"
  failed=1
fi
[ "$failed" = 0 ] && echo "ok - statements are in the stores, handlers in the routes files"
exit "$failed"
