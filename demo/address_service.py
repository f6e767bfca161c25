#!/usr/bin/env python3
"""Public address service of the local deployment.

Answers each TCP connection with the caller's address, once the caller's request (up to an
empty line) has arrived, and closes it. It binds 127.0.0.1 only; the port is 6666 unless
--port says otherwise (0 picks a free one; the port in use is printed as "PORT <n>").

Modes for tests (--mode):
  address  the caller's address (default)
  echo     the request bytes as received
  full     exactly 512 bytes, no zero byte
  long     600 bytes
  zero     the address, a zero byte, then more text
  close    read the request, then close without sending anything
  silent   never answer; keep the connection open until the caller goes
"""

import argparse
import socketserver
import sys

from service_run import announce_and_serve  # beside this script


def read_request(sock):
    sock.settimeout(5)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < 4096:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        mode = self.server.mode
        sock = self.request
        if mode == "close":
            # The request is read first, so the caller sees an orderly close, not a reset.
            read_request(sock)
            return
        if mode == "silent":
            sock.settimeout(120)
            try:
                while sock.recv(4096):
                    pass
            except OSError:
                pass
            return
        request = read_request(sock)
        address = self.client_address[0].encode()
        replies = {
            "address": address,
            "echo": request,
            "full": (b"0123456789abcdef" * 32)[:512],
            "long": (b"0123456789" * 60),
            "zero": address + b"\0after-zero",
        }
        try:
            sock.sendall(replies[mode])
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=6666)
    parser.add_argument("--port-file", help="file that receives the port in use")
    parser.add_argument("--mode", default="address",
                        choices=["address", "echo", "full", "long", "zero", "close", "silent"])
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.mode = args.mode
    announce_and_serve(server, args.port_file)


if __name__ == "__main__":
    sys.exit(main())
