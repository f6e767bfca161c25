#!/usr/bin/env python3
"""HTTPS server of the local deployment.

Serves the files of a folder (the demo site: configuration texts, startup notice, hyperlink
list, shared-note page) and, under /test/, the endpoints that the web tests talk to. It
binds 127.0.0.1 only.

  https_server.py --root demo/site --cert PKI/server.crt --key PKI/server.key --port 8443
  https_server.py --root DIR --plain --port 0

With --port 0 the system picks a free port. The port in use is printed as "PORT <n>" on a
line of its own once the server accepts connections (and written to --port-file if given).
"""

import argparse
import gzip
import json
import mimetypes
import os
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from service_run import announce_and_serve  # beside this script

TEXT = "text/plain; charset=utf-8"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LanzhouDemo/1.0"
    sys_version = ""
    timeout = 30  # an idle connection is dropped after this many seconds
    disable_nagle_algorithm = True  # headers and body go out as separate writes

    def setup(self):
        # The TLS handshake runs on the connection's own thread, so a peer that stalls or
        # refuses it holds up no one else.
        if self.server.tls is not None:
            self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    # Every method goes through one dispatcher.
    def handle_any(self):
        body = self.read_body()
        path = urllib.parse.urlsplit(self.path).path
        for prefix, route in ROUTES:
            if path == prefix or path.startswith(prefix + "/"):
                return route(self, path[len(prefix) + 1:], body)
        return self.serve_file(path)

    do_GET = do_POST = do_PUT = do_DELETE = do_OPTIONS = handle_any
    do_PATCH = do_TRACE = do_CONNECT = do_HEAD = handle_any

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body=b"", headers=(), content_type=TEXT, length=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)) if length is None else length)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve_file(self, path):
        root = self.server.root
        relative = os.path.normpath(urllib.parse.unquote(path)).lstrip("/")
        full = os.path.realpath(os.path.join(root, relative))
        if os.path.isdir(full):
            full = os.path.join(full, "index.html")
        if not (full == root or full.startswith(root + os.sep)) or not os.path.isfile(full):
            return self.send(404, "未找到\n".encode())
        with open(full, "rb") as f:
            data = f.read()
        kind = mimetypes.guess_type(full)[0] or "text/html"
        return self.send(200, data, content_type=kind + "; charset=utf-8")


# --- test endpoints ------------------------------------------------------------------


def echo(h, rest, body):
    """The request as JSON: method, path, headers (lower-case names) and body."""
    headers = {}
    for name, value in h.headers.items():
        # http.server reads header bytes as Latin-1; the clients send UTF-8.
        value = value.encode("latin-1", "replace").decode("utf-8", "replace")
        key = name.lower()
        headers[key] = headers[key] + ", " + value if key in headers else value
    reply = {
        "method": h.command,
        "path": h.path,
        "headers": headers,
        "body": body.decode("utf-8", "replace"),
        "body_length": str(len(body)),
    }
    h.send(200, json.dumps(reply, ensure_ascii=False).encode(), content_type="application/json")


def redirect(h, rest, body):
    """/test/redirect/N: N hops, each setting a cookie, then a page that sets one more and
    reports the Cookie header it received."""
    hops = int(rest or "0")
    if hops > 0:
        h.send(302, b"", headers=[("Location", "/test/redirect/%d" % (hops - 1)),
                                  ("Set-Cookie", "hop%d=%d; Path=/" % (hops, hops))])
    else:
        cookie = h.headers.get("Cookie", "")
        h.send(200, ("end cookie=" + cookie).encode(), headers=[("Set-Cookie", "final=1")])


def loop(h, rest, body):
    h.send(302, b"", headers=[("Location", "/test/loop")])


def to_scheme(h, rest, body):
    """/test/to/<scheme>: a redirect to an address of another scheme."""
    targets = {"file": "file:///etc/passwd", "ftp": "ftp://127.0.0.1/x", "gopher": "gopher://127.0.0.1/"}
    h.send(302, b"moved", headers=[("Location", targets.get(rest, "file:///etc/passwd"))])


def fields(h, rest, body):
    h.send(200, b"hello",
           headers=[("Content-MD5", "XUFAKrxLKna5cZ2REBfFkg=="), ("Content-Encoding", "identity")],
           content_type="text/plain; charset=utf-8", length="  5  ")


def lowercase(h, rest, body):
    """A content type whose header name is written in lower case."""
    h.send(200, b"ok", headers=[("content-type", "text/html")], content_type=None)


def compressed(h, rest, body):
    text = ("压缩的正文。" * 200).encode()
    if "gzip" in h.headers.get("Accept-Encoding", ""):
        h.send(200, gzip.compress(text), headers=[("Content-Encoding", "gzip")])
    else:
        h.send(200, text)


def sized(h, rest, body):
    h.send(200, b"x" * int(rest or "0"), content_type="application/octet-stream")


def hang(h, rest, body):
    time.sleep(120)


def fat_redirect(h, rest, body):
    """/test/fat-redirect/N: N hops, each with about 40 KB of header lines, then "end"."""
    hops = int(rest or "0")
    if hops > 0:
        filler = [("X-Filler-%d" % i, "f" * 1000) for i in range(40)]
        h.send(302, b"", headers=[("Location", "/test/fat-redirect/%d" % (hops - 1))] + filler)
    else:
        h.send(200, b"end")


def goto(h, rest, body):
    """/test/goto?to=<address>: a redirect to any address, another server's included."""
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(h.path).query)
    h.send(302, b"moved", headers=[("Location", query.get("to", ["/"])[0])])


def stream(h, rest, body):
    """/test/stream/N: N bytes in chunks, with no length announced beforehand."""
    left = int(rest or "0")
    h.send_response(200)
    h.send_header("Content-Type", "application/octet-stream")
    h.send_header("Transfer-Encoding", "chunked")
    h.end_headers()
    chunk = b"y" * 65536
    try:
        while left > 0:
            part = chunk[:left]
            h.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            left -= len(part)
        h.wfile.write(b"0\r\n\r\n")
    except OSError:
        h.close_connection = True  # the client gave up, as it may


def gzip_bomb(h, rest, body):
    """/test/gzip-bomb/N: N zero bytes, sent gzip-compressed (a few KiB on the wire)."""
    h.send(200, gzip.compress(b"\0" * int(rest or "0")), headers=[("Content-Encoding", "gzip")],
           content_type="application/octet-stream")


def share_echo(h, rest, body):
    """A shared-note page whose note is the User-Agent line the request carried."""
    note = "<p>" + h.headers.get("User-Agent", "") + "</p>"
    state = json.dumps({"shareInfo": {"note_list": [{"html_content": note}]}})
    page = ("<html><head><script>window.syncData = " + state.replace("<", "\\u003C") +
            ";\r\n</script><script></script></head></html>")
    h.send(200, page.encode(), content_type="text/html; charset=utf-8")


def zero(h, rest, body):
    h.send(200, b"ab\0cd")


def status(h, rest, body):
    h.send(int(rest or "200"), ("status " + rest).encode())


ROUTES = [
    ("/test/echo", echo),
    ("/test/redirect", redirect),
    ("/test/loop", loop),
    ("/test/to", to_scheme),
    ("/test/fields", fields),
    ("/test/lowercase", lowercase),
    ("/test/gzip", compressed),
    ("/test/bytes", sized),
    ("/test/hang", hang),
    ("/test/goto", goto),
    ("/test/fat-redirect", fat_redirect),
    ("/test/stream", stream),
    ("/test/gzip-bomb", gzip_bomb),
    ("/test/share-echo", share_echo),
    ("/test/zero", zero),
    ("/test/status", status),
]


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="folder served")
    parser.add_argument("--cert", help="server certificate (PEM)")
    parser.add_argument("--key", help="server key (PEM)")
    parser.add_argument("--plain", action="store_true", help="plain HTTP, no TLS")
    parser.add_argument("--port", type=int, default=8443, help="0 picks a free port")
    parser.add_argument("--port-file", help="file that receives the port in use")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.root = os.path.realpath(args.root)
    server.verbose = args.verbose
    server.tls = None
    if not args.plain:
        if not (args.cert and args.key):
            parser.error("--cert and --key are needed unless --plain is given")
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.minimum_version = ssl.TLSVersion.TLSv1_2
        server.tls.load_cert_chain(args.cert, args.key)

    announce_and_serve(server, args.port_file)


if __name__ == "__main__":
    sys.exit(main())
