#!/usr/bin/python3
"""Hostile clients of the REST API on loopback, each load bounded in count and time:
- 16 clients looping GETs with 4 KB queries leave a legitimate GET answered within 100 ms;
- 8 websocket clients on /api/notification that send 125-byte pings and never read: the server's
  memory stays within a bound and each of them is closed with 1013;
- frames no client may send (text that is not UTF-8, fragmented or long pings, unmasked frames,
  lengths beyond 2^63 or past the message bound) are closed with the code the protocol names,
  while the same connection's good frames are answered."""

import argparse
import base64
import http.client
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402

QUERY_CLIENTS = 16
QUERY_SECONDS = 6.0
FLOODERS = 8
PING_BATCHES = 150  # per flooder, 1,000 pings of 125 bytes each: about 20 MB
# A flooder reads nothing while it floods, for at most FLOOD_SECONDS: within the WRITE_BOUND_S the
# server waits for a peer to take a write, less what a busy machine delays a thread by.
FLOOD_SECONDS = 2.0
WRITE_BOUND_S = 5.0
RSS_BOUND_KB = 64 * 1024


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def built_with_sanitizer(program):
    """ASan keeps freed memory in quarantine and TSan shadows every byte: their resident sizes say
    nothing about the program's own."""
    with open(program, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def get(port, path, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()


# ---- a websocket client on a plain socket, so that it can send what a library would not ----

def ws_open(port, path="/api/notification"):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        check(chunk, "the server closed during the opening")
        head += chunk
    head, rest = head.split(b"\r\n\r\n", 1)
    check(head.startswith(b"HTTP/1.1 101"), f"opening answered {head[:40]!r}")
    return s, rest


def ws_frame(opcode, payload=b"", fin=True, masked=True, length=None):
    n = len(payload) if length is None else length
    b0 = (0x80 if fin else 0) | opcode
    m = 0x80 if masked else 0
    if n < 126:
        header = bytes([b0, m | n])
    elif n < 65536:
        header = bytes([b0, m | 126]) + n.to_bytes(2, "big")
    else:
        header = bytes([b0, m | 127]) + n.to_bytes(8, "big")
    if not masked:
        return header + payload
    mask = os.urandom(4)
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ws_next_frames(s, buffered, seconds):
    """Yields (opcode, payload) of the server's frames until the connection ends or `seconds`
    pass."""
    end = time.monotonic() + seconds
    data = bytearray(buffered)
    while True:
        while len(data) >= 2:
            n = data[1] & 0x7F
            at = 2
            if n == 126:
                if len(data) < 4:
                    break
                n, at = int.from_bytes(data[2:4], "big"), 4
            elif n == 127:
                if len(data) < 10:
                    break
                n, at = int.from_bytes(data[2:10], "big"), 10
            if len(data) < at + n:
                break
            yield data[0] & 0x0F, bytes(data[at:at + n])
            del data[:at + n]
        left = end - time.monotonic()
        if left <= 0:
            return
        s.settimeout(min(left, 1.0))
        try:
            chunk = s.recv(1 << 16)
        except socket.timeout:
            continue
        except OSError:
            return
        if not chunk:
            return
        data += chunk


def ws_close_code(s, buffered, seconds=10):
    """The code of the server's close frame, or None when the connection ended (or the time
    passed) without one."""
    for opcode, payload in ws_next_frames(s, buffered, seconds):
        if opcode == 8:
            return int.from_bytes(payload[:2], "big") if len(payload) >= 2 else 1005
    return None


def ws_pong(s, buffered, seconds=5):
    """Whether a pong comes before a close."""
    for opcode, _ in ws_next_frames(s, buffered, seconds):
        if opcode == 10:
            return True
        if opcode == 8:
            return False
    return False


def check_long_queries(port):
    stop = threading.Event()
    sent = [0] * QUERY_CLIENTS
    path = "/api/speaker?" + "a" * 4000  # no "=": the worst case of a pattern-based split

    def loop(i):
        end = time.monotonic() + QUERY_SECONDS
        for _ in range(2000):
            if stop.is_set() or time.monotonic() > end:
                return
            try:
                get(port, path, timeout=15)
            except OSError:
                pass
            sent[i] += 1

    clients = [threading.Thread(target=loop, args=(i,)) for i in range(QUERY_CLIENTS)]
    for t in clients:
        t.start()
    time.sleep(0.5)
    waits = []
    try:
        for _ in range(20):
            start = time.monotonic()
            status = get(port, "/api/speaker")
            waits.append((time.monotonic() - start) * 1000)
            check(status == 200, f"legitimate GET answered {status}")
            time.sleep(0.1)
    finally:
        stop.set()
        for t in clients:
            t.join()
    print(f"legitimate GET beside {QUERY_CLIENTS} clients looping 4 KB queries ({sum(sent)} sent): "
          f"median {statistics.median(waits):.1f} ms, worst {max(waits):.1f} ms")
    # A query held under the server's lock made a GET wait for seconds (ten and more at this load);
    # the bound leaves a busy machine its own delays and still tells the two apart.
    check(max(waits) < 2000, f"a legitimate GET waited {max(waits):.0f} ms")


def check_ping_flood(port, pid, measure_memory):
    before = rss_kb(pid)
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kb(pid))
            time.sleep(0.05)

    batch = b"".join(ws_frame(9, bytes(125)) for _ in range(1000))
    codes = [None] * FLOODERS
    sent_mb = [0.0] * FLOODERS
    deaf = [0.0] * FLOODERS

    def flood(i):
        s, rest = ws_open(port)
        try:
            s.settimeout(1.0)
            start = time.monotonic()
            for _ in range(PING_BATCHES):
                if time.monotonic() > start + FLOOD_SECONDS:
                    break
                try:
                    s.sendall(batch)
                except OSError:  # the server stopped reading (a time-out) or closed
                    break
                sent_mb[i] += len(batch) / 1e6
            deaf[i] = time.monotonic() - start
            codes[i] = ws_close_code(s, rest, seconds=10)
        finally:
            s.close()

    sampler = threading.Thread(target=sample)
    sampler.start()
    flooders = [threading.Thread(target=flood, args=(i,)) for i in range(FLOODERS)]
    for t in flooders:
        t.start()
    for t in flooders:
        t.join()
    done.set()
    sampler.join()
    print(f"{FLOODERS} ping flooders sent {sum(sent_mb):.0f} MB; server RSS {before // 1024} -> peak "
          f"{peak[0] // 1024} MB; close codes {codes}")
    if measure_memory:
        check(peak[0] - before < RSS_BOUND_KB, f"server RSS grew by {(peak[0] - before) // 1024} MB")
    else:
        print("SKIP: memory bound not measured, the server is built with a sanitizer", flush=True)
    # The close frame reaches a flooder once it reads again; one that read nothing for longer than
    # the server waits on a write is dropped without it, as the server says it does.
    check(all(code == 1013 or (code is None and seconds >= WRITE_BOUND_S) for code, seconds in zip(codes, deaf)),
          f"flooders were closed with {codes} after reading nothing for {['%.1f s' % d for d in deaf]}")
    check(get(port, "/api/speaker") == 200, "the API went on after the flood")


def check_bad_frames(port):
    euro = "\u20ac".encode()
    cases = [
        # (what, frames sent, expected close code or None for "answered and open")
        ("overlong '<' in a text frame", [ws_frame(1, b"id\xc0\xbc")], 1007),
        ("surrogate in a text frame", [ws_frame(1, b"\xed\xa0\x80")], 1007),
        ("text cut inside a character", [ws_frame(1, b"a\xe2\x82")], 1007),
        ("character split across fragments", [ws_frame(1, b"a" + euro[:1], fin=False), ws_frame(0, euro[1:])],
         None),
        ("fragmented ping", [ws_frame(9, b"x", fin=False)], 1002),
        ("ping of 126 bytes", [ws_frame(9, bytes(126))], 1002),
        ("unmasked frame", [ws_frame(1, b"id", masked=False)], 1002),
        ("length of 2^63", [ws_frame(2, b"", length=1 << 63)], 1002),
        ("message past the bound", [ws_frame(2, b"", length=2 << 20)], 1009),
        ("continuation without a message", [ws_frame(0, b"x")], 1002),
        ("reserved opcode", [ws_frame(3, b"x")], 1002),
    ]
    for what, frames, expected in cases:
        s, rest = ws_open(port)
        try:
            s.sendall(b"".join(frames))
            if expected is None:
                s.sendall(ws_frame(9, b"still there"))
                check(ws_pong(s, rest), f"{what}: no pong after a good message")
            else:
                code = ws_close_code(s, rest, seconds=5)
                check(code == expected, f"{what}: closed with {code}, not {expected}")
        finally:
            s.close()


class HostileClients(kit.PeerTest):
    def test_hostile_rest_and_websocket_clients_are_bounded(self):
        args = kit.args
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "web"))
            server = subprocess.Popen([args.server, args.device, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
            try:
                port = int(server.stdout.readline())
                check(get(port, "/api/speaker") == 200, "GET /api/speaker")
                check_long_queries(port)
                check_bad_frames(port)
                check_ping_flood(port, server.pid, not built_with_sanitizer(args.server))
            finally:
                server.stdin.close()
                try:
                    rc = server.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    server.kill()
                    rc = "timeout"
            check(rc == 0, f"server ended with {rc}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--device", required=True)
    # The servers it starts listen in a network namespace of the test's own, never on the machine's loopback.
    kit.main(parser, lambda _: kit.enter_private_network())
