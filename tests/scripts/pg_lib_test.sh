#!/usr/bin/env bash
# The cluster helpers also work in the EXIT trap of a script that fails: that is where the test
# run stops its private cluster.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$(bash -c '
  set -euo pipefail
  . "$1/scripts/lib/pg.sh"
  finish() { pg_bin_dir >/dev/null; KOVRA_PG_BIN= pg_bin_dir >/dev/null; echo "trap finished"; }
  trap finish EXIT
  KOVRA_PG_BIN="$(pg_bin_dir)"
  export KOVRA_PG_BIN
  exit 1' _ "$root")" || true
if [ "$out" = "trap finished" ]; then
  echo "ok - the cluster helpers run to the end in the EXIT trap of a failing script"
else
  echo "not ok - the EXIT trap of a failing script stopped early: '$out'"
  exit 1
fi
