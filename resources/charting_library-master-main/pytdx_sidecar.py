#!/usr/bin/env python3
"""Stand-in for the market-data sidecar.

The real sidecar is not part of this system. This program follows the sidecar
contract so that the desktop start-up and the service's forwarding path run end
to end: it reads its hand-over values from the environment, listens on
127.0.0.1, writes the handshake file, answers the identity and health checks,
answers the fund history check (it cannot tell which funds have history, so it
excludes none: a first run still gets its market catalog), and answers every other request with a 404 JSON body naming the path. It serves
no market data of its own: end-to-end tests may hand it canned answers through
ORVANTA_STANDIN_ANSWERS, a JSON file mapping request paths to the JSON bodies
answered with 200. Standard library only.
"""

import json
import os
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

IDENTITY_TAG = "orvanta-pytdx-sidecar-v1"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "orvanta-standin-sidecar"
    sys_version = ""

    def log_message(self, fmt, *args):  # keep the launcher log quiet
        pass

    def _send(self, status, body, content_type, close=False):
        """Writes the reply, head and body, in one write: a body written after
        its head would wait for the client's acknowledgement of the head."""
        data = body.encode("utf-8")
        head = [
            "%s %d %s" % (self.protocol_version, status, self.responses.get(status, ("",))[0]),
            "Server: " + self.version_string(),
            "Date: " + self.date_time_string(),
            "Content-Type: " + content_type,
            "Content-Length: %d" % len(data),
        ]
        if close:
            head.append("Connection: close")
            self.close_connection = True
        reply = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        self.wfile.write(reply if self.command == "HEAD" else reply + data)

    def _drain_body(self):
        """Reads the request body; returns it (empty when chunked or absent)."""
        length = self.headers.get("Content-Length")
        if length and length.isdigit():
            remaining = int(length)
            chunks = []
            while remaining > 0:
                chunk = self.rfile.read(min(remaining, 65536))
                if not chunk:
                    break
                chunks.append(chunk)
                remaining -= len(chunk)
            return b"".join(chunks)
        elif self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size_line = self.rfile.readline()
                if not size_line:
                    break
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                self.rfile.read(size + 2)
                if size == 0:
                    break
        return b""

    def _etf_availability(self, body):
        """The fund history check: every symbol asked is checked and none is excluded."""
        try:
            symbols = json.loads(body.decode("utf-8")).get("symbols")
        except (ValueError, AttributeError, UnicodeDecodeError):
            symbols = None
        if not isinstance(symbols, list):
            self._send(400, json.dumps({"s": "error", "errmsg": "symbols must be a list"}), "application/json")
            return
        available = [s for s in symbols if isinstance(s, str)]
        self._send(200, json.dumps({"s": "ok", "checked": len(symbols), "available": available}),
                   "application/json")

    def _handle(self):
        body = self._drain_body()
        path = self.path.split("?", 1)[0]
        canned = self.server.answers.get(path)
        if path == "/__sidecar/identity" and self.command == "GET":
            body = "%s:%s:%d" % (IDENTITY_TAG, self.server.nonce, os.getpid())
            self._send(200, body, "text/plain; charset=utf-8", close=True)
        elif path == "/health" and self.command in ("GET", "HEAD"):
            self._send(200, json.dumps({"status": "ok", "sidecar": "stand-in"}), "application/json")
        elif canned is not None and self.command in ("GET", "POST"):
            self._send(200, canned, "application/json")
        elif path == "/history/etf-availability" and self.command == "POST":
            self._etf_availability(body)
        else:
            body = json.dumps({
                "s": "error",
                "errmsg": "not served by the stand-in sidecar: %s" % path,
                "path": path,
            })
            self._send(404, body, "application/json")

    do_GET = _handle
    do_HEAD = _handle
    do_POST = _handle
    do_PUT = _handle
    do_PATCH = _handle
    do_DELETE = _handle


def parse_port(text, default):
    text = (text or "").strip()
    if text.startswith("+"):
        text = text[1:]
    if text.isdigit() and 0 < int(text) < 65536:
        return int(text)
    return default


def bind_server(port, allow_fallback):
    try:
        return ThreadingHTTPServer(("127.0.0.1", port), Handler)
    except OSError:
        if not allow_fallback:
            raise
        return ThreadingHTTPServer(("127.0.0.1", 0), Handler)


def load_answers():
    """The canned answers of ORVANTA_STANDIN_ANSWERS ({path: JSON body}) as
    {path: body text}, each written once here rather than at every request;
    else {}."""
    name = os.environ.get("ORVANTA_STANDIN_ANSWERS", "")
    if not name:
        return {}
    try:
        with open(name, "r", encoding="utf-8") as f:
            answers = json.load(f)
    except (OSError, ValueError) as e:
        print("stand-in answers not read: %s" % e, file=sys.stderr, flush=True)
        return {}
    if not isinstance(answers, dict):
        return {}
    return {path: json.dumps(body) for path, body in answers.items()}


def write_handshake(path, nonce, port):
    if not path:
        return
    tmp = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    try:
        os.write(fd, ("%s:%d:%d\n" % (nonce, os.getpid(), port)).encode("ascii"))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)


def parent_pid():
    """The product's pid as the hand-over gives it, or None."""
    text = os.environ.get("ORVANTA_PARENT_PID", "").strip()
    if not text.isdigit() or int(text) <= 1:
        return None
    return int(text)


def watch_parent(pid, server, interval=0.5):
    """Ends the sidecar once the product that started it is gone."""
    # A parent that has ended but is not yet reaped still answers kill(0);
    # being re-parented tells it then.
    child_of_parent = os.getppid() == pid
    while True:
        time.sleep(interval)
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        except PermissionError:
            continue  # exists, owned by someone else
        if child_of_parent and os.getppid() != pid:
            break
    server.shutdown()


def main():
    nonce = os.environ.get("ORVANTA_SIDECAR_NONCE", "")
    handshake = os.environ.get("ORVANTA_SIDECAR_HANDSHAKE_PATH", "")
    port = parse_port(os.environ.get("ORVANTA_PYTHON_FALLBACK_PORT"), 9000)
    allow_fallback = os.environ.get("ORVANTA_SIDECAR_ALLOW_PORT_FALLBACK") == "1"

    server = bind_server(port, allow_fallback)
    server.daemon_threads = True
    server.nonce = nonce
    server.answers = load_answers()
    actual_port = server.server_address[1]
    write_handshake(handshake, nonce, actual_port)
    print("stand-in sidecar listening on 127.0.0.1:%d" % actual_port, flush=True)

    def stop(_signum, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    parent = parent_pid()
    if parent is not None:
        threading.Thread(target=watch_parent, args=(parent, server), daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
