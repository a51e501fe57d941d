#!/usr/bin/env bash
# The server's folders follow the bottom-up order of apps/kovra-server/src/LAYERS: a folder includes
# only itself and the folders listed before it, every folder is listed, every listed folder exists,
# and core includes no other folder. The checker is first run on small fixture trees, each with one
# fault, to show that it fails where it should.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

# check_layers SRC: prints "path:line: reason" for every fault under SRC and fails when there is one.
check_layers() {
  /usr/bin/python3 - "$1" <<'EOF'
import os, re, sys

src = sys.argv[1]
faults = []
order = []
with open(os.path.join(src, "LAYERS"), encoding="utf-8") as f:
    for number, line in enumerate(f, 1):
        name = line.split("#", 1)[0].strip()
        if not name:
            continue
        if name in order:
            faults.append(f"LAYERS:{number}: {name} is listed twice")
            continue
        order.append(name)
rank = {name: k for k, name in enumerate(order)}
folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
for d in folders:
    if d not in rank:
        faults.append(f"{d}/: folder not listed in LAYERS")
for name in order:
    if name not in folders:
        faults.append(f"LAYERS: {name} is listed but there is no such folder")
known = set(folders) | set(order)
include = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')
for d in folders:
    for base, _, files in os.walk(os.path.join(src, d)):
        for file in sorted(files):
            path = os.path.join(base, file)
            shown = os.path.relpath(path, src)
            try:
                lines = open(path, encoding="utf-8", errors="replace").read().split("\n")
            except OSError:
                continue
            for number, line in enumerate(lines, 1):
                m = include.match(line)
                if not m or m.group(1) not in known or m.group(1) == d:
                    continue
                target = m.group(1)
                if d == "core":
                    faults.append(f"{shown}:{number}: core includes {target}/")
                elif d in rank and target in rank and rank[target] > rank[d]:
                    faults.append(f"{shown}:{number}: {d} includes {target}/, which LAYERS lists above it")
                elif d in rank and target not in rank:
                    faults.append(f"{shown}:{number}: {d} includes {target}/, which LAYERS does not list")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
EOF
}

work="$(mktemp -d /tmp/kovra-layers-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failed=0

# fixture NAME: a small tree that keeps the order: core, then low, then high.
fixture() {
  local t="$work/$1"
  mkdir -p "$t/core" "$t/low" "$t/high"
  printf '# bottom first\ncore\nlow  # the model\nhigh\n' >"$t/LAYERS"
  printf '#include "core/a.h"\n' >"$t/core/b.h"
  printf '#include "core/a.h"\n#include "low/x.h"\n' >"$t/low/y.cpp"
  printf '#include "low/x.h"\n#include "core/a.h"\n#include "http/router.h"\n' >"$t/high/z.cpp"
  echo "$t"
}

t="$(fixture clean)"
if ! out="$(check_layers "$t")"; then
  echo "not ok - a tree that keeps the order fails the check: $out"
  failed=1
fi

# Each case: a name, a change of a fresh fixture, the text the report must hold.
cases=(
  "upward|printf '#include \"high/z.h\"\n' >>\"\$t/low/y.cpp\"|low/y.cpp:3: low includes high/"
  "core upward|printf '  #  include \"low/x.h\"\n' >\"\$t/core/c.cpp\"|core/c.cpp:1: core includes low/"
  "folder not listed|mkdir \"\$t/extra\"|extra/: folder not listed"
  "listed, missing|printf 'gone\n' >>\"\$t/LAYERS\"|gone is listed but there is no such folder"
  "listed twice|printf 'low\n' >>\"\$t/LAYERS\"|LAYERS:5: low is listed twice"
  "in a subfolder|mkdir \"\$t/low/deep\"; printf '#include \"high/z.h\"\n' >\"\$t/low/deep/d.h\"|low/deep/d.h:1: low includes high/"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name change expect <<<"$c"
  t="$(fixture "case-${name// /-}")"
  eval "$change"
  if out="$(check_layers "$t")"; then
    echo "not ok - the check passes a fixture with a fault ($name)"
    failed=1
  elif [[ "$out" != *"$expect"* ]]; then
    echo "not ok - the report of the fault ($name) lacks \"$expect\": $out"
    failed=1
  fi
done

if ! out="$(check_layers "$root/apps/kovra-server/src")"; then
  echo "not ok - the server's includes break the order of apps/kovra-server/src/LAYERS:"
  echo "$out"
  failed=1
fi
[ "$failed" = 0 ] && echo "ok - the server's folders follow LAYERS"
exit "$failed"
