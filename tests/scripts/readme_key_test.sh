#!/usr/bin/env bash
# The README's key to the server's texts stays true: every text of its tables (all but the English
# column) still occurs in the sources of apps/ and libs/. A text's parts between the "…" that
# stand for what varies are looked for one by one, without the blanks and punctuation at their
# ends (the code joins them with what varies).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
/usr/bin/python3 - "$root" <<'PY'
import pathlib, re, sys

root = pathlib.Path(sys.argv[1])
readme = (root / "README.md").read_text(encoding="utf-8")
m = re.search(r"^## A key to the server's texts\n(.*?)(?=^## )", readme, re.S | re.M)
if not m:
    print("not ok - README.md has no section \"A key to the server's texts\"")
    sys.exit(1)
source = "\n".join(p.read_text(encoding="utf-8", errors="replace")
                   for d in ("apps", "libs") for p in sorted((root / d).rglob("*"))
                   if p.suffix in (".cpp", ".h") and p.is_file())

texts = []
for line in m.group(1).splitlines():
    if not line.startswith("| `"):
        continue
    cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
    for cell in cells[:-1]:
        texts += [t.replace("\\|", "|") for t in re.findall(r"`((?:[^`\\]|\\.)+)`", cell)]

missing = []
for text in texts:
    parts = [p.strip(" \t.,;:()[]") for p in text.split("…")]
    for part in parts:
        if part and part not in source:
            missing.append(f"{text!r}: {part!r}")
if len(texts) < 2:
    print("not ok - the key lists no texts")
    sys.exit(1)
if missing:
    print("not ok - texts of the README's key that no longer occur in the source:")
    for line in missing:
        print("  " + line)
    sys.exit(1)
print(f"ok - every text of the README's key occurs in the source")
PY
