#!/usr/bin/env bash
# Every tracked C/C++ file is formatted as .clang-format says (scripts/lib/format-check names the
# ones that are not).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if out="$("$root/scripts/lib/format-check" 2>&1)"; then
  echo "ok - $out"
else
  echo "not ok - $out"
  exit 1
fi
