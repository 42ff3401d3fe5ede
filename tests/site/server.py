#!/usr/bin/env python3
"""The local HTTPS test site. Python 3 standard library only; see README.md beside it.

    server.py --certs <folder made by make_ca.sh> [--port N] [--root <static folder>]

Listens on the loopback only. When ready it prints "READY <port>" on standard output, then
reads one JSON command per line on standard input and answers each with one JSON line.
It stops when standard input closes, so it never outlives the test that started it.
"""
import argparse
import base64
import fcntl
import gzip
import hashlib
import http.server
import json
import mimetypes
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

# One holder of port 443 at a time. A run in a network namespace of its own has its own
# port 443 and names its own lock; everything else shares the machine-wide one.
LOCK_443 = os.environ.get("TARVEL_SITE_LOCK") or "/tmp/tarvel-site-443.lock"

# Generated bodies: byte i is i % 251. The block is a whole number of periods, so writing it
# again and again (and a prefix of it last) continues the pattern.
PERIOD = 251
BLOCK = bytes(range(PERIOD)) * 4096


def pattern(offset, length):
    """The generated body's bytes [offset, offset + length)."""
    start = offset % PERIOD
    out = bytearray()
    while len(out) < length:
        take = min(length - len(out), len(BLOCK) - start)
        out += BLOCK[start:start + take]
        start = 0
    return bytes(out)


class State:
    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()
        self.routes = {}
        self.log = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TarvelTestSite"

    def version_string(self):
        return self.server_version
    state = None  # set by main

    def log_message(self, fmt, *args):
        pass

    # ---- helpers ----
    def query(self):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)

    def q(self, name, default=None):
        v = self.query().get(name)
        return v[0] if v else default

    def qi(self, name, default):
        return int(self.q(name, default))

    def path_only(self):
        return urllib.parse.urlsplit(self.path).path

    def host_parts(self):
        host = self.headers.get("Host", "localhost")
        name, _, port = host.rpartition(":") if host.count(":") == 1 else (host, "", "")
        return name, port

    def other_origin(self):
        """The same site under the other loopback name, so a redirect there crosses hosts."""
        name, port = self.host_parts()
        other = "127.0.0.1" if name == "localhost" else "localhost"
        return "https://" + other + (":" + port if port else "")

    def send_body(self, status, body, headers=(), content_type="application/octet-stream"):
        self.send_response(status)
        names = {k.lower() for k, _ in headers}
        if "content-type" not in names and status not in (204, 304):
            self.send_header("Content-Type", content_type)
        for k, v in headers:
            self.send_header(k, v)
        if status not in (204, 304) and "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status not in (204, 304) and self.command != "HEAD":
            self.wfile.write(body)

    def wait_or_gone(self, seconds):
        """Sleeps, but returns early when the client has closed the connection."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.connection], [], [], min(left, 0.5))
            if r:
                # Only a stalled answer waits here and its connection is closed afterwards,
                # so consuming a byte of a pipelined request does no harm.
                try:
                    if self.connection.recv(1) == b"":
                        return True
                except (OSError, ValueError):
                    return True
                time.sleep(min(left, 0.05))

    def write_pattern(self, offset, length):
        end = offset + length
        while offset < end:
            take = min(end - offset, len(BLOCK))
            if offset % PERIOD == 0:
                self.wfile.write(memoryview(BLOCK)[:take])
            else:
                self.wfile.write(pattern(offset, take))
            offset += take

    # ---- dispatch ----
    def handle_any(self):
        st = self.state
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
        }
        with st.lock:
            st.log.append(entry)
            route = st.routes.get(self.path) or st.routes.get(self.path_only())
        try:
            if route is not None and "as" in route:
                # Another handler's answer under this path (e.g. a stalling download).
                self.path = route["as"]
                route = None
            if route is not None:
                return self.answer_route(route)
            p = self.path_only()
            parts = [urllib.parse.unquote(x) for x in p.split("/") if x]
            head = parts[0] if parts else ""
            fn = getattr(self, "h_" + head.replace("-", "_"), None) if head else None
            if fn is None:
                return self.send_body(404, b"not found\n", content_type="text/plain")
            return fn(parts[1:])
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

    def answer_route(self, route):
        # A request body left unread would be taken for the next request on this connection.
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if route.get("delay"):
            self.close_connection = True
            if self.wait_or_gone(float(route["delay"])):
                return
        body = base64.b64decode(route["body_b64"]) if "body_b64" in route else route.get("body", "").encode()
        headers = [tuple(h) for h in route.get("headers", [])]
        etag = next((v for k, v in headers if k.lower() == "etag"), None)
        if etag and route.get("conditional", True) and self.if_none_match_hits(etag):
            return self.send_body(304, b"", headers)
        self.send_body(int(route.get("status", 200)), body, headers)

    def if_none_match_hits(self, etag):
        inm = self.headers.get("If-None-Match")
        if inm is None:
            return False
        tags = [t.strip() for t in inm.split(",")]
        return "*" in tags or etag in tags

    # /echo: the request as received, as JSON.
    def h_echo(self, rest):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        doc = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        self.send_body(200, json.dumps(doc).encode(), content_type="application/json")

    # /status/<code>: that status with a short body.
    def h_status(self, rest):
        code = int(rest[0]) if rest else 200
        self.send_body(code, ("status %d\n" % code).encode(), content_type="text/plain")

    # /static/<file>: files under the root, with a strong ETag and If-None-Match.
    def h_static(self, rest):
        root = os.path.realpath(self.state.root)
        path = os.path.realpath(os.path.join(root, *rest))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            return self.send_body(404, b"not found\n", content_type="text/plain")
        with open(path, "rb") as f:
            data = f.read()
        etag = '"%s"' % hashlib.sha256(data).hexdigest()[:32]
        ctype = mimetypes.guess_type(path)[0] or "application/octet-stream"
        if self.if_none_match_hits(etag):
            return self.send_body(304, b"", [("ETag", etag)])
        self.send_body(200, data, [("ETag", etag)], content_type=ctype)

    # /bytes/<n>[?chunked=1]: n generated bytes, never held whole.
    def h_bytes(self, rest):
        n = int(rest[0]) if rest else 0
        chunked = self.q("chunked") == "1"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        for k, v in self.extra_headers():
            self.send_header(k, v)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(n))
        self.end_headers()
        if self.command == "HEAD":
            return
        if not chunked:
            return self.write_pattern(0, n)
        off = 0
        while off < n:
            take = min(n - off, len(BLOCK))
            self.wfile.write(b"%x\r\n" % take)
            self.write_pattern(off, take)
            self.wfile.write(b"\r\n")
            off += take
        self.wfile.write(b"0\r\n\r\n")

    # /endless[?prefix=<base64url>]: the prefix, then generated bytes, chunked, with no end:
    # the answer stops only when the client goes away.
    def h_endless(self, rest):
        prefix = base64.urlsafe_b64decode(self.q("prefix", "")) if self.q("prefix") else b""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        if self.command == "HEAD":
            return
        if prefix:
            self.wfile.write(b"%x\r\n" % len(prefix) + prefix + b"\r\n")
        head = b"%x\r\n" % len(BLOCK)
        while True:
            self.wfile.write(head)
            self.wfile.write(BLOCK)
            self.wfile.write(b"\r\n")

    def extra_headers(self):
        """Headers asked for in the query: ?h=Name:value (repeatable)."""
        out = []
        for h in self.query().get("h", []):
            k, _, v = h.partition(":")
            out.append((k, v))
        return out

    # /gzip/<n>: n generated bytes, gzip-encoded when the client accepts gzip (chunked).
    def h_gzip(self, rest):
        n = int(rest[0]) if rest else 0
        accepts = "gzip" in (self.headers.get("Accept-Encoding") or "")
        if not accepts:
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            return self.write_pattern(0, n)
        self.send_response(200)
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        z = zlib.compressobj(6, zlib.DEFLATED, 31)

        def chunk(data):
            if data:
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        off = 0
        while off < n:
            take = min(n - off, len(BLOCK))
            chunk(z.compress(pattern(off, take) if off % PERIOD else BLOCK[:take]))
            off += take
        chunk(z.flush())
        self.wfile.write(b"0\r\n\r\n")

    # /redirect/<n>?to=<path or URL>&cross=1&status=302: n redirects, then `to` (default /echo).
    # With cross=1 the last step goes to the other loopback name.
    def h_redirect(self, rest):
        n = int(rest[0]) if rest else 1
        q = self.query()
        status = int(self.q("status", "302"))
        if n > 1:
            target = "/redirect/%d?%s" % (n - 1, urllib.parse.urlencode(q, doseq=True))
        else:
            target = self.q("to", "/echo")
            if self.q("cross") == "1" and target.startswith("/"):
                target = self.other_origin() + target
        self.send_response(status)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    # /stall/headers?seconds=S&length=N: the head, then nothing for S seconds, then N bytes.
    # /stall/body?bytes=N&after=M&seconds=S: the head and M of N bytes, S seconds of silence, the rest.
    # /stall/head?seconds=S: nothing at all for S seconds, then a short answer.
    def h_stall(self, rest):
        kind = rest[0] if rest else "headers"
        seconds = float(self.q("seconds", "3600"))
        self.close_connection = True
        if kind == "head":
            if self.wait_or_gone(seconds):
                return
            return self.send_body(200, b"late\n", [("Connection", "close")])
        n = self.qi("bytes", self.qi("length", 16))
        after = self.qi("after", 0) if kind == "body" else 0
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.send_header("Connection", "close")
        self.end_headers()
        self.write_pattern(0, after)
        self.wfile.flush()
        if self.wait_or_gone(seconds):
            return
        self.write_pattern(after, n - after)

    # /drip?bytes=N&chunk=C&interval=MS: N bytes in pieces of C with a pause between them.
    def h_drip(self, rest):
        n = self.qi("bytes", 1024)
        step = max(1, self.qi("chunk", 1024))
        pause = float(self.q("interval", "100")) / 1000.0
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        off = 0
        while off < n:
            take = min(step, n - off)
            self.write_pattern(off, take)
            off += take
            if off < n and self.wait_or_gone(pause):
                return

    # /drop: closes the connection without any answer (a network failure for the client).
    def h_drop(self, rest):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # /close?bytes=N&after=M: promises N bytes, sends M and drops the connection.
    def h_close(self, rest):
        n = self.qi("bytes", 1024)
        after = self.qi("after", 0)
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        self.write_pattern(0, after)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, addr, family, context):
        self.address_family = family
        self.context = context
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread: a silent client blocks only itself.
        try:
            # Head and body go out as separate writes: without this, Nagle and the client's
            # delayed ACK add 40 ms to every small answer.
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            request.settimeout(60)
            tls = self.context.wrap_socket(request, server_side=True) if self.context else request
            tls.settimeout(None)
        except (ssl.SSLError, OSError):
            return
        try:
            Handler(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def take_443_lock(timeout):
    fd = os.open(LOCK_443, os.O_RDWR | os.O_CREAT, 0o666)
    end = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            if time.monotonic() > end:
                sys.exit("another test site holds %s" % LOCK_443)
            time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--certs", required=True, help="folder with server.pem and server.key")
    ap.add_argument("--cert-name", default="server", help="server (signed by the test root) or untrusted")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "static"))
    ap.add_argument("--lock-timeout", type=float, default=900)
    args = ap.parse_args()

    lock_fd = take_443_lock(args.lock_timeout) if args.port == 443 else None

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(args.certs, args.cert_name + ".pem"),
                        os.path.join(args.certs, args.cert_name + ".key"))
    ctx.set_alpn_protocols(["http/1.1"])

    Handler.state = State(args.root)
    servers = []

    def listen(port, context):
        """Serves on the loopback names at port (0: a free one); the port taken."""
        first = Server(("127.0.0.1", port), socket.AF_INET, context)
        port = first.server_address[1]
        added = [first]
        try:
            added.append(Server(("::1", port), socket.AF_INET6, context))
        except OSError:
            pass  # no IPv6 loopback here: clients fall back to 127.0.0.1
        for s in added:
            threading.Thread(target=s.serve_forever, args=(0.1,), daemon=True).start()
        servers.extend(added)
        return port

    port = listen(args.port, ctx)
    print("READY %d" % port, flush=True)

    st = Handler.state
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            reply = {"ok": True}
            op = cmd.get("cmd")
            with st.lock:
                if op == "set":
                    st.routes[cmd["path"]] = cmd
                elif op == "unset":
                    st.routes.pop(cmd["path"], None)
                elif op == "log":
                    path = cmd.get("path")
                    reply["log"] = [e for e in st.log if path is None or e["path"] == path]
                elif op == "clear_log":
                    st.log.clear()
                elif op == "listen":
                    # The same site on another free port, plain HTTP with "tls": false.
                    reply["port"] = listen(0, ctx if cmd.get("tls", True) else None)
                elif op == "reset":
                    st.routes.clear()
                    st.log.clear()
                elif op == "stop":
                    break
                else:
                    reply = {"ok": False, "error": "unknown command: %r" % op}
        except (ValueError, KeyError, AttributeError) as e:
            reply = {"ok": False, "error": str(e)}
        print(json.dumps(reply), flush=True)
    for s in servers:
        s.shutdown()
        s.server_close()
    if lock_fd is not None:
        os.close(lock_fd)


if __name__ == "__main__":
    main()
