#!/usr/bin/python3
"""Drives the REST API from outside: curl for the routes, Python's websockets package for the
notifications (registration by id, the requester skipped, changes made in the application)."""

import argparse
import asyncio
import subprocess
import sys
import tempfile

ERRORS = []


def check(condition, message):
    if not condition:
        ERRORS.append(message)


def curl(args, port, method, path):
    out = subprocess.run([args.curl, "-s", "-m", "20", "-X", method, "-o", "/dev/null", "-w", "%{http_code}",
                          f"http://127.0.0.1:{port}{path}"], capture_output=True)
    return int(out.stdout or 0)


async def receive(ws, timeout=5):
    try:
        return await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        return None


async def registered(ws, port, args):
    """Pings through /api/notify until this client hears one: its registration is then in."""
    for _ in range(50):
        await asyncio.to_thread(curl, args, port, "PUT", "/api/notify?change=ping")
        if await receive(ws, 0.2) == "ping":
            while await receive(ws, 0.2) is not None:
                pass
            return True
    return False


async def check_notifications(args, port, server):
    import websockets
    base = f"ws://127.0.0.1:{port}/api/notification"
    async with websockets.connect(base) as a, websockets.connect(base) as b:
        await a.send("A")
        await b.send("B")
        check(await registered(a, port, args) and await registered(b, port, args), "clients not registered")
        while await receive(a, 0.2) is not None:  # the pings that registered B
            pass
        code = await asyncio.to_thread(curl, args, port, "PUT", "/api/speaker?gain=-3&id=A")
        check(code == 200, f"PUT speaker: {code}")
        check(await receive(b) == "speaker-gain-changed", "B did not get the change made by A")
        check(await receive(a, 0.5) is None, "A got its own change")
        server.stdin.write("gain -7\n")
        server.stdin.flush()
        check(await receive(a) == "speaker-gain-changed", "A did not get the application's change")
        check(await receive(b) == "speaker-gain-changed", "B did not get the application's change")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--curl", required=True)
    parser.add_argument("--device", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        server = subprocess.Popen([args.server, args.device, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        try:
            port = int(server.stdout.readline())
            cases = [
                ("GET", "/api/speaker", 200),
                ("PUT", "/api/speaker?gain=nan", 400),
                ("PUT", "/api/active-slot?index=7", 400),
                ("PUT", "/api/active-slot?index=1", 200),
                ("GET", "/api/inputeq?index=0", 404),
                ("GET", "/api/nothing", 404),
            ]
            for method, path, status in cases:
                code = curl(args, port, method, path)
                check(code == status, f"{method} {path}: {code}, {status} expected")
            asyncio.run(check_notifications(args, port, server))
        finally:
            server.stdin.close()
            server.wait(timeout=30)
    for e in ERRORS:
        print("FAIL:", e)
    return 1 if ERRORS else 0


if __name__ == "__main__":
    sys.exit(main())
