#!/usr/bin/env bash
# The tests that start, stop or look for a server, run while something else answers as a healthy
# server on the default port 127.0.0.1:4000 (as scripts/run does): each must use its own port,
# data folder and database, so none may see or touch that listener. Skipped when the port is
# already taken by something else, since the stand-in cannot hold it then.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${KOVRA_SERVER_BIN:?KOVRA_SERVER_BIN is not set}"
: "${KOVRA_TEST_PG_URL:?KOVRA_TEST_PG_URL is not set}"
build="$(cd "$(dirname "$bin")/../.." && pwd)"

work="$(mktemp -d /tmp/kovra-busy-port.XXXXXX)"
standin=""
finish() {
  if [ -n "$standin" ]; then kill "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

# A stand-in that answers /health like a running server and records every other request.
/usr/bin/python3 - "$work/requests" "$work/ready" <<'PY' &
import http.server, sys
log, ready = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        if self.path == "/health":
            body = b'{"status":"ok"}'
            self.send_response(200)
        else:
            with open(log, "a") as f:
                f.write(f"{self.command} {self.path}\n")
            body = b'{"error":"stand-in"}'
            self.send_response(404)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass
try:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 4000), Handler)
except OSError:
    sys.exit(3)
open(ready, "w").close()
server.serve_forever()
PY
standin=$!
for i in $(seq 300); do
  [ -f "$work/ready" ] && break
  if ! kill -0 "$standin" 2>/dev/null; then
    standin=""
    echo "ok - skipped: 127.0.0.1:4000 is taken by something else"
    exit 0
  fi
  sleep 0.1
done
[ -f "$work/ready" ] || { echo "not ok - the stand-in on 4000 did not start"; exit 1; }

status=0
# The two halves side by side (they mostly wait, each on its own ports and folders); the output of
# scripts/run's test follows that of the C++ tests.
KOVRA_SERVER_BIN="$bin" "$root/tests/scripts/run_test.sh" >"$work/run_test.out" 2>&1 &
run_test=$!
(cd "$build" && ctest --output-on-failure -j 3 --timeout 900 \
  -R '^(Control\.|console_(passthrough|window|selftest|update)$)') || status=1
wait "$run_test" || status=1
cat "$work/run_test.out"

if [ -s "$work/requests" ]; then
  echo "not ok - a test reached the stand-in on port 4000:"
  cat "$work/requests"
  status=1
fi
curl -s -m 5 "http://127.0.0.1:4000/health" | grep -q '"ok"' || { echo "not ok - the stand-in on 4000 was stopped"; status=1; }
[ "$status" = 0 ] && echo "ok - the server tests pass while another server answers on port 4000"
exit "$status"
