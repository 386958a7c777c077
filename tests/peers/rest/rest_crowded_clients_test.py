#!/usr/bin/python3
"""Crowds of connections against the REST API, with the server at its own descriptor limit or far
from it: one table of peer kind x count x limit. Each row holds its crowd open and judges that
- every whole request of the crowd is answered or still waits (none is closed unanswered);
- a newcomer from the crowd's own address and one from another address are answered meanwhile;
- the server's CPU stays low while the crowd holds it (a share of the wall time in this run);
- once the crowd has left, the server answers again within seconds.
The crowd's kinds: keep-alive connections that made one GET and then idle, or then sent part of a
second head, also after a length written with twenty zeros; PUT heads whose body never comes;
unfinished heads past the HTTP layer's buffer; silent websockets.
Then crowds of whole requests from one address past its bound of connections: a burst of GETs at
once, and clients that poll over keep-alive; every request sent is answered (200, or 503 when every
connection carries a request), none closed unanswered.
Last, slow crowds of ten addresses that come back as soon as they are closed, beside a newcomer of
another address."""

import argparse
import base64
import errno
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402

USER = "127.0.0.1"  # every local program's address, the crowd's too in most rows
OTHER = "127.0.0.200"
# The share of the wall time the server may spend on the CPU while the crowd holds it: a busy loop
# takes nearly all of a core; serving nobody new takes next to nothing, also on a busy machine.
CPU_SHARE = 0.3
CPU_WINDOW_S = 3.0
CROWD_SECONDS = 30.0  # for the crowd's requests to be answered, at most
# Connections opened at once: one peer opens more than 128 at once only as the head cap's own test
# does, and the crowd here is served rather than cut down as a flood of heads.
BATCH = 64
BACK_WITHIN_S = 10.0

# (kind, connections, source addresses, descriptor limit or None for the one the test gives)
ROWS = [
    ("keep-alive GET", 300, 1, None),
    ("unsent PUT body", 300, 1, None),
    ("keep-alive GET", 2048, 8, 1024),
    ("keep-alive GET", 512, 2, 1024),
    ("GET, then part of the next", 400, 2, 1024),
    ("zero-padded length, then part of the next", 512, 2, 1024),
    ("keep-alive GET", 256, 4, 64),
    ("unsent PUT body", 64, 2, 64),
    ("head past its buffer", 48, 2, 64),
    ("silent websocket", 48, 1, 64),
]


def source(index):
    return USER if index == 0 else f"127.0.0.{index + 1}"


def opening(kind):
    if kind == "keep-alive GET":
        return b"GET /api/speaker HTTP/1.1\r\nHost: device\r\n\r\n"
    if kind == "GET, then part of the next":
        return b"GET /api/speaker HTTP/1.1\r\nHost: device\r\n\r\nGET /api/spe"
    if kind == "zero-padded length, then part of the next":
        return b"GET /api/speaker HTTP/1.1\r\nHost: device\r\nContent-Length: " + b"0" * 20 + b"\r\n\r\nGET /api/spe"
    if kind == "unsent PUT body":
        return b"PUT /api/speaker HTTP/1.1\r\nHost: device\r\nContent-Length: 1000\r\n\r\n"
    if kind == "head past its buffer":
        return b"GET /api/speaker HTTP/1.1\r\nHost: device\r\n" + b"X-Filler: " + b"a" * (70 * 1024) + b"\r\n"
    key = base64.b64encode(os.urandom(16))
    return (b"GET /api/notification HTTP/1.1\r\nHost: device\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")


class Peer:
    def __init__(self, kind, address, port):
        self.out = opening(kind)
        self.answer = b""
        self.closed = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.sock.bind((address, 0))
        rc = self.sock.connect_ex(("127.0.0.1", port))
        if rc not in (0, errno.EINPROGRESS):
            raise OSError(rc, os.strerror(rc))

    def answered(self):
        return self.answer.startswith(b"HTTP/1.1 ") and b"\r\n" in self.answer

    def on_event(self, events):
        if events & selectors.EVENT_WRITE and self.out:
            try:
                self.out = self.out[self.sock.send(self.out):]
            except BlockingIOError:
                pass
            except OSError:
                self.closed = True
        if events & selectors.EVENT_READ:
            try:
                data = self.sock.recv(65536)
                if data:
                    self.answer += data[:256] if len(self.answer) < 256 else b""
                else:
                    self.closed = True
            except BlockingIOError:
                pass
            except OSError:
                self.closed = True


def drive(peers, seconds, done):
    """Sends each peer's opening and reads what comes, until done() or `seconds` pass."""
    selector = selectors.DefaultSelector()
    for p in peers:
        selector.register(p.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, p)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end and not done():
            for key, events in selector.select(timeout=0.2):
                p = key.data
                p.on_event(events)
                if p.closed:
                    selector.unregister(p.sock)
                elif not p.out and key.events & selectors.EVENT_WRITE:
                    selector.modify(p.sock, selectors.EVENT_READ, p)
    finally:
        selector.close()


def cpu_of_threads(pid):
    """{thread id: (name, CPU seconds)} of the process."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        threads[tid] = (stat[stat.index("(") + 1:stat.rindex(")")],
                        (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"))
    return threads


def cpu_share(pid, seconds):
    """The process's CPU seconds per wall second over `seconds`, and its busiest thread's name."""
    start, before = time.monotonic(), cpu_of_threads(pid)
    time.sleep(seconds)
    after = cpu_of_threads(pid)
    wall = time.monotonic() - start
    used = {tid: cpu - before.get(tid, (name, 0.0))[1] for tid, (name, cpu) in after.items()}
    busiest = max(used, key=used.get, default=None)
    return sum(used.values()) / wall, (after[busiest][0] if busiest else "")


def get_from(address, port, timeout=20.0):
    """The status line of a GET from `address`, or what went wrong."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(address, 0)) as s:
            s.sendall(b"GET /api/speaker HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n")
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    return "closed unanswered" if not answer else answer.decode(errors="replace")
                answer += chunk
            return answer.split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError as e:
        return f"{type(e).__name__}: {e}"


def back_in_service(port):
    """Seconds until a GET from a fresh address is answered 200, or None within BACK_WITHIN_S."""
    start = time.monotonic()
    while time.monotonic() - start < BACK_WITHIN_S:
        if get_from("127.0.0.250", port, timeout=5).endswith("200 OK"):
            return time.monotonic() - start
        time.sleep(0.2)
    return None


def still_open(sock):
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def trickle(peers, stop):
    """Sends a byte on each of the peers' connections every second until `stop`."""
    while not stop.wait(1.0):
        for p in list(peers):
            try:
                p.sock.send(b"e")
            except OSError:
                pass


def run_row(kind, count, addresses, limit, folder):
    what = f"{kind} x {count} from {addresses} address(es) at {limit or 'the usual'} descriptors"
    command = [kit.args.server, kit.args.device, folder]
    if limit:
        command = ["prlimit", f"--nofile={limit}:{limit}"] + command
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    peers = []
    trickling = threading.Event()
    try:
        port = int(server.stdout.readline())
        check(get_from(OTHER, port).endswith("200 OK"), f"{what}: answered before the crowd")
        whole = kind in ("keep-alive GET", "GET, then part of the next", "zero-padded length, then part of the next",
                         "silent websocket")
        # The second head after a zero-padded length keeps coming, a byte a second, and never ends.
        if kind == "zero-padded length, then part of the next":
            threading.Thread(target=trickle, args=(peers, trickling), daemon=True).start()
        end = time.monotonic() + (CROWD_SECONDS if whole else 3.0)
        for first in range(0, count, BATCH):
            batch = [Peer(kind, source(i % addresses), port) for i in range(first, min(count, first + BATCH))]
            peers += batch
            drive(batch, max(0.5, end - time.monotonic()), lambda: whole and all(p.answered() or p.closed for p in batch))
        answered = sum(p.answered() for p in peers)
        unavailable = sum(p.answer.startswith(b"HTTP/1.1 503") for p in peers)
        share, busiest = cpu_share(server.pid, CPU_WINDOW_S)
        same, other = get_from(USER, port), get_from(OTHER, port)
        unanswered_closed = sum(1 for p in peers if not p.answered() and (p.closed or not still_open(p.sock)))
        print(f"{what}: {answered} answered ({unavailable} of them 503), {unanswered_closed} closed unanswered; newcomers: same address "
              f"{same!r}, another {other!r}; server CPU {share:.2f} s per s, most in thread {busiest!r}", flush=True)
        check(same.endswith("200 OK"), f"{what}: a newcomer from the crowd's address is answered ({same})")
        check(other.endswith("200 OK"), f"{what}: a newcomer from another address is answered ({other})")
        check(share < CPU_SHARE,
              f"{what}: the server spends {share:.2f} s of CPU per s while the crowd holds it (most in {busiest!r})")
        if whole:
            check(unanswered_closed == 0, f"{what}: {unanswered_closed} whole requests closed unanswered")
        if kind == "head past its buffer":
            check(all(not still_open(p.sock) for p in peers), f"{what}: every head past its bound is closed")
        trickling.set()
        for p in peers:
            p.sock.close()
        peers = []
        back = back_in_service(port)
        check(back is not None, f"{what}: answering again within {BACK_WITHIN_S:.0f} s after the crowd left"
              + (f" ({back:.1f} s)" if back is not None else ""))
    finally:
        trickling.set()
        for p in peers:
            p.sock.close()
        stop_server(server, what)


def start_server(folder):
    server = subprocess.Popen([kit.args.server, kit.args.device, folder], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    return server, int(server.stdout.readline())


def stop_server(server, what):
    server.stdin.close()
    try:
        rc = server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        rc = "timeout"
    check(rc == 0, f"{what}: server ended with {rc}")


def whole_answer(data):
    """The status of the first whole answer in `data` and its length in bytes, or None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = data[:end].decode(errors="replace")
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if len(data) < end + 4 + length:
        return None
    return int(head.split(" ")[1]), end + 4 + length


POLLERS = 260
POLL_EVERY_S = 2.0
POLLS = 4


def poll_over_keep_alive(port):
    """POLLERS clients behind USER, each sending a GET every POLL_EVERY_S on its keep-alive
    connection, POLLS times; a client finds its connection closed before it sends, as any HTTP
    client does, and then opens another. Returns (statuses, requests closed after they were sent)."""
    request = b"GET /api/speaker HTTP/1.1\r\nHost: device\r\n\r\n"
    selector = selectors.DefaultSelector()
    clients = [{"sock": None, "due": 0.0, "polls": 0, "got": b""} for _ in range(POLLERS)]
    statuses, lost = {}, 0
    start = time.monotonic()
    for c in clients:
        c["due"] = start
    end = start + POLL_EVERY_S * POLLS + 20
    while time.monotonic() < end and any(c["polls"] < POLLS or c.get("waiting") for c in clients):
        now = time.monotonic()
        for c in clients:
            if c.get("waiting") or c["polls"] >= POLLS or c["due"] > now:
                continue
            if c["sock"] is not None and not still_open(c["sock"]):
                selector.unregister(c["sock"])
                c["sock"].close()
                c["sock"] = None
            if c["sock"] is None:
                c["sock"] = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(USER, 0))
                c["sock"].setblocking(False)
                selector.register(c["sock"], selectors.EVENT_READ, c)
            c["sock"].send(request)
            c["polls"] += 1
            c["waiting"], c["got"] = True, b""
        for key, _ in selector.select(timeout=0.01):
            c = key.data
            try:
                data = c["sock"].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            c["got"] += data
            answer = whole_answer(c["got"]) if c.get("waiting") else None
            if answer:
                statuses[answer[0]] = statuses.get(answer[0], 0) + 1
                c["waiting"], c["due"] = False, time.monotonic() + POLL_EVERY_S
            elif not data:
                if c.get("waiting"):
                    lost += 1
                    c["waiting"], c["due"] = False, time.monotonic() + POLL_EVERY_S
                selector.unregister(c["sock"])
                c["sock"].close()
                c["sock"] = None
    for c in clients:
        if c["sock"] is not None:
            c["sock"].close()
    selector.close()
    return statuses, lost


class WholeRequestsPastTheBound(kit.PeerTest):
    def test_whole_requests_past_one_address_bound_are_each_answered(self):
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "web"))
            server, port = start_server(folder)
            what = "300 whole GETs at once from one address"
            try:
                peers = [Peer("keep-alive GET", USER, port) for _ in range(300)]
                drive(peers, CROWD_SECONDS, lambda: all(p.answered() or p.closed for p in peers))
                statuses = {}
                for p in peers:
                    status = p.answer.split(b" ", 2)[1].decode() if p.answered() else "closed unanswered"
                    statuses[status] = statuses.get(status, 0) + 1
                for p in peers:
                    p.sock.close()
                print(f"{what}: {statuses}", flush=True)
                check(set(statuses) <= {"200", "503"}, f"{what}: each is answered 200 or 503 ({statuses})")
                check(statuses.get("200", 0) > 0, f"{what}: some are served ({statuses})")

                what = f"{POLLERS} clients behind one address polling over keep-alive"
                statuses, lost = poll_over_keep_alive(port)
                print(f"{what}: answers {statuses}, {lost} requests closed after they were sent", flush=True)
                check(lost == 0, f"{what}: {lost} requests closed after they were sent")
                check(set(statuses) <= {200, 503} and statuses.get(200, 0) > POLLERS,
                      f"{what}: each is answered 200 or 503 ({statuses})")
            finally:
                stop_server(server, what)


SLOW_ADDRESSES = 10
SLOW_PER_ADDRESS = 128
SLOW_EVERY_S = 9.0  # between the bytes each of the slow crowd's connections sends
SLOW_SECONDS = 25.0
NEWCOMER_EVERY_S = 1.0


class SlowCrowd:
    """SLOW_PER_ADDRESS connections from each of SLOW_ADDRESSES addresses, each sending `opening`
    and then one byte every SLOW_EVERY_S; one the server closes is opened again at once, as a
    crowd that wants its places does. Runs on a thread of its own until stop() is called."""

    def __init__(self, port, opening):
        self.port, self.opening = port, opening
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.opened = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, address):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.bind((address, 0))
        if sock.connect_ex(("127.0.0.1", self.port)) not in (0, errno.EINPROGRESS):
            sock.close()
            return
        self.opened += 1
        self.selector.register(sock, selectors.EVENT_WRITE, {"address": address, "due": None})

    def _run(self):
        addresses = [f"127.0.1.{i + 1}" for i in range(SLOW_ADDRESSES)]
        for address in addresses:
            for _ in range(SLOW_PER_ADDRESS):
                self._open(address)
        while not self.stopping.is_set():
            now = time.monotonic()
            for key, events in self.selector.select(timeout=0.1):
                sock, state = key.fileobj, key.data
                ended = False
                try:
                    if events & selectors.EVENT_WRITE and state["due"] is None:
                        sock.send(self.opening)
                        state["due"] = now + SLOW_EVERY_S
                        self.selector.modify(sock, selectors.EVENT_READ, state)
                    elif events & selectors.EVENT_READ:
                        ended = not sock.recv(65536)
                except BlockingIOError:
                    pass
                except OSError:
                    ended = True
                if ended:
                    self.selector.unregister(sock)
                    sock.close()
                    self._open(state["address"])
            for key in list(self.selector.get_map().values()):
                state = key.data
                if state["due"] is not None and state["due"] <= now:
                    state["due"] = now + SLOW_EVERY_S
                    try:
                        key.fileobj.send(b"a")
                    except OSError:
                        pass

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def timed_get(address, port, timeout):
    start = time.monotonic()
    status = get_from(address, port, timeout=timeout)
    return status, time.monotonic() - start


def hold_sockets(needed):
    """Raises this process's descriptor limit to hold `needed` sockets, or skips."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        kit.skip(f"this test holds {needed} sockets; the hard descriptor limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, needed), hard))


class SlowCrowdsFromManyAddresses(kit.PeerTest):
    """At a 1,024-descriptor limit, 10 addresses x 128 connections that send a byte every 9 s and
    come back as soon as they are closed take every descriptor the server has. A newcomer from
    another address beside heads that never end is answered 200 each time it asks, within 2 s (or
    20 times its time with no crowd, on a slow machine), and the server stays nearly idle; beside
    bodies that never end, each of which holds a connection to the HTTP layer as well, it is
    answered 200 each time it asks, never turned away or left without an answer."""

    def test_slow_crowds_of_many_addresses_leave_another_address_served(self):
        hold_sockets(SLOW_ADDRESSES * SLOW_PER_ADDRESS + 256)
        rows = [
            ("slow heads", b"GET /api/speaker HTTP/1.1\r\nHost: device\r\nX-Slow: ", True),
            ("slow bodies", b"PUT /api/speaker HTTP/1.1\r\nHost: device\r\nContent-Type: application/json\r\n"
                            b"Content-Length: 100000\r\n\r\n ", False),
        ]
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "web"))
            for kind, opening, strict in rows:
                what = f"{SLOW_ADDRESSES} addresses x {SLOW_PER_ADDRESS} {kind} at 1,024 descriptors"
                server = subprocess.Popen(["prlimit", "--nofile=1024:1024", kit.args.server, kit.args.device, folder],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                crowd = None
                try:
                    port = int(server.stdout.readline())
                    # The newcomer's own time to be answered on this machine now, with no crowd.
                    alone = max(timed_get(OTHER, port, 20)[1] for _ in range(5))
                    crowd = SlowCrowd(port, opening)
                    time.sleep(3.0)
                    answers = []
                    end = time.monotonic() + SLOW_SECONDS
                    while time.monotonic() < end:
                        answers.append(timed_get(OTHER, port, 20))
                        time.sleep(NEWCOMER_EVERY_S)
                    share, busiest = cpu_share(server.pid, CPU_WINDOW_S)
                    slowest = max(took for _, took in answers)
                    served = sum(status.endswith("200 OK") for status, _ in answers)
                    print(f"{what}: {served} of {len(answers)} newcomers answered 200, slowest {slowest:.2f} s "
                          f"(alone {alone:.3f} s), {crowd.opened} crowd connections opened; server CPU {share:.2f} s "
                          f"per s, most in {busiest!r}", flush=True)
                    check(served == len(answers) and answers, f"{what}: newcomers not answered 200: "
                          f"{[status for status, _ in answers if not status.endswith('200 OK')]}")
                    if strict:
                        bound = max(2.0, 20 * alone)
                        check(slowest < bound, f"{what}: the slowest newcomer took {slowest:.2f} s (bound "
                              f"{bound:.2f} s: 2 s or 20 times its time alone)")
                        check(share < CPU_SHARE, f"{what}: the server spends {share:.2f} s of CPU per s")
                finally:
                    if crowd:
                        crowd.stop()
                    stop_server(server, what)


class CrowdedClients(kit.PeerTest):
    def test_crowds_at_and_below_the_descriptor_limit_leave_every_peer_served(self):
        hold_sockets(max(count for _, count, _, _ in ROWS) + 256)
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "web"))
            for row in ROWS:
                run_row(*row, folder)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--device", required=True)
    # The servers it starts listen in a network namespace of the test's own, never on the machine's loopback.
    kit.main(parser, lambda _: kit.enter_private_network())
