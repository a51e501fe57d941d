#!/usr/bin/env python3
"""A stand-in for kovra-server in the start/stop tests.

It serves the two local control routes the way the server does: GET /health answers
{"status":"ok",...}, and POST /updates/stop with the right token (HMAC-SHA256 of the stop
message under JWT_ACCESS_SECRET) answers 201 {"ok":true} and ends the process with code 0
150 ms later. It listens on 127.0.0.1:$PORT.

Test knobs (environment):
  KOVRA_STANDIN_DELAY       seconds to wait before listening (a slow start)
  KOVRA_STANDIN_EXIT_AFTER  seconds after which the process ends by itself ...
  KOVRA_STANDIN_EXIT_CODE   ... with this exit code (default 1)
  KOVRA_STANDIN_IGNORE_STOP answer the stop request but keep running
  KOVRA_STANDIN_ENV_FILE    write the environment the server was given to this file (JSON)
"""
import hashlib
import hmac
import http.server
import json
import os
import sys
import threading
import time

STOP_MESSAGE = b"kovra-stop1"


def stop_token(secret: str) -> str:
    if not secret:
        return ""
    return hmac.new(secret.encode("utf-8"), STOP_MESSAGE, hashlib.sha256).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        if self.path == "/health":
            self.answer(200, {"status": "ok", "version": os.environ.get("KOVRA_SERVER_VERSION", "dev")})
        else:
            self.answer(404, {"message": "Cannot GET " + self.path, "error": "Not Found", "statusCode": 404})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.path != "/updates/stop":
            self.answer(404, {"message": "Cannot POST " + self.path, "error": "Not Found", "statusCode": 404})
            return
        try:
            body = json.loads(raw) if raw.strip() else {}
        except ValueError:
            self.answer(400, {"message": "bad json", "error": "Bad Request", "statusCode": 400})
            return
        given = body.get("token") if isinstance(body, dict) else None
        given = given if isinstance(given, str) else ""
        expected = stop_token(os.environ.get("JWT_ACCESS_SECRET", ""))
        if not expected or not hmac.compare_digest(expected, given):
            self.answer(403, {"code": "BAD_TOKEN", "message": "Geçersiz kapatma anahtarı."})
            return
        self.answer(201, {"ok": True})
        if not os.environ.get("KOVRA_STANDIN_IGNORE_STOP"):
            threading.Timer(0.15, lambda: os._exit(0)).start()


def main():
    env_file = os.environ.get("KOVRA_STANDIN_ENV_FILE")
    if env_file:
        keys = ["DATABASE_URL", "JWT_ACCESS_SECRET", "JWT_REFRESH_SECRET", "KOVRA_SERVER_VERSION", "PORT",
                "KOVRA_UPDATE_DIR", "KOVRA_UPLOAD_DIR", "KOVRA_RELEASE_DIR"]
        with open(env_file, "w") as f:
            json.dump({k: os.environ.get(k) for k in keys} | {"argv": sys.argv[1:], "pid": os.getpid()}, f)
    delay = float(os.environ.get("KOVRA_STANDIN_DELAY") or 0)
    if delay:
        time.sleep(delay)
    exit_after = os.environ.get("KOVRA_STANDIN_EXIT_AFTER")
    if exit_after:
        code = int(os.environ.get("KOVRA_STANDIN_EXIT_CODE") or 1)
        threading.Timer(float(exit_after), lambda: os._exit(code)).start()
    port = int(os.environ.get("PORT") or 4000)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print(f"stand-in listening on 127.0.0.1:{port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
