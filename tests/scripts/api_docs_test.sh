#!/usr/bin/env bash
# The API references docs/api/openapi.yaml and docs/api/events.yaml are held to the server: each
# bundle is what its sources under docs/api/src give (scripts/docs-bundle); both documents lint
# clean under Redocly's recommended rules and Spectral's own rule sets (spectral:oas,
# spectral:asyncapi), the AsyncAPI parser finds no error in the events, their texts render as
# written (tests/scripts/lib/api_docs_check.mjs pages) and their schemas hold the rules of the
# table in api_docs_rules.test.mjs; the clients generated from openapi.yaml (@hey-api/openapi-ts
# with zod, openapi-typescript) compile with tsc --strict and their validators keep the patterns
# (api_docs_clients.test.mjs); the
# documented operations are routes of the server's real router (kovra-route-dump, built with the
# unit tests) with their handlers' names, and the documented events are in the event catalogue
# (stream/server_events.h), and every route and event of the server is documented (both ways while
# DOCS_COMPLETE of tests/api/lib/api-docs.mjs is true, as it is). Small fixtures show each check failing where it should, and the
# harness failing a request or a socket whose answer breaks a reference. scripts/docs renders both
# pages, which load nothing from the network.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${KOVRA_SERVER_BIN:?KOVRA_SERVER_BIN is not set}"
build="$(cd "$(dirname "$bin")/../.." && pwd)"
dump="$build/tests/unit/core/kovra-route-dump"
lib="$root/tests/scripts/lib"
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_COLOR=1
check() { node "$lib/api_docs_check.mjs" "$@"; }
lint() { "$root/tests/api/node_modules/.bin/redocly" lint --extends=recommended --format=stylish "$@" 2>&1; }
# spectral RULESET DOCUMENT: Spectral's own rule set for the kind of document; errors fail, warnings
# are shown only by a failure.
spectral() {
  "$root/tests/api/node_modules/.bin/spectral" lint --ruleset "$lib/lint-rules-$1.yaml" --fail-severity=error \
    --display-only-failures --format=text "$2" 2>&1
}

work="$(mktemp -d /tmp/kovra-api-docs-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "not ok - $1"
  [ -z "${2:-}" ] || printf '%s\n' "$2"
  failed=1
}
# expect_fault TEXT COMMAND...: the command must fail with TEXT in its output.
expect_fault() {
  local text="$1" out
  shift
  if out="$("$@" 2>&1)"; then
    fail "passes a fixture with a fault ($text)"
  elif [[ "$out" != *"$text"* ]]; then
    fail "the report of a fault lacks \"$text\"" "$out"
  fi
}

# ---- the bundles
if ! out="$("$root/scripts/docs-bundle" --check 2>&1)"; then fail "a bundle is stale" "$out"; fi
cp -r "$root/docs/api" "$work/docs"
KOVRA_DOCS_DIR="$work/docs" "$root/scripts/docs-bundle" --check >/dev/null || fail "a copy of the sources does not bundle as the tree's"
sed -i 's/summary: Sign in$/summary: Sign in again/' "$work/docs/src/paths/auth.yaml"
expect_fault "docs/api/openapi.yaml is not what its sources give" env KOVRA_DOCS_DIR="$work/docs" "$root/scripts/docs-bundle" --check
cp -r "$root/docs/api" "$work/prefix"
printf '    Thing:\n      type: string\n' >>"$work/prefix/src/paths/health.yaml"
expect_fault 'components.schemas "Thing" does not begin with "Health"' env KOVRA_DOCS_DIR="$work/prefix" "$root/scripts/docs-bundle" --check
cp -r "$root/docs/api" "$work/twice"
sed -n '/^  \/health:/,/^components:/p' "$work/twice/src/paths/health.yaml" | sed '$d' | sed '1i paths:' >"$work/twice/src/paths/healthz.yaml"
expect_fault 'operation under /health "get" is given twice' env KOVRA_DOCS_DIR="$work/twice" "$root/scripts/docs-bundle" --check

# ---- lint and parse
for doc in openapi events; do
  if ! out="$(lint "$root/docs/api/$doc.yaml")"; then fail "redocly lint finds errors in docs/api/$doc.yaml" "$out"; fi
done
if ! out="$(spectral oas "$root/docs/api/openapi.yaml")"; then fail "Spectral (spectral:oas) finds errors in docs/api/openapi.yaml" "$out"; fi
if ! out="$(spectral asyncapi "$root/docs/api/events.yaml")"; then fail "Spectral (spectral:asyncapi) finds errors in docs/api/events.yaml" "$out"; fi
if ! out="$(check pages "$root/docs/api/openapi.yaml" "$root/docs/api/events.yaml")"; then fail "the pages would not read as written" "$out"; fi
if ! out="$(check parse "$root/docs/api/events.yaml")"; then fail "the AsyncAPI parser finds errors in docs/api/events.yaml" "$out"; fi
sed 's/^      operationId: login$/      operationId: health/' "$root/docs/api/openapi.yaml" >"$work/lint.yaml"
expect_fault "operation-operationId-unique" lint "$work/lint.yaml"
sed 's/^    action: send$/    action: shout/' "$root/docs/api/events.yaml" >"$work/parse.yaml"
expect_fault "action" check parse "$work/parse.yaml"
# An array without items (Spectral), a tuple in the 2020-12 form that AsyncAPI's Draft 07 does not
# read (Redocly), a tag-like word, an indented code block and a summary without its event's name.
awk '/^    ChannelsOk:$/ { print "    ChannelsLoose:\n      type: array" } { print }' "$root/docs/api/openapi.yaml" >"$work/items.yaml"
expect_fault "array-items" spectral oas "$work/items.yaml"
sed 's/^\(            \)items:$/\1prefixItems:/' "$root/docs/api/events.yaml" >"$work/tuple.yaml"
expect_fault "prefixItems" lint "$work/tuple.yaml"
sed 's/(`user:<id>`)/(user:<id>)/' "$root/docs/api/events.yaml" >"$work/tag.yaml"
expect_fault '"<id>" outside code is taken for an HTML tag' check pages "$work/tag.yaml"
sed 's/^    ```js$//; s/^    ```$//; s/^    io(/        io(/' "$root/docs/api/events.yaml" >"$work/indented.yaml"
expect_fault "an indented code block, shown as text" check pages "$work/indented.yaml"
sed "s/^    summary: 'message:created: /    summary: '/" "$root/docs/api/events.yaml" >"$work/summary.yaml"
expect_fault 'its summary does not begin with "message:created: "' check pages "$work/summary.yaml"
if ! out="$(node --test --test-reporter=tap "$lib/api_docs_rules.test.mjs" 2>&1)"; then
  fail "the schemas do not hold the rules of api_docs_rules.test.mjs" "$out"
fi
if ! out="$(node --test --test-reporter=tap "$lib/api_docs_clients.test.mjs" 2>&1)"; then
  fail "the clients generated from docs/api/openapi.yaml do not compile or check what the server takes" "$out"
fi

# ---- the pages: rendered without loading anything from elsewhere
if ! out="$(KOVRA_DOCS_HTML="$work/html" "$root/scripts/docs" 2>&1)"; then
  fail "scripts/docs failed" "$out"
else
  for page in index.html events.html; do
    [ -s "$work/html/$page" ] || fail "scripts/docs wrote no $page"
    if grep -qE '<(script|link)[^>]*(src|href)="https?:' "$work/html/$page"; then fail "$page loads a script or style from the network"; fi
  done
fi

# ---- the router's table and the event catalogue
"$dump" >"$work/routes.tsv" || fail "kovra-route-dump failed"
[ "$(wc -l <"$work/routes.tsv")" -gt 200 ] || fail "kovra-route-dump printed too few routes" "$(cat "$work/routes.tsv")"
if ! out="$(check routes "$work/routes.tsv" "$root/docs/api/openapi.yaml")"; then fail "the operations are not the router's" "$out"; fi
events_h="$root/apps/kovra-server/src/stream/server_events.h"
if ! out="$(check events "$events_h" "$root/docs/api/events.yaml")"; then fail "the events are not the catalogue's" "$out"; fi
grep -v $'^POST\t/auth/login\t' "$work/routes.tsv" >"$work/routes-less.tsv"
expect_fault "POST /auth/login: documented, but the router serves no such route" check routes "$work/routes-less.tsv" "$root/docs/api/openapi.yaml"
sed $'s/^\\(POST\t\\/auth\\/login\t\\).*/\\1sign_in/' "$work/routes.tsv" >"$work/routes-renamed.tsv"
expect_fault 'POST /auth/login: operationId "login", the router'"'"'s handler is "sign_in"' check routes "$work/routes-renamed.tsv" "$root/docs/api/openapi.yaml"
sed 's/"presence:self",/"presence:me",/' "$events_h" >"$work/events.h"
expect_fault '"presence:self" (send): documented, but the server sends no such event' check events "$work/events.h" "$root/docs/api/events.yaml"
# Complete, the match holds both ways: a route or an event the references lack fails.
{ cat "$work/routes.tsv"; printf 'GET\t/not-documented\tnot_documented\n'; } >"$work/routes-more.tsv"
expect_fault "GET /not-documented: served, but not documented" env KOVRA_API_DOCS_COMPLETE=true node "$lib/api_docs_check.mjs" routes "$work/routes-more.tsv" "$root/docs/api/openapi.yaml"
sed 's/"presence:self",/"presence:self", "presence:undocumented",/' "$events_h" >"$work/events-more.h"
expect_fault '"presence:undocumented" (send): in the catalogue, but not documented' env KOVRA_API_DOCS_COMPLETE=true node "$lib/api_docs_check.mjs" events "$work/events-more.h" "$root/docs/api/events.yaml"

# ---- the harness's checks of answers, request bodies, events and acknowledgements
if ! out="$(KOVRA_TEST_PG_URL="${KOVRA_TEST_PG_URL:-postgresql://unused}" KOVRA_API_DOCS_DIR="$lib/api_docs_fixture" \
            node --test --test-reporter=tap "$lib/api_docs_fixture.test.mjs" 2>&1)"; then
  fail "the harness's checks against the fixture reference" "$out"
fi

[ "$failed" = 0 ] && echo "ok - the API references are fresh, lint clean and the server's, and the harness holds answers and events to them"
exit "$failed"
