#!/usr/bin/python3
"""Peers that open websockets and then do nothing cannot lock a limited endpoint: 63 plain sockets
complete their openings and then neither send nor read, beside one idle client of Python's
websockets package (which answers pings by itself). A newcomer that finds the endpoint full is
served when it comes again within seconds, and the idle client that answers stays."""

import argparse
import asyncio
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402

LIMIT = 64
OPENING = ("GET /ws/crowded HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def silent_peer(port):
    """A socket whose opening was answered 101; it sends and reads nothing more."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(OPENING)
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(1)  # byte by byte: nothing after the answer's head is taken
        check(chunk, "a silent peer's opening was not answered")
        answer += chunk
    check(answer.startswith(b"HTTP/1.1 101"), f"a silent peer was not switched: {answer[:40]!r}")
    return s


async def crowd(port):
    import websockets
    url = f"ws://127.0.0.1:{port}/ws/crowded"
    idle = await websockets.connect(url, ping_interval=None)
    await idle.send("here")
    check(await asyncio.wait_for(idle.recv(), 10) == "crowded:here", "the idle client's echo")
    loop = asyncio.get_running_loop()
    silent = [await loop.run_in_executor(None, silent_peer, port) for _ in range(LIMIT - 1)]
    try:
        # Full: a newcomer hears "try again later".
        first = await websockets.connect(url)
        try:
            await asyncio.wait_for(first.recv(), 10)
            check(False, "a newcomer to the full endpoint got a message")
        except websockets.exceptions.ConnectionClosed as e:
            check(e.rcvd is not None and e.rcvd.code == 1013, f"a newcomer to the full endpoint: {e}")
        # Coming again every half second, it is served within seconds (bounded: 30 s).
        start = time.monotonic()
        served = None
        while served is None and time.monotonic() - start < 30:
            ws = await asyncio.wait_for(websockets.connect(url), 10)
            try:
                await ws.send("new")
                if await asyncio.wait_for(ws.recv(), 10) == "crowded:new":
                    served = ws
            except websockets.exceptions.ConnectionClosed:
                await asyncio.sleep(0.5)
        waited = time.monotonic() - start
        check(served is not None, "64 silent connections kept every newcomer out for 30 s")
        if served is None:
            return
        print(f"newcomer served after {waited:.1f} s")
        # The idle client answered the server's pings and is still served.
        await idle.send("still")
        check(await asyncio.wait_for(idle.recv(), 10) == "crowded:still", "the idle client that answers pings")
        # The silent peers were closed: each finds the end of its connection. Each one's unanswered
        # ping runs from its own opening, and the openings took seconds on a busy machine: the
        # later ones get until a common deadline to see their end.
        closed = 0
        deadline = time.monotonic() + 20
        for s in silent:
            try:
                while True:
                    s.settimeout(max(0.2, deadline - time.monotonic()))
                    data = s.recv(4096)
                    if not data:
                        closed += 1
                        break
            except (socket.timeout, ConnectionResetError):
                pass
        check(closed >= LIMIT - 2, f"only {closed} of {LIMIT - 1} silent peers were closed")
        await served.close()
        await idle.close()
    finally:
        for s in silent:
            s.close()


class SilentPeers(kit.PeerTest):
    def test_silent_websocket_peers_cannot_lock_out_a_newcomer(self):
        server = subprocess.Popen([kit.args.server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            asyncio.run(crowd(port))
        finally:
            server.stdin.close()
            try:
                rc = server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()
                rc = "timeout"
        check(rc == 0, f"server ended with {rc}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    # The server listens in a network namespace of the test's own, never on the machine's loopback.
    kit.main(ap, lambda _: kit.enter_private_network())
