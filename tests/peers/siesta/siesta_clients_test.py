#!/usr/bin/python3
"""Drives the siesta test server from outside: curl for routes and the served folder (paths sent
as written, traversal attempts included), Python's websockets package for the endpoints."""

import argparse
import asyncio
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402

# The options, filled in by peerkit.main().
ARGS = kit.args


def curl(args, port, path, *extra):
    """(status, body, headers text) of one request."""
    out = subprocess.run([args.curl, "-s", "--path-as-is", "-m", "20", "-D", "-", "-o", "-", "-w", "\n%{http_code}",
                          *extra, f"http://127.0.0.1:{port}{path}"], capture_output=True)
    text = out.stdout.decode("utf-8", "replace")
    head, _, rest = text.partition("\r\n\r\n")
    body, _, code = rest.rpartition("\n")
    return int(code or 0), body, head


def check_routes(args, port):
    cases = [
        ("GET", "/api/slots/3?x=1&y=2", None, 200, "slot 3 /api/slots/3?x=1&y=2 x=1;y=2;"),
        ("GET", "/api/slots/3?a=1&a=2", None, 200, "slot 3 /api/slots/3?a=1&a=2 a=1;"),
        ("GET", "/api/slots", None, 404, None),
        ("GET", "/api/nothing", None, 404, None),
        ("PUT", "/api/echo", '{"gain": -3.5}', 200, '{"gain": -3.5}'),
        ("PUT", "/api/echo", "fail please", 400, None),
        ("POST", "/api/echo", "{}", 405, None),
        ("GET", "/api/broadcast", None, 400, None),
    ]
    for method, path, body, status, answer in cases:
        extra = ["-X", method]
        if body is not None:
            extra += ["--data-binary", body]
        code, got, head = curl(args, port, path, *extra)
        check(code == status, f"{method} {path}: {code}, {status} expected")
        if answer is not None:
            check(got == answer, f"{method} {path}: body {got!r}, {answer!r} expected")
    code, _, head = curl(args, port, "/api/echo", "-X", "PUT", "--data-binary", "fail")
    check("400 Bad body" in head, f"reason phrase of a refused body: {head!r}")
    code, _, _ = curl(args, port, "/api/echo", "-X", "PUT", "-H", "Content-Length: 200000", "--data-binary", "x")
    check(code == 400, f"announced body beyond 128 KiB: {code}")


def check_folder(args, port, web):
    code, body, head = curl(args, port, "/")
    check(code == 200 and body == "<p>home</p>", f"index: {code} {body!r}")
    code, body, head = curl(args, port, "/sub/a.txt")
    check(code == 200 and body == "inner" and "text/plain" in head, f"sub/a.txt: {code} {body!r}")
    for path in ("/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt",
                 "/..%2fsecret.txt", "/sub/%2e%2e/%2e%2e/secret.txt", "/.%2E/secret.txt"):
        code, body, _ = curl(args, port, path)
        check(code == 404 and "SECRET" not in body, f"traversal {path}: {code} {body[:40]!r}")


async def check_websockets(port):
    import websockets
    base = f"ws://127.0.0.1:{port}"

    async with websockets.connect(base + "/ws/text") as ws:
        await ws.send("hello")
        reply = await asyncio.wait_for(ws.recv(), 10)
        check(reply == "echo:hello", f"text echo: {reply!r}")
    async with websockets.connect(base + "/ws/binary") as ws:
        await ws.send(b"\x00\x01\xfe")
        reply = await asyncio.wait_for(ws.recv(), 10)
        check(reply == b"\x00\x01\xfe", f"binary echo: {reply!r}")

    # A change made through REST reaches every open connection soon.
    clients = [await websockets.connect(base + "/ws/text") for _ in range(5)]
    for c in clients:  # each is registered once it has answered
        await c.send("ping")
        await asyncio.wait_for(c.recv(), 10)
    loop = asyncio.get_running_loop()
    start = time.monotonic()
    code, body, _ = await loop.run_in_executor(None, lambda: curl(ARGS, port, "/api/broadcast?m=slot-changed"))
    check(code == 200 and body == "5", f"broadcast: {code} {body!r}")
    for c in clients:
        got = await asyncio.wait_for(c.recv(), 10)
        check(got == "slot-changed", f"broadcast message: {got!r}")
    elapsed = (time.monotonic() - start) * 1000
    print(f"REST change to 5 websocket clients: {elapsed:.1f} ms (curl start included)")
    for c in clients:
        await c.close()

    # At most two on the limited endpoint: a third is closed right after its opening, with a close
    # frame; one that comes after one of the two has gone is served.
    a = await websockets.connect(base + "/ws/limited")
    b = await websockets.connect(base + "/ws/limited")
    for ws, who in ((a, "first"), (b, "second")):
        await ws.send("x")
        check(await asyncio.wait_for(ws.recv(), 10) == "limited:x", f"{who} limited echo")
    try:
        third = await asyncio.wait_for(websockets.connect(base + "/ws/limited"), 5)
        try:
            await asyncio.wait_for(third.recv(), 5)
            check(False, "a third connection to the limited endpoint got a message")
        except websockets.exceptions.ConnectionClosed as e:
            check(e.rcvd is not None, f"a third connection was dropped without a close frame: {e}")
        except asyncio.TimeoutError:
            check(False, "a third connection to the limited endpoint stayed open")
    except Exception as e:
        check(False, f"a third connection failed without a clear close: {type(e).__name__}: {e}")
    await a.close()
    served = None
    for _ in range(100):
        ws = await asyncio.wait_for(websockets.connect(base + "/ws/limited"), 5)
        try:
            await ws.send("y")
            if await asyncio.wait_for(ws.recv(), 5) == "limited:y":
                served = ws
                break
        except websockets.exceptions.ConnectionClosed:
            await asyncio.sleep(0.05)
    check(served is not None, "the limited endpoint served no new client after a close")
    if served:
        await served.close()
    await b.close()

    # Clients that vanish without a closing handshake, while messages go out to all.
    async def vanish(i):
        ws = await websockets.connect(base + "/ws/text")
        await ws.send(f"m{i}")
        ws.transport.abort()

    async def broadcast_loop(stop):
        while not stop.is_set():
            await loop.run_in_executor(None, lambda: curl(ARGS, port, "/api/broadcast?m=e"))
            await asyncio.sleep(0.01)

    stop = asyncio.Event()
    sender = asyncio.create_task(broadcast_loop(stop))
    await asyncio.gather(*(vanish(i) for i in range(100)))
    stop.set()
    await sender
    # The server is still whole and has let them all go.
    for _ in range(100):
        code, body, _ = await loop.run_in_executor(None, lambda: curl(ARGS, port, "/api/broadcast?m=last"))
        if body == "0":
            break
        await asyncio.sleep(0.1)
    check(body == "0", f"connections left after abrupt closes: {body!r}")


class Siesta(kit.PeerTest):
    def test_curl_and_a_websocket_client_drive_the_server(self):
        args = kit.args
        with tempfile.TemporaryDirectory() as top:
            web = os.path.join(top, "web")
            os.makedirs(os.path.join(web, "sub"))
            with open(os.path.join(web, "index.html"), "w") as f:
                f.write("<p>home</p>")
            with open(os.path.join(web, "sub", "a.txt"), "w") as f:
                f.write("inner")
            with open(os.path.join(top, "secret.txt"), "w") as f:
                f.write("SECRET")
            server = subprocess.Popen([args.server, web], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                port = int(server.stdout.readline())
                check_routes(args, port)
                check_folder(args, port, web)
                asyncio.run(check_websockets(port))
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
    ap.add_argument("--curl", required=True)
    # The servers it starts listen in a network namespace of the test's own, never on the machine's loopback.
    kit.main(ap, lambda _: kit.enter_private_network())
