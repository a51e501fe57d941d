"""A stand-in server directory for the announcer tests.

Every request is recorded (method, path, headers, body in base64) and answered 200 {"ok":true},
unless a behaviour was set for its exact path. Control routes:
  GET  /__log                       the recorded requests, oldest first
  POST /__behave {path, status, body, contentType, hold, bodyFile, headers}
                                    how to answer that path from now on; with "hold" the answer
                                    waits until /__release (at most 14 s; then the hold is over
                                    for that path); "bodyFile" answers the bytes of that file;
                                    "headers" ({name: value}) are added
  POST /__release {path}            lets the held requests of the path go on; answers
                                    {"held": n}, how many of them were still waiting
Prints its port on the first line of standard output.
"""
import base64
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log = []
behaviours = {}
holds = {}
waiting = {}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body, content_type="application/json", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        data = self.body()
        if self.path == "/__log":
            with lock:
                return self.answer(200, json.dumps(log).encode())
        if self.path == "/__behave":
            wanted = json.loads(data)
            with lock:
                behaviours[wanted["path"]] = wanted
                if wanted.get("hold"):
                    holds[wanted["path"]] = threading.Event()
            return self.answer(200, b"{}")
        if self.path == "/__release":
            wanted = json.loads(data)
            with lock:
                event = holds.pop(wanted["path"], None)
                behaviours.get(wanted["path"], {}).pop("hold", None)
                held = waiting.get(wanted["path"], 0)
                if event:
                    event.set()
            return self.answer(200, json.dumps({"held": held}).encode())
        with lock:
            log.append({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": base64.b64encode(data).decode(),
            })
            wanted = dict(behaviours.get(self.path, {}))
            event = holds.get(self.path) if wanted.get("hold") else None
        if event:
            with lock:
                waiting[self.path] = waiting.get(self.path, 0) + 1
            released = event.wait(14)
            with lock:
                waiting[self.path] -= 1
                # A hold that ran out is over: later requests of the path are answered at once,
                # so that a release finds no request of theirs held in its place.
                if not released and holds.get(self.path) is event:
                    holds.pop(self.path)
                    behaviours.get(self.path, {}).pop("hold", None)
        if "bodyFile" in wanted:
            with open(wanted["bodyFile"], "rb") as f:
                payload = f.read()
        else:
            payload = wanted.get("body", '{"ok":true}').encode()
        self.answer(wanted.get("status", 200), payload, wanted.get("contentType", "application/json"), wanted.get("headers"))

    do_GET = handle_any
    do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
