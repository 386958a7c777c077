#!/usr/bin/python3
"""The loader's device search against a crowded network, in a private network namespace whose
loopback carries SSDP: devices that describe themselves at once (one named with terminal escapes,
a C0 overlong '/' and a byte no UTF-8 holds, one with a right-to-left override, one with a name of
20,000 characters, one that sends its description with its length and keeps the connection open),
two that answer with more than a description holds (a port in their first 64 KiB), 256 whose
descriptions are 64 KiB of the element names the loader looks for, one that sends
a description without its length and keeps the connection open, 64 description servers that send a
byte a second and 364 that accept and never say anything. The loader must end within a few
seconds, refuse the choice between the devices that described themselves and print what they call
themselves with nothing a terminal would act on, and say how many servers sent nothing and how many
did not finish, each list cut short, in lines a terminal shows whole.

Also the loader's options: an unknown one is named as unknown wherever it stands.

Usage: filter_load_search_test.py --loader zhp-filter-load
"""

import os
import re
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
# Answers whose description is 64 KiB of the element names the loader looks for (a search back
# from every name once took 38 s of CPU over 256 of them).
NAMED = 256
EVIL = b"\x1b[2J\x1b]0;pwned\x07\xc0\xafEvil\xff"
BIDI = "photo\u202etxt.exe".encode()
LONG = b"L" * 20000
# The longest line the loader may print (the old list of silent servers was 6.3 kB).
LINE = 1024
# The loader searches for 2 s and fetches for 3 s; the rest is starting and reading the WAVs.
BOUND = 10.0
# However the loader behaves, the test ends this long after starting it.
GIVE_UP = 30.0


def description(name, port, length=True, padding=0):
    body = (b"<?xml version=\"1.0\"?><root><device><friendlyName>" + name + b"</friendlyName><X_port>" +
            str(port).encode() + b"</X_port></device>" + b" " * padding + b"</root>")
    head = b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n"
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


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
        # What each server sends at once, and whether it closes the connection after it.
        self.good = {listener(): (description(b"Lounge", 50051), True),
                     listener(): (description(EVIL, 50052), True),
                     listener(): (description(BIDI, 50054), True),
                     listener(): (description(LONG, 50055), True),
                     listener(): (description(b"Kept", 50056), False),
                     # Not ours: more than a description holds, whether its length says so or not.
                     listener(): (description(b"Huge", 50057, padding=70000), True),
                     listener(): (description(b"Huge", 50058, length=False, padding=70000), True),
                     }
        named = b"<a>" + b"friendlyName>" * ((64 * 1024 - 200) // 13)
        named = b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(named) + named
        for _ in range(NAMED):
            self.good[listener()] = (named, True)
        # Sent whole, but nothing tells the loader so.
        self.unended = listener()
        self.good[self.unended] = (description(b"Unended", 50059, length=False), False)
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
                    what, close = payload
                    connection.settimeout(2)
                    try:
                        connection.recv(4096)
                        connection.sendall(what)
                    except OSError:
                        pass  # the loader may close an answer that is too long
                    if close:
                        connection.close()
                else:
                    # The first byte at once, so that each has begun its answer.
                    connection.setblocking(False)
                    answer = description(b"Slow", 50053)
                    try:
                        connection.send(answer[:1])
                    except OSError:
                        pass
                    self.trickles.append([connection, answer[1:]])
        # Answers in small bursts, so that none is dropped from the searcher's receive buffer.
        for source, answer in self.answers[:80]:
            self.ssdp.sendto(answer, source)
        del self.answers[:80]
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
                  "the loader refuses to choose between the devices that described themselves")
            try:
                said.decode("utf-8", "strict")
                check(True, "what the loader prints is well-formed UTF-8")
            except UnicodeDecodeError as e:
                check(False, "what the loader prints is well-formed UTF-8 (%s)" % e)
            check(all(b >= 0x20 or b == 0x0a for b in said), "what the loader prints holds no control character")
            longest = max(len(line) for line in said.split(b"\n"))
            check(longest <= LINE, "no line the loader prints is longer than %d bytes (%d)" % (LINE, longest))
            shown = [
                ("the escape-laden name, escaped and its ill-formed bytes replaced",
                 b"(\\x1b[2J\\x1b]0;pwned\\x07\xef\xbf\xbd\xef\xbf\xbdEvil\xef\xbf\xbd)"),
                ("the plain name as it is", b"(Lounge)"),
                ("the right-to-left override escaped", b"(photo\\u202etxt.exe)"),
                ("the long name cut short, saying how long it was", b"(" + b"L" * 64 + b"... (20000 bytes))"),
                ("the description sent whole on a connection left open", b"(Kept)"),
            ]
            for what, text in shown:
                check(text in said, "among the devices: " + what)
            check(b"\xe2\x80\xae" not in said, "the right-to-left override itself is never printed")
            check(b"Huge" not in said, "an answer longer than a description holds is no device, its port or not")
            check(b"Unended" not in said, "a description whose end never came is no device")
            text = said.decode("utf-8", "replace")
            # Each list: how many, three of them, how many more.
            for what, count, group in (("answered the search but sent no description", SILENT, network.silent),
                                       ("began a description but did not finish it", SLOW + 1,
                                        network.slow + [network.unended])):
                found = re.search(r"(\d+) %s within 3 s: ([^;\n]*)" % what, text)
                if not check(found is not None, "the loader says how many %s" % what):
                    continue
                check(int(found.group(1)) == count, "%s: %d of them (%s)" % (what, count, found.group(1)))
                listed = re.fullmatch(r"((?:127\.0\.0\.1:\d+, ){2}127\.0\.0\.1:(\d+)) \.\.\. and (\d+) more",
                                      found.group(2))
                check(listed is not None and int(listed.group(3)) == count - 3,
                      "%s: three of them named, then how many more (%s)" % (what, found.group(2)[:200]))
                if listed is not None:
                    ports = set(network.ports(group))
                    named = [int(p) for p in re.findall(r":(\d+)", listed.group(1))]
                    check(all(p in ports for p in named), "%s: the ones named are among them (%s)" % (what, named))
        finally:
            if network is not None:
                network.close()
            namespace.close()
            folder.cleanup()


class LoaderOptions(h.PeerTest):
    def test_each_option_is_refused_for_what_is_wrong_with_it(self):
        cases = [
            (["--bogus"], "unknown option --bogus"),
            (["--bogus", "a.wav"], "unknown option --bogus"),
            (["--slot", "1", "--bogus"], "unknown option --bogus"),
            (["--slot", "1", "a.wav", "-x"], "unknown option -x"),
            (["--slot"], "missing value of --slot"),
            (["a.wav", "--name"], "missing value of --name"),
            (["--slot", "x", "a.wav"], "bad slot: x"),
            (["--slot", "0", "a.wav"], "slots are numbered from 1"),
            (["a.wav"], "--slot is required"),
        ]
        for argv, says in cases:
            result = subprocess.run([ARGS.loader] + argv, capture_output=True, text=True, timeout=30)
            first = result.stderr.split("\n")[0]
            check(result.returncode == 2 and says in first and "usage:" in result.stderr,
                  "%s: status 2 and '%s' (%s, %r)" % (" ".join(argv), says, result.returncode, first))


if __name__ == "__main__":
    h.main(h.options("loader"), prepare)
