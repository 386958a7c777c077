#!/usr/bin/env python3
"""A local HTTPS server that plays the blob store's signed URLs for the transfer tests.

usage: https_blob_server.py FOLDER CERT KEY

Listens on 127.0.0.1 on a free port, prints the port on one line, and serves until its standard
input closes. The query of every URL (the signature) is ignored.

  GET /blob/NAME        the file FOLDER/NAME
  GET /status/CODE      an empty answer with that status
  GET /stall/N          a Content-Length of N, 16 bytes, then silence (at most 60 s)
  GET /trickle/N        N bytes, 1 KiB every 20 ms
  GET /cut/N-M          a Content-Length of N, then M bytes, then the connection closes
  PUT /upload/NAME      stores the body as FOLDER/NAME.part, renamed to FOLDER/NAME when whole; 201
"""
import os
import shutil
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

FOLDER = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def route(self):
        parts = urlsplit(self.path).path.split("/", 2)
        if len(parts) != 3 or not parts[2] or "/" in parts[2] or parts[2].startswith("."):
            return None, None
        return parts[1], parts[2]

    def empty(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        kind, arg = self.route()
        try:
            if kind == "blob":
                path = os.path.join(FOLDER, arg)
                if not os.path.isfile(path):
                    return self.empty(404)
                self.send_response(200)
                self.send_header("Content-Length", str(os.path.getsize(path)))
                self.end_headers()
                with open(path, "rb") as f:
                    shutil.copyfileobj(f, self.wfile, 1 << 20)
            elif kind == "status":
                self.empty(int(arg))
            elif kind == "stall":
                self.send_response(200)
                self.send_header("Content-Length", arg)
                self.end_headers()
                self.wfile.write(b"s" * 16)
                self.wfile.flush()
                self.close_connection = True
                # Silence until the client gives up (its next read then fails) or 60 s pass.
                self.connection.settimeout(60)
                try:
                    self.connection.recv(1)
                except OSError:
                    pass
            elif kind == "cut":
                declared, sent = (int(x) for x in arg.split("-", 1))
                self.send_response(200)
                self.send_header("Content-Length", str(declared))
                self.end_headers()
                self.wfile.write(b"c" * sent)
                self.wfile.flush()
                self.close_connection = True
                # A clean TLS close, so the client sees the body end rather than a broken stream.
                self.connection.settimeout(5)
                try:
                    self.connection.unwrap()
                except (OSError, ValueError):
                    pass
            elif kind == "trickle":
                n = int(arg)
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                while n > 0:
                    piece = min(n, 1024)
                    self.wfile.write(b"t" * piece)
                    self.wfile.flush()
                    n -= piece
                    time.sleep(0.02)
            else:
                self.empty(404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def do_PUT(self):
        kind, arg = self.route()
        if kind != "upload":
            return self.empty(404)
        length = int(self.headers.get("Content-Length", "0"))
        part = os.path.join(FOLDER, arg + ".part")
        with open(part, "wb") as f:
            left = length
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    self.close_connection = True
                    return
                f.write(chunk)
                left -= len(chunk)
        os.replace(part, os.path.join(FOLDER, arg))
        self.empty(201)


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context

    # The handshake runs on the connection's own thread, so a client that never completes it holds
    # up nobody else.
    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            connection = self.context.wrap_socket(request, server_side=True)
            connection.settimeout(None)
        except (OSError, ssl.SSLError):
            return
        self.RequestHandlerClass(connection, client_address, self)


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server = TlsServer(context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
