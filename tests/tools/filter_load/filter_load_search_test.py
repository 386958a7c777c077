#!/usr/bin/python3
"""The loader's device search against a crowded network, in a private network namespace whose
loopback carries SSDP: two devices that describe themselves at once (one of them named with
terminal escapes, a C0 overlong '/' and a byte no UTF-8 holds), 64 description servers that send a
byte a second and 364 that accept and never say anything. The loader must end within a few
seconds, name every device that sent no description, refuse the choice between the two that did,
and print what they call themselves with nothing a terminal would act on.

Usage: filter_load_search_test.py --loader zhp-filter-load
"""

import os
import resource
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as h  # noqa: E402
from peerkit import check, require  # noqa: E402
import roomfilters as rf  # noqa: E402

ARGS = h.args
SLOW = 64
SILENT = 364
EVIL = b"\x1b[2J\x1b]0;pwned\x07\xc0\xafEvil\xff"
# The loader searches for 2 s and fetches for 3 s; the rest is starting and reading the WAVs.
BOUND = 10.0
# However the loader behaves, the test ends this long after starting it.
GIVE_UP = 30.0


def description(name, port):
    body = (b"<?xml version=\"1.0\"?><root><device><friendlyName>" + name + b"</friendlyName><X_port>" +
            str(port).encode() + b"</X_port></device></root>")
    return b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    s.setblocking(False)
    return s


class FakeNetwork:
    """Every fake device in one selector loop on the test's thread (which is in the namespace)."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.sockets = []
        self.good = {listener(): description(b"Lounge", 50051), listener(): description(EVIL, 50052)}
        self.slow = [listener() for _ in range(SLOW)]
        # Never accepted: the kernel completes the connection, nobody ever answers it.
        self.silent = [listener() for _ in range(SILENT)]
        self.sockets += list(self.good) + self.slow + self.silent
        for s in self.good:
            self.selector.register(s, selectors.EVENT_READ, ("good", self.good[s]))
        for s in self.slow:
            self.selector.register(s, selectors.EVENT_READ, ("slow", None))
        self.trickles = []  # [socket, what is left to send]
        self.ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ssdp.bind(("0.0.0.0", 1900))
        self.ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("127.0.0.1")))
        self.ssdp.setblocking(False)
        self.sockets.append(self.ssdp)
        self.selector.register(self.ssdp, selectors.EVENT_READ, ("ssdp", None))
        self.searchers = set()
        self.answers = []  # (address, datagram) still to send, a few at a time
        self.next_trickle = time.monotonic()

    def ports(self, group):
        return [s.getsockname()[1] for s in group]

    def location(self, s):
        return "http://127.0.0.1:%d/description.xml" % s.getsockname()[1]

    def step(self, seconds):
        for key, _ in self.selector.select(seconds):
            kind, payload = key.data
            if kind == "ssdp":
                try:
                    data, source = self.ssdp.recvfrom(4096)
                except BlockingIOError:
                    continue
                if data.startswith(b"M-SEARCH") and source not in self.searchers:
                    self.searchers.add(source)
                    for s in list(self.good) + self.slow + self.silent:
                        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\n"
                                  "USN: uuid:%d::upnp:rootdevice\r\nLOCATION: %s\r\n\r\n" % (
                                      s.getsockname()[1], self.location(s))).encode()
                        self.answers.append((source, answer))
            elif kind in ("good", "slow"):
                try:
                    connection, _ = key.fileobj.accept()
                except BlockingIOError:
                    continue
                self.sockets.append(connection)
                if kind == "good":
                    connection.settimeout(2)
                    connection.recv(4096)
                    connection.sendall(payload)
                    connection.close()
                else:
                    connection.setblocking(False)
                    self.trickles.append([connection, description(b"Slow", 50053)])
        # Answers in small bursts, so that none is dropped from the searcher's receive buffer.
        for source, answer in self.answers[:40]:
            self.ssdp.sendto(answer, source)
        del self.answers[:40]
        now = time.monotonic()
        if now >= self.next_trickle:
            self.next_trickle = now + 1.0
            for t in self.trickles:
                if t[1]:
                    try:
                        t[0].send(t[1][:1])
                        t[1] = t[1][1:]
                    except OSError:
                        t[1] = b""

    def close(self):
        self.selector.close()
        for s in self.sockets:
            s.close()


def prepare(args):
    h.skip_unless_namespaces_work()


class LoaderSearch(h.PeerTest):
    def test_a_crowded_network_is_searched_within_seconds_and_named_safely(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2048:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
        namespace = h.Namespace()
        folder = tempfile.TemporaryDirectory(prefix="zhp-search-")
        network = None
        try:
            # SSDP over the namespace's loopback: multicast on, the group's route through it.
            namespace.ip("link", "set", "lo", "multicast", "on")
            namespace.ip("route", "add", "224.0.0.0/4", "dev", "lo")
            namespace.enter()
            network = FakeNetwork()
            wav = os.path.join(folder.name, "flat.wav")
            rf.write_wav(wav, 48000, [[1.0] + [0.0] * 4095])
            out = open(os.path.join(folder.name, "out"), "w+b")
            err = open(os.path.join(folder.name, "err"), "w+b")
            started = time.monotonic()
            loader = subprocess.Popen([ARGS.loader, "--slot", "1", "--name", "Search", wav, wav], stdout=out,
                                      stderr=err)
            while loader.poll() is None and time.monotonic() - started < GIVE_UP:
                network.step(0.05)
            took = time.monotonic() - started
            if loader.poll() is None:
                loader.kill()
            loader.wait()
            out.seek(0)
            err.seek(0)
            said = out.read() + err.read()
            print("the loader ended after %.1f s with status %s:\n%s" % (
                took, loader.returncode, said.decode("utf-8", "backslashreplace")[:3000]), flush=True)
            require(took <= BOUND, "the loader ends within %.0f s (%.1f s)" % (BOUND, took))
            check(loader.returncode == 1 and b"several devices answered:" in said,
                  "the loader refuses to choose between the two devices that described themselves")
            try:
                said.decode("utf-8", "strict")
                check(True, "what the loader prints is well-formed UTF-8")
            except UnicodeDecodeError as e:
                check(False, "what the loader prints is well-formed UTF-8 (%s)" % e)
            check(all(b >= 0x20 or b == 0x0a for b in said), "what the loader prints holds no control character")
            check(b"(\\x1b[2J\\x1b]0;pwned\\x07\xef\xbf\xbd\xef\xbf\xbdEvil\xef\xbf\xbd)" in said,
                  "the escape-laden name is printed escaped, its ill-formed bytes replaced")
            check(b"(Lounge)" in said, "the plain name is printed as it is")
            for what, group in (("slow", network.slow), ("silent", network.silent)):
                missing = [p for p in network.ports(group) if b"127.0.0.1:%d" % p not in said]
                check(not missing, "every %s device is named as not answering (%d of %d missing)" % (
                    what, len(missing), len(group)))
            check(b"%d answered the search but sent no description" % (SLOW + SILENT) in said,
                  "the loader counts the %d that sent no description" % (SLOW + SILENT))
        finally:
            if network is not None:
                network.close()
            namespace.close()
            folder.cleanup()


if __name__ == "__main__":
    h.main(h.options("loader"), prepare)
