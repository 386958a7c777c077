#!/usr/bin/python3
"""Plays the maker's download server for the calibration tool's installer tests.

Makes a key pair, then one folder per case under FOLDER with the archive "zolvaharth-latest.zip",
its Ed25519ph signature "zolvaharth-latest.zip.sig" and an installer stub inside the archive, and
serves FOLDER on 127.0.0.1. Prints "port N" and "key HEX" on standard output, one line each.

Paths served besides the files:
  /silent/...    accepts the request and never answers
  /slow/...      answers 200 with a length of 32 MiB and trickles the body
  /redirect/...  answers 302 to the same case on plain http
  /nolength/...  serves /good/... without a Content-Length
  /drip/...      answers 200 with a length of 1 MiB and sends 2 bytes a second (for at most 120 s)
  /huge/...      sends 100 MiB without a Content-Length as fast as the client takes it
Every request line is appended to FOLDER/requests.log.
"""

import http.server
import io
import os
import struct
import sys
import threading
import time
import zipfile

import nacl.signing
from nacl import bindings

ARCHIVE = "zolvaharth-latest.zip"

# The stub installer records where it ran and its arguments, waits (at most 60 s) for the file
# $ZHP_TEST_INSTALL_RELEASE when that is set, then does what its case asks.
STUB = """#!/bin/sh
{ pwd; for a in "$@"; do echo "$a"; done; } > "$ZHP_TEST_INSTALL_RECORD"
if [ -n "$ZHP_TEST_INSTALL_RELEASE" ]; then
  i=0
  while [ ! -e "$ZHP_TEST_INSTALL_RELEASE" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
fi
%s
"""
# The installed tool appends its arguments, one a line, to $ZHP_TEST_TOOL_RECORD when that is set.
INSTALL = """d="${XDG_DATA_HOME:-$HOME/.local/share}/zolva/harth"
mkdir -p "$d" && cat > "$d/ZolvaHarth" <<'TOOL' && chmod 755 "$d/ZolvaHarth"
#!/bin/sh
if [ -n "$ZHP_TEST_TOOL_RECORD" ]; then printf '%s\\n' "$@" >> "$ZHP_TEST_TOOL_RECORD"; fi
TOOL
exit 0"""

def make_zip(entries):
    """entries: (name, data, unix mode); names ending in "/" are folders. data None makes a file
    of "mode" zero bytes, written in pieces."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            if data is None:
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o100644 << 16
                with z.open(info, "w", force_zip64=False) as f:
                    chunk = bytes(1 << 20)
                    for _ in range(mode >> 20):
                        f.write(chunk)
                continue
            info.external_attr = (mode & 0xFFFF) << 16
            if name.endswith("/"):
                info.external_attr |= 0x10
            z.writestr(info, data)
    return buf.getvalue()


def understate(archive, name, size):
    """The archive with the entry's uncompressed size set to size in its local and central headers."""
    data = bytearray(archive)
    encoded = name.encode()
    for signature, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        at = data.find(signature)
        while at >= 0:
            name_at = at + (30 if signature == b"PK\x03\x04" else 46)
            if data[name_at:name_at + len(encoded)] == encoded:
                data[at + offset:at + offset + 4] = struct.pack("<I", size)
            at = data.find(signature, at + 4)
    return bytes(data)


def installer_zip(body, extra=()):
    return make_zip([("Setup.app/", b"", 0o40755),
                     ("Setup.app/Contents/", b"", 0o40755),
                     ("Setup.app/Contents/MacOS/", b"", 0o40755),
                     ("Setup.app/Contents/MacOS/Setup", (STUB % body).encode(), 0o100644)] + list(extra))


def sign(key, data):
    state = bindings.crypto_sign_ed25519ph_state()
    bindings.crypto_sign_ed25519ph_update(state, data)
    return bindings.crypto_sign_ed25519ph_final_create(state, key._signing_key)


def write_case(folder, name, archive, signature):
    os.makedirs(os.path.join(folder, name), exist_ok=True)
    if archive is not None:
        with open(os.path.join(folder, name, ARCHIVE), "wb") as f:
            f.write(archive)
    if signature is not None:
        with open(os.path.join(folder, name, ARCHIVE + ".sig"), "wb") as f:
            f.write(signature)


def make_cases(folder, key, other_key):
    good = installer_zip(INSTALL)
    write_case(folder, "good", good, sign(key, good))
    tampered = bytearray(good)
    tampered[len(tampered) // 2] ^= 0x01
    write_case(folder, "tampered", bytes(tampered), sign(key, good))
    write_case(folder, "badsig", good, sign(other_key, good))
    write_case(folder, "shortsig", good, sign(key, good)[:63])
    write_case(folder, "nosig", good, None)
    write_case(folder, "noarchive", None, sign(key, good))
    notzip = os.urandom(4096)
    write_case(folder, "notzip", notzip, sign(key, notzip))
    dotdot = installer_zip(INSTALL, [("Setup.app/../../../escaped", b"x", 0o100644)])
    write_case(folder, "dotdot", dotdot, sign(key, dotdot))
    absolute = installer_zip(INSTALL, [("/tmp/zhp-absolute-entry", b"x", 0o100644)])
    write_case(folder, "absolute", absolute, sign(key, absolute))
    link = installer_zip(INSTALL, [("Setup.app/link", b"/etc", 0o120777)])
    write_case(folder, "symlink", link, sign(key, link))
    nobundle = make_zip([("readme.txt", b"no installer", 0o100644)])
    write_case(folder, "nobundle", nobundle, sign(key, nobundle))
    big = installer_zip(INSTALL, [("Setup.app/padding", os.urandom(3 << 20), 0o100644)])
    write_case(folder, "oversize", big, sign(key, big))
    # Signed archives that inflate far beyond their size: 300 MiB of zeros declared honestly, and
    # 16 MiB declared as 1 KiB in both of the entry's headers.
    bomb = installer_zip(INSTALL, [("Setup.app/zeros", None, 300 << 20)])
    write_case(folder, "bomb", bomb, sign(key, bomb))
    liar = understate(installer_zip(INSTALL, [("Setup.app/zeros", None, 16 << 20)]), "Setup.app/zeros", 1024)
    write_case(folder, "liar", liar, sign(key, liar))
    for name, body in (("exit3", "exit 3"), ("killed", "kill -9 $$"), ("hang", "exec sleep 600"),
                       ("notool", "exit 0")):
        archive = installer_zip(body)
        write_case(folder, name, archive, sign(key, archive))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        folder = self.server.folder
        with self.server.log_lock, open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        parts = self.path.strip("/").split("/")
        case, rest = parts[0], "/".join(parts[1:])
        if case == "silent":
            while not self.server.stopping:
                time.sleep(0.1)
            return
        if case == "slow" and not rest.endswith(".sig"):
            self.send_response(200)
            self.send_header("Content-Length", str(32 << 20))
            self.end_headers()
            try:
                while not self.server.stopping:
                    self.wfile.write(b"\0" * 1024)
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
            return
        if case == "drip" and not rest.endswith(".sig"):
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            end = time.monotonic() + 120
            try:
                while not self.server.stopping and time.monotonic() < end:
                    self.wfile.write(b"PK")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            return
        if case == "huge" and not rest.endswith(".sig"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.close_connection = True
            self.end_headers()
            chunk = bytes(1 << 16)
            try:
                for _ in range(1600):
                    if self.server.stopping:
                        break
                    self.wfile.write(chunk)
            except OSError:
                pass
            return
        if case == "redirect":
            port = self.server.server_address[1]
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/good/%s" % (port, rest))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = "good" if case in ("nolength", "slow", "drip", "huge") else case
        path = os.path.join(folder, name, rest)
        if ".." in parts or not os.path.isfile(path):
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        if case == "nolength":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def main():
    folder = sys.argv[1]
    key = nacl.signing.SigningKey.generate()
    make_cases(folder, key, nacl.signing.SigningKey.generate())
    server = Server(("127.0.0.1", 0), Handler)
    server.folder = folder
    server.stopping = False
    server.log_lock = threading.Lock()
    print("port %d" % server.server_address[1])
    print("key %s" % key.verify_key.encode().hex())
    sys.stdout.flush()
    # Ends with the test: its standard input closes when the test process goes away.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.stopping = True
    server.shutdown()


if __name__ == "__main__":
    main()
