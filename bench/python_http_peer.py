#!/usr/bin/env python3
"""A loopback peer that writes its replies as Python's http.server does.

BaseHTTPRequestHandler sends the head when end_headers() is called and the
body in a second write, on a socket with Nagle's algorithm on: a client that
delays its acknowledgement of the head gets the body only when its delayed
acknowledgement goes out. Answers GET /health at once and every other GET
after 1 ms with a small JSON body. Usage: python_http_peer.py PORT
"""

import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.path.split("?", 1)[0] == "/health":
            data = b'{"status":"ok"}'
        else:
            time.sleep(0.001)
            data = b'{"s":"ok","t":[1,2,3]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def watch_parent(server):
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    server.shutdown()


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    threading.Thread(target=watch_parent, args=(server,), daemon=True).start()
    server.serve_forever(poll_interval=0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
