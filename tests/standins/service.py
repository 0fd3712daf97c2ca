#!/usr/bin/env python3
"""Local HTTPS stand-in of the Thistlecove service, for tests.

Standard library only. Serves the two endpoints the client uses
(/motd.txt and /get_server.php) over TLS with certificates made by
make_test_ca.sh, replies exactly as a test scripts it, and records what the
client sent.

    service.py --state DIR --certs CERTDIR [--port 48443] [--bind 127.0.0.1]
               [--no-ipv6] [--pidfile FILE]

With the default bind address it also listens on [::1] (same port), because
libcurl resolves "localhost" to both and may try IPv6 first.

Files in the state DIR
----------------------
scenario.json   read on every connection and request (write it atomically:
                temp file + rename). Missing = built-in defaults.
requests.log    one line per request: the request line exactly as received,
                e.g. "GET /get_server.php?country=Holland&code=AB12 HTTP/1.1".
                Appended and flushed before the reply is sent; a test may
                truncate or delete it between cases.
requests.jsonl  the same requests with details, one JSON object a line:
                method, target, path, query, version, headers ([name, value]
                pairs), body_b64 (request body, if any), cert, peer, seq.
ready           written once listening: lines "pid N" and "port N".
                Removed on exit.

Scenario format (scenario.json)
-------------------------------
{
  "cert": "good",        which certificate new connections get:
                           "good"       localhost / 127.0.0.1 / ::1, test CA
                           "wronghost"  test CA, but only DNS:wrong.invalid
                           "unknownca"  localhost, signed by a CA the client
                                        does not trust
                           "expired"    localhost, test CA, validity over
  "tls_max": "1.3",      optional cap on the TLS version: "1.2" or "1.3"
  "defaults": true,      false = paths not listed under "routes" get 404
                         (normally /motd.txt and /get_server.php fall back to
                         the built-in replies below)
  "routes": {
    "/motd.txt": REPLY,              matched on the path without the query
    "/get_server.php": [REPLY, ...], a list is served in turn, one element
                                     per request, the last one repeating;
                                     the count restarts whenever
                                     scenario.json changes
    "/gone": null                    null = the 404 page
  }
}

REPLY (every key optional):
  "status":       HTTP status, default 200 (302 with "redirect")
  "reason":       reason phrase, default the standard one
  "body":         text, sent as UTF-8
  "body_b64":     base64 of the exact body bytes (control characters, NULs,
                  invalid UTF-8, ...); wins over "body"
  "body_file":    file (relative to the state DIR) whose bytes are the body
  "body_size":    N = a generated body of N bytes (a filler text repeated),
                  streamed in pieces so no size needs N bytes of memory;
                  wins over the other body keys
  "content_type": default "text/plain; charset=utf-8"
  "headers":      {"Name": "value"} or [["Name", "value"], ...]; replaces
                  the default header of the same name (Content-Type,
                  Content-Length, Location, Server, Date, Connection), null
                  removes it, the list form may repeat a name
  "redirect":     Location to send (status defaults to 302)
  "delay":        seconds to wait before answering (other requests go on)
  "delay_from":   "connect" = count "delay" from the moment the connection
                  was accepted rather than from the request, so that the
                  client's own connection and TLS set-up, which its time-out
                  counts too, fall inside it (the first request of a
                  connection; later ones on it are not delayed)
  "drop":         true = close the connection without any reply (after
                  "delay")
  "hold":         NAME = after "delay", wait until the file NAME exists in
                  the state DIR (a plain name), so that a test decides when
                  the client gets its answer (the server's stop ends the wait)

Built-in replies: /motd.txt -> "Welcome to Thistlecove!\\n";
/get_server.php -> DEFAULT_CONFIG below. Any other path -> 404 HTML page.
A malformed scenario.json is answered with status 500 naming the error.
"""

import argparse
import base64
import errno
import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time

DEFAULT_MOTD = "Welcome to Thistlecove!\n"
DEFAULT_CONFIG = (
    '{"success":true,'
    '"serverPublicKey":"xSqNzF7TWdNwO7u3cyW3FO3pkLyY/ZexWvDWrFa8NEc=",'
    '"privateKey":"aIaOZUgGjCGyUX6FvcirjD5O22I1WbRL3Q242/1Ywk8=",'
    '"clientIp":"10.7.0.2","serverIp":"192.0.2.1"}'
)
DEFAULT_ROUTES = {
    "/motd.txt": {"body": DEFAULT_MOTD},
    "/get_server.php": {"body": DEFAULT_CONFIG, "content_type": "application/json"},
}
NOT_FOUND = {
    "status": 404,
    "content_type": "text/html; charset=utf-8",
    "body": "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
    "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p>"
    "</body></html>\n",
}

# scenario "cert" value -> file stem in the certs directory
CERTS = {
    "good": "server",
    "wronghost": "wronghost",
    "unknownca": "unknownca-server",
    "expired": "expired",
}
TLS_VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


class ScenarioError(Exception):
    pass


def note(msg):
    stamp = time.strftime("%H:%M:%S")
    print(f"{stamp} {msg}", file=sys.stderr, flush=True)


class App:
    """State shared by all listeners and handler threads."""

    def __init__(self, state_dir, certs_dir):
        self.state_dir = state_dir
        self.certs_dir = certs_dir
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._contexts = {}
        self._seq_raw = None
        self._seq_counts = {}
        # Fail at start rather than on the first connection.
        self.context("good", None)

    def path(self, name):
        return os.path.join(self.state_dir, name)

    # --- scenario -------------------------------------------------------

    def load_scenario(self):
        """Returns (scenario dict, raw bytes). Retries briefly so a test that
        rewrites the file in place is not caught half-way."""
        last = None
        for _ in range(5):
            try:
                with open(self.path("scenario.json"), "rb") as f:
                    raw = f.read()
            except FileNotFoundError:
                return {}, b""
            try:
                data = json.loads(raw.decode("utf-8"))
                if not isinstance(data, dict):
                    raise ValueError("top level is not an object")
                routes = data.get("routes", {})
                if not isinstance(routes, dict):
                    raise ValueError('"routes" is not an object')
                return data, raw
            except ValueError as e:
                last = e
                time.sleep(0.05)
        raise ScenarioError(f"scenario.json: {last}")

    def route(self, path):
        """Returns (reply dict, sequence index or None) for a request path."""
        scenario, raw = self.load_scenario()
        routes = scenario.get("routes", {})
        if path in routes:
            entry = routes[path]
        elif scenario.get("defaults", True) and path in DEFAULT_ROUTES:
            entry = DEFAULT_ROUTES[path]
        else:
            entry = None
        if entry is None:
            return NOT_FOUND, None
        seq = None
        if isinstance(entry, list):
            if not entry:
                raise ScenarioError(f"route {path}: empty list")
            with self._lock:
                if raw != self._seq_raw:
                    self._seq_raw = raw
                    self._seq_counts = {}
                seq = self._seq_counts.get(path, 0)
                self._seq_counts[path] = seq + 1
            entry = entry[min(seq, len(entry) - 1)]
        if not isinstance(entry, dict):
            raise ScenarioError(f"route {path}: reply is not an object")
        return entry, seq

    # --- TLS ------------------------------------------------------------

    def context(self, cert, tls_max):
        stem = os.path.join(self.certs_dir, CERTS[cert])
        # Keyed on the file's mtime too: make_test_ca.sh may renew the set
        # under a running server (shared certs directory).
        key = (cert, tls_max, os.stat(stem + ".pem").st_mtime_ns)
        with self._lock:
            ctx = self._contexts.get(key)
            if ctx is None:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.minimum_version = ssl.TLSVersion.TLSv1_2
                if tls_max:
                    ctx.maximum_version = TLS_VERSIONS[tls_max]
                ctx.load_cert_chain(stem + ".pem", stem + ".key")
                self._contexts[key] = ctx
            return ctx

    def context_for_connection(self):
        """Picks the certificate for a new connection from scenario.json."""
        try:
            scenario, _ = self.load_scenario()
            cert = scenario.get("cert", "good")
            tls_max = scenario.get("tls_max")
            if cert not in CERTS:
                raise ScenarioError(f'unknown "cert" {cert!r}, want one of {sorted(CERTS)}')
            if tls_max is not None and tls_max not in TLS_VERSIONS:
                raise ScenarioError(f'unknown "tls_max" {tls_max!r}')
            return self.context(cert, tls_max), cert
        except (ScenarioError, OSError, ssl.SSLError) as e:
            note(f"certificate choice failed, serving the good one: {e}")
            return self.context("good", None), "good"

    # --- request records -----------------------------------------------

    def record(self, raw_line, details):
        line = raw_line.rstrip(b"\r\n") + b"\n"
        entry = (json.dumps(details, ensure_ascii=True) + "\n").encode()
        with self._lock:
            with open(self.path("requests.log"), "ab") as f:
                f.write(line)
            with open(self.path("requests.jsonl"), "ab") as f:
                f.write(entry)


class GeneratedBody:
    """A body of `size` bytes of filler text, produced piece by piece."""

    PIECE = (b"Thistlecove carrots grow in rows. " * 2048)[:65536]

    def __init__(self, size):
        if size < 0:
            raise ValueError(f"body_size {size} is negative")
        self.size = size

    def __len__(self):
        return self.size

    def write_to(self, out):
        left = self.size
        while left > 0:
            piece = self.PIECE[:left]
            out.write(piece)
            left -= len(piece)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ThistlecoveStandin/1"
    sys_version = ""
    timeout = 30  # idle keep-alive connections and stalled handshakes

    def version_string(self):
        return self.server_version

    def handle(self):
        app = self.server.app
        try:
            self.request.do_handshake()
        except (OSError, ValueError) as e:
            note(f"{self.peer()} TLS handshake failed (cert {self.request.cert_name}): {e}")
            self.close_connection = True
            return
        try:
            super().handle()
        except (OSError, ValueError) as e:
            # Client hung up mid-reply, rejected the certificate after the
            # handshake (TLS 1.3), or the server is stopping.
            if not app.stopping.is_set():
                note(f"{self.peer()} connection ended: {e}")
            self.close_connection = True

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    def peer(self):
        host, port = self.client_address[:2]
        return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"

    def log_message(self, format, *args):
        note(f"{self.peer()} {format % args}")

    def do_GET(self):
        self.respond()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = do_GET

    def respond(self):
        app = self.server.app
        body_in = b""
        length = self.headers.get("Content-Length")
        if length:
            try:
                body_in = self.rfile.read(int(length))
            except ValueError:
                self.close_connection = True
        path, _, query = self.path.partition("?")
        try:
            reply, seq = app.route(path)
            status, reason, headers, body = self.build(reply)
            delay = float(reply.get("delay", 0) or 0)
            if reply.get("delay_from") == "connect":
                delay -= time.monotonic() - self.request.accepted_at
            elif reply.get("delay_from") is not None:
                raise ScenarioError(f"delay_from must be \"connect\": {reply['delay_from']!r}")
            hold = reply.get("hold")
            if hold is not None and (not isinstance(hold, str) or not hold or
                                     os.path.basename(hold) != hold or hold in (".", "..")):
                raise ScenarioError(f"hold must name a file in the state directory: {hold!r}")
            error = None
        except (ScenarioError, ValueError, TypeError, OSError) as e:
            reply, seq, error = {}, None, str(e)
        details = {
            "time": time.time(),
            "peer": self.peer(),
            "cert": self.request.cert_name,
            "method": self.command,
            "target": self.path,
            "path": path,
            "query": query,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "seq": seq,
        }
        if body_in:
            details["body_b64"] = base64.b64encode(body_in).decode()
        app.record(self.raw_requestline, details)

        if error is not None:
            note(f"bad scenario: {error}")
            body = f"stand-in scenario error: {error}\n".encode()
            status, reason = 500, None
            headers = [
                ("Content-Type", "text/plain; charset=utf-8"),
                ("Content-Length", str(len(body))),
            ]
        else:
            if delay > 0 and app.stopping.wait(delay):
                self.close_connection = True
                return
            while hold and not os.path.exists(os.path.join(app.state_dir, hold)):
                if app.stopping.wait(0.05):
                    self.close_connection = True
                    return
            if reply.get("drop"):
                self.log_message('"%s" dropped without reply', self.requestline)
                self.close_connection = True
                return

        self.send_response_only(status, reason)
        self.log_request(status, len(body))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            if isinstance(body, GeneratedBody):
                body.write_to(self.wfile)
            else:
                self.wfile.write(body)
        self.wfile.flush()

    def build(self, reply):
        """Returns (status, reason, header pairs, body bytes) for a REPLY."""
        app = self.server.app
        redirect = reply.get("redirect")
        status = int(reply.get("status", 302 if redirect else 200))
        reason = reply.get("reason")
        if "body_size" in reply:
            body = GeneratedBody(int(reply["body_size"]))
        elif "body_b64" in reply:
            body = base64.b64decode(reply["body_b64"], validate=True)
        elif "body_file" in reply:
            with open(os.path.join(app.state_dir, reply["body_file"]), "rb") as f:
                body = f.read()
        else:
            text = reply.get("body")
            if text is None and redirect:
                text = f"Moved to {redirect}\n"
            body = (text or "").encode("utf-8")

        headers = [
            ("Server", self.version_string()),
            ("Date", self.date_time_string()),
            ("Content-Type", reply.get("content_type", "text/plain; charset=utf-8")),
            ("Content-Length", str(len(body))),
        ]
        if redirect:
            headers.append(("Location", redirect))
        extra = reply.get("headers") or []
        if isinstance(extra, dict):
            extra = list(extra.items())
        extra = [(str(k), v) for k, v in extra]
        overridden = {k.lower() for k, _ in extra}
        headers = [(k, v) for k, v in headers if k.lower() not in overridden]
        headers += [(k, str(v)) for k, v in extra if v is not None]
        return status, reason, headers, body


class Listener(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False  # a delayed reply must not hold up shutdown
    request_queue_size = 64
    allow_reuse_address = True  # TIME_WAIT only; a live listener still conflicts

    def __init__(self, address, family, app):
        self.address_family = family
        self.app = app
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer.server_bind does a reverse DNS look-up; not wanted here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def get_request(self):
        sock, addr = self.socket.accept()
        ctx, cert = self.app.context_for_connection()
        # The handshake happens in the connection's own thread, so a client
        # that connects and stalls cannot block accept().
        tls = ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        tls.cert_name = cert
        tls.accepted_at = time.monotonic()
        return tls, addr

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, OSError):
            note(f"{client_address[0]}: {exc}")
        else:
            super().handle_error(request, client_address)


def write_atomic(path, text):
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def remove_if_ours(path):
    """Removes a pid or ready file unless a newer instance has replaced it."""
    try:
        with open(path) as f:
            content = f.read()
        if content.strip() == str(os.getpid()) or f"pid {os.getpid()}\n" in content:
            os.remove(path)
    except OSError:
        pass


def main():
    ap = argparse.ArgumentParser(description="Local HTTPS stand-in of the service")
    ap.add_argument("--port", type=int, default=48443, help="0 = any free port")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--no-ipv6", action="store_true", help="do not also listen on ::1")
    ap.add_argument("--state", required=True, help="scenario and request-log directory")
    ap.add_argument("--certs", required=True, help="output directory of make_test_ca.sh")
    ap.add_argument("--pidfile")
    args = ap.parse_args()

    os.makedirs(args.state, exist_ok=True)
    ready = os.path.join(args.state, "ready")
    try:
        os.remove(ready)
    except FileNotFoundError:
        pass

    try:
        app = App(args.state, args.certs)
    except (OSError, ssl.SSLError) as e:
        note(f"cannot load certificates from {args.certs}: {e}")
        return 2

    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    listeners = []
    try:
        listeners.append(Listener((args.bind, args.port), family, app))
    except OSError as e:
        note(f"cannot listen on {args.bind} port {args.port}: {e}")
        return 2
    port = listeners[0].server_port
    if args.bind in ("127.0.0.1", "localhost") and not args.no_ipv6:
        try:
            listeners.append(Listener(("::1", port), socket.AF_INET6, app))
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                # Something else on [::1]:port would get the client's
                # "localhost" connections instead of us.
                note(f"port {port} is taken on [::1]: {e}")
                for s in listeners:
                    s.server_close()
                return 2
            note(f"not listening on [::1] ({e}); IPv4 only")

    def on_signal(signum, frame):
        app.stopping.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    threads = []
    for s in listeners:
        t = threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        t.start()
        threads.append(t)

    if args.pidfile:
        write_atomic(args.pidfile, f"{os.getpid()}\n")
    write_atomic(ready, f"pid {os.getpid()}\nport {port}\n")
    where = ", ".join(
        f"[{s.server_name}]:{port}" if s.address_family == socket.AF_INET6 else f"{s.server_name}:{port}"
        for s in listeners
    )
    print(f"READY https://localhost:{port}/ ({where}) pid {os.getpid()}", flush=True)

    while not app.stopping.wait(0.5):
        pass

    note("stopping")
    for s in listeners:
        s.shutdown()
        s.server_close()
    remove_if_ours(ready)
    if args.pidfile:
        remove_if_ours(args.pidfile)
    return 0


if __name__ == "__main__":
    sys.exit(main())
