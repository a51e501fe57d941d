#!/usr/bin/python3
"""A second, independent client: Debian's python3-socketio talks to socketio-testhost over
polling (upgraded to WebSocket) and over WebSocket alone.

usage: python_client.py <path of socketio-testhost>
"""
import re
import subprocess
import sys
import threading

import socketio


def start_host(binary):
    proc = subprocess.Popen([binary, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    m = re.match(r"listening (\d+)", line)
    if not m:
        proc.kill()
        raise SystemExit("testhost did not start: " + line + proc.stderr.read())
    return proc, int(m.group(1))


def exchange(url, transports, namespace):
    client = socketio.Client(reconnection=False)
    got = {}
    back = threading.Event()
    auth = threading.Event()

    @client.on("auth", namespace=namespace)
    def on_auth(payload):
        got["auth"] = payload
        auth.set()

    @client.on("message-back", namespace=namespace)
    def on_back(*args):
        got["back"] = list(args)
        back.set()

    client.connect(url, transports=transports, namespaces=[namespace], auth={"token": "py"}, wait_timeout=30)
    try:
        assert auth.wait(5), "no auth event"
        assert got["auth"] == {"token": "py"}, got["auth"]

        client.emit("message", ("text", 42, {"k": [1, None]}, b"\x00\x01\xff"), namespace=namespace)
        assert back.wait(5), "no message-back"
        assert got["back"] == ["text", 42, {"k": [1, None]}, b"\x00\x01\xff"], got["back"]

        answer = client.call("message-with-ack", ("ack-me", b"bin"), namespace=namespace, timeout=30)
        assert answer == ("ack-me", b"bin"), answer
        return client.transport()
    finally:
        client.disconnect()


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    proc, port = start_host(sys.argv[1])
    url = "http://127.0.0.1:%d" % port
    try:
        used = exchange(url, ["polling", "websocket"], "/")
        print("polling then upgrade: ok (ended on %s)" % used)
        used = exchange(url, ["polling"], "/custom")
        assert used == "polling", used
        print("polling only, /custom: ok")
        used = exchange(url, ["websocket"], "/")
        assert used == "websocket", used
        print("websocket only: ok")
    finally:
        proc.terminate()
        proc.wait(5)


if __name__ == "__main__":
    main()
