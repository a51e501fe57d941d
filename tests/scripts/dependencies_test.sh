#!/usr/bin/env bash
# Every include of apps/ and libs/ keeps the rules of DEPENDENCIES at the repository's root: each
# source folder belongs to a unit listed there, a unit includes only itself and the units it may
# include, a quoted header is either beside the including file or named by its unit, and the rules
# themselves list each unit once, below the units it may include. The checker is first run on small
# fixture trees, each with one fault, to show that it fails where it should.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/tests/scripts/lib/fault_cases.sh"

# check_dependencies ROOT: prints "path:line: reason" for every fault under ROOT and fails when
# there is one.
check_dependencies() {
  /usr/bin/python3 - "$1" <<'EOF'
import os, re, sys

top = sys.argv[1]
faults = []
SOURCE = re.compile(r"\.(c|cc|cpp|cxx|h|hh|hpp|inc|ipp)$")


class Unit:
    def __init__(self, name, folder, allowed, block=None):
        self.name, self.folder, self.allowed, self.block = name, folder, allowed, block


units = {}          # name -> Unit
blocks = []         # [folder, line number, uses, [member names], {member: line number}]
with open(os.path.join(top, "DEPENDENCIES"), encoding="utf-8") as f:
    rules = f.read().split("\n")
block = None
for number, raw in enumerate(rules, 1):
    line = raw.split("#", 1)[0]
    if not line.strip():
        continue
    where = f"DEPENDENCIES:{number}"
    head, _, tail = line.partition(":")
    words, uses = head.split(), tail.split()
    if line[0].isspace():
        if block is None or len(words) != 1 or tail:
            faults.append(f"{where}: an indented line names one folder of the layers block above it")
            continue
        name = words[0]
        if name in units:
            faults.append(f"{where}: {name} is listed twice")
            continue
        folder, _, block_uses, members, lines = block
        units[name] = Unit(name, f"{folder}/{name}", set(block_uses) | set(members), block)
        members.append(name)
        lines[name] = number
        continue
    block = None
    if len(words) != 2:
        faults.append(f"{where}: a line is \"unit folder : units\" or \"layers folder : units\"")
        continue
    for used in uses:
        if used not in units:
            faults.append(f"{where}: {words[0]} may include {used}, which is not listed before it")
    if not os.path.isdir(os.path.join(top, words[1])):
        faults.append(f"{where}: there is no folder {words[1]}")
    if words[0] == "layers":
        block = [words[1], number, uses, [], {}]
        blocks.append(block)
    elif words[0] in units:
        faults.append(f"{where}: {words[0]} is listed twice")
    else:
        units[words[0]] = Unit(words[0], words[1], set(uses))

# A block's root holds its listed folders and the files at the top (main.cpp), which may include
# every folder of the block.
roots = {}
for folder, number, uses, members, lines in blocks:
    roots[folder] = Unit(folder, folder, set(uses) | set(members))
    path = os.path.join(top, folder)
    present = sorted(d for d in os.listdir(path) if os.path.isdir(os.path.join(path, d))) if os.path.isdir(path) else []
    for d in present:
        if d not in members:
            faults.append(f"{folder}/{d}/: folder not listed in DEPENDENCIES")
    for name in members:
        if name not in present:
            faults.append(f"DEPENDENCIES:{lines[name]}: {name} is listed but there is no such folder")


def unit_of(path):
    """The unit a file (relative to top) belongs to, or None."""
    best = None
    for unit in units.values():
        if path.startswith(unit.folder + "/") and (best is None or len(unit.folder) > len(best.folder)):
            best = unit
    if best is None and os.path.dirname(path) in roots:
        best = roots[os.path.dirname(path)]
    return best


def sources(folder):
    for base, dirs, files in os.walk(os.path.join(top, folder)):
        dirs.sort()
        for file in sorted(files):
            if SOURCE.search(file):
                yield os.path.relpath(os.path.join(base, file), top)


# Every folder with sources under apps/ and libs/ belongs to a unit.
for area in ("apps", "libs"):
    if not os.path.isdir(os.path.join(top, area)):
        continue
    for base, dirs, files in os.walk(os.path.join(top, area)):
        dirs.sort()
        here = os.path.relpath(base, top)
        if any(SOURCE.search(f) for f in files) and unit_of(os.path.join(here, "x")) is None:
            if not any(here.startswith(f + "/") for f in roots):  # an unlisted block folder, said above
                faults.append(f"{here}/: sources in no unit of DEPENDENCIES")

include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')
checked = set()
for unit in list(units.values()) + list(roots.values()):
    for shown in sources(unit.folder):
        if shown in checked or unit_of(shown) is not unit:
            continue
        checked.add(shown)
        with open(os.path.join(top, shown), encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        for number, line in enumerate(lines, 1):
            m = include.match(line)
            if not m:
                continue
            quoted, target = m.group(1) == '"', m.group(2)
            first = target.split("/", 1)[0] if "/" in target else None
            beside = os.path.normpath(os.path.join(os.path.dirname(shown), target))
            if quoted and (os.path.isfile(os.path.join(top, beside)) or target.startswith(("./", "../"))):
                other = unit_of(beside)
                if other is None:
                    faults.append(f"{shown}:{number}: {unit.name} includes {target}, which is in no unit")
                    continue
            elif first in units:
                other = units[first]
            elif not quoted:
                continue  # a system or third-party header
            elif first is None:
                faults.append(f'{shown}:{number}: "{target}" is not beside the file: name it by its unit')
                continue
            else:
                faults.append(f'{shown}:{number}: "{target}" names no unit of DEPENDENCIES')
                continue
            if other is unit or other.name in unit.allowed:
                continue
            if unit.block is not None and other.block is unit.block:
                faults.append(f"{shown}:{number}: {unit.name} includes {other.name}/, which DEPENDENCIES lists above it")
            else:
                faults.append(f"{shown}:{number}: {unit.name} includes {other.name}/, which DEPENDENCIES does not allow")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
EOF
}

work="$(mktemp -d /tmp/kovra-dependencies-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failed=0

# fixture NAME: a small tree that keeps its rules: two libraries, base and mid over it, and a server
# whose folders core, low and high stand over mid, with main.cpp on top.
fixture() {
  local t="$work/$1" s="$work/$1/apps/srv/src"
  mkdir -p "$t/libs/base" "$t/libs/mid" "$s/core" "$s/low" "$s/high"
  printf '# bottom first\nbase libs/base\nmid  libs/mid   : base  # over base\nlayers apps/srv/src : mid\n  core\n  low  # the model\n  high\n' >"$t/DEPENDENCIES"
  printf '#include <vector>\n' >"$t/libs/base/a.h"
  printf '#include "base/a.h"\n' >"$t/libs/base/a.cpp"
  printf '#include "base/a.h"\n' >"$t/libs/mid/m.h"
  printf '#include "m.h"\n#include <base/a.h>\n' >"$t/libs/mid/m.cpp"
  printf '#include "core/a.h"\n#include "mid/m.h"\n' >"$s/core/b.h"
  printf '#pragma once\n' >"$s/low/x.h"
  printf '#include "core/b.h"\n#include "low/x.h"\n#include "x.h"\n' >"$s/low/y.cpp"
  printf '#include "low/x.h"\n#include "../core/b.h"\n#include <mid/m.h>\n#include <gtest/gtest.h>\n' >"$s/high/z.cpp"
  printf '#include "high/z.h"\n#include "mid/m.h"\n' >"$s/main.cpp"
  echo "$t"
}

t="$(fixture clean)"
if ! out="$(check_dependencies "$t")"; then
  echo "not ok - a tree that keeps its rules fails the check: $out"
  failed=1
fi

# Each case: a name, a change of a fresh fixture ($t the tree, $s its server's folders), the text
# the report must hold.
cases=(
  "upward|printf '#include \"high/z.h\"\n' >>\"\$s/low/y.cpp\"|apps/srv/src/low/y.cpp:4: low includes high/, which DEPENDENCIES lists above it"
  "core upward|printf '  #  include \"low/x.h\"\n' >\"\$s/core/c.cpp\"|core/c.cpp:1: core includes low/"
  "in a subfolder|mkdir \"\$s/low/deep\"; printf '#include \"high/z.h\"\n' >\"\$s/low/deep/d.h\"|low/deep/d.h:1: low includes high/"
  "relative path upward|printf '#include \"../high/z.h\"\n' >\"\$s/low/r.cpp\"|low/r.cpp:1: low includes high/"
  "flat include|printf '#include \"x.h\"\n' >>\"\$s/high/z.cpp\"|high/z.cpp:5: \"x.h\" is not beside the file: name it by its unit"
  "library includes an app|printf '#include \"core/b.h\"\n' >>\"\$t/libs/mid/m.cpp\"|libs/mid/m.cpp:3: mid includes core/, which DEPENDENCIES does not allow"
  "library upward|printf '#include \"mid/m.h\"\n' >>\"\$t/libs/base/a.cpp\"|libs/base/a.cpp:2: base includes mid/, which DEPENDENCIES does not allow"
  "angle include of a unit|printf '#include <mid/m.h>\n' >>\"\$t/libs/base/a.h\"|libs/base/a.h:2: base includes mid/"
  "relative path across|printf '#include \"../mid/m.h\"\n' >>\"\$t/libs/base/a.cpp\"|libs/base/a.cpp:2: base includes mid/"
  "unit not allowed|printf '#include \"base/a.h\"\n' >>\"\$s/high/z.cpp\"|high/z.cpp:5: high includes base/, which DEPENDENCIES does not allow"
  "names no unit|printf '#include \"nowhere/n.h\"\n' >>\"\$s/core/b.h\"|core/b.h:3: \"nowhere/n.h\" names no unit"
  "folder not listed|mkdir \"\$s/extra\"|apps/srv/src/extra/: folder not listed"
  "sources in no unit|mkdir \"\$t/libs/stray\"; printf '\n' >\"\$t/libs/stray/s.cpp\"|libs/stray/: sources in no unit"
  "listed, missing|printf '  gone\n' >>\"\$t/DEPENDENCIES\"|DEPENDENCIES:8: gone is listed but there is no such folder"
  "listed twice|printf '  low\n' >>\"\$t/DEPENDENCIES\"|DEPENDENCIES:8: low is listed twice"
  "no such folder|printf 'gone libs/gone\n' >>\"\$t/DEPENDENCIES\"|DEPENDENCIES:8: there is no folder libs/gone"
  "a cycle|sed -i 's,^base libs/base,base libs/base : mid,' \"\$t/DEPENDENCIES\"|DEPENDENCIES:2: base may include mid, which is not listed before it"
)
fault_cases check_dependencies apps/srv/src

if ! out="$(check_dependencies "$root")"; then
  echo "not ok - the tree's includes break the rules of DEPENDENCIES:"
  echo "$out"
  failed=1
fi
[ "$failed" = 0 ] && echo "ok - every include keeps the rules of DEPENDENCIES"
exit "$failed"
