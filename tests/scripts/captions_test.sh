#!/usr/bin/env bash
# Every C/C++ source of apps/ and libs/ (.c, .cc, .cpp, .h, .hpp) opens with a comment that says
# what the file holds: its first line that is not blank starts a // or /* comment. The checker is
# first run on small fixture trees, each with one fault, to show that it fails where it should.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/tests/scripts/lib/fault_cases.sh"

# check_captions ROOT: prints "path: opens with no comment" for every source under ROOT/apps and
# ROOT/libs without one, and fails when there is one.
check_captions() {
  /usr/bin/python3 - "$1" <<'EOF'
import os, re, sys

top = sys.argv[1]
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")
faults = []
for base in ("apps", "libs"):
    for folder, dirs, files in os.walk(os.path.join(top, base)):
        dirs.sort()
        for name in sorted(files):
            if not SOURCE.search(name):
                continue
            path = os.path.join(folder, name)
            first = ""
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.strip():
                        first = line.strip()
                        break
            if not first.startswith(("//", "/*")):
                faults.append(f"{os.path.relpath(path, top)}: opens with no comment")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
EOF
}

work="$(mktemp -d /tmp/kovra-captions-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failed=0

# fixture NAME: a small tree whose sources are all captioned, each way the check allows; a script,
# a build file and a test outside apps/ and libs/ need none.
fixture() {
  local t="$work/$1"
  mkdir -p "$t/apps/srv/src/core" "$t/libs/base" "$t/tests/unit"
  printf '// The server'"'"'s entry.\n#include "core/state.h"\n' >"$t/apps/srv/src/main.cpp"
  printf '\n\n  // The state every handler reads.\n#pragma once\n' >"$t/apps/srv/src/core/state.h"
  printf '/* Byte order helpers. */\n#pragma once\n' >"$t/libs/base/order.hpp"
  printf '/*\n * The C shim.\n */\nint shim(void);\n' >"$t/libs/base/shim.c"
  printf '// Text helpers.\nnamespace base {}\n' >"$t/libs/base/text.cc"
  printf 'add_library(base text.cc)\n' >"$t/libs/base/CMakeLists.txt"
  printf '#!/bin/sh\nexit 0\n' >"$t/libs/base/gen.sh"
  printf '#include "base/order.hpp"\n' >"$t/tests/unit/order_test.cpp"
  echo "$t"
}

t="$(fixture clean)"
if ! out="$(check_captions "$t")"; then
  echo "not ok - a tree whose sources are all captioned fails the check: $out"
  failed=1
fi

# Each case: a name, a change of a fresh fixture ($t the tree), the text the report must hold.
cases=(
  "header without one|printf '#pragma once\n' >\"\$t/apps/srv/src/core/perm.h\"|apps/srv/src/core/perm.h: opens with no comment"
  "comment after the first include|printf '#include \"core/state.h\"\n// The routes.\n' >\"\$t/apps/srv/src/core/routes.cpp\"|apps/srv/src/core/routes.cpp: opens with no comment"
  "blank lines, then code|printf '\n\nnamespace base {}\n' >\"\$t/libs/base/text.cc\"|libs/base/text.cc: opens with no comment"
  "empty C file|: >\"\$t/libs/base/shim.c\"|libs/base/shim.c: opens with no comment"
  "include guard first|printf '#ifndef ORDER_HPP\n// Byte order helpers.\n' >\"\$t/libs/base/order.hpp\"|libs/base/order.hpp: opens with no comment"
)
fault_cases check_captions

if ! out="$(check_captions "$root")"; then
  echo "not ok - sources of apps/ and libs/ that open with no comment:"
  echo "$out"
  failed=1
fi
[ "$failed" = 0 ] && echo "ok - every source of apps/ and libs/ opens with a comment"
exit "$failed"
