#!/usr/bin/python3
"""Many idle websocket clients against the REST API, as a careless or hostile client makes them:
200 connections to /api/notification that never say a word. The API serves 64 and closes the
others right after their opening with close code 1013 ("try again later") and a reason, keeps its
thread count and memory bounded, and goes on serving routes and the events of the clients it
serves; a closed client's place is taken by a new one, and once every client has left, its
threads and descriptors are back where they started and a full set of clients is served again."""

import argparse
import asyncio
import http.client
import os
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402

CLIENTS = 200
CAP = 64
BATCH = 20  # connections opened at once, so the listen backlog never decides what happens


def status_of(pid):
    """(threads, resident kB) of the process."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return int(fields["Threads"][0]), int(fields["VmRSS"][0])


def descriptors_of(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


async def settled(pid, threads, descriptors, seconds=10):
    """(threads, descriptors) of the process once both are back to the given counts, or as they
    are when `seconds` have passed."""
    end = time.monotonic() + seconds
    while True:
        now = status_of(pid)[0], descriptors_of(pid)
        if (now[0] <= threads and now[1] <= descriptors) or time.monotonic() > end:
            return now
        await asyncio.sleep(0.1)


def check_refused(closed):
    """Every refused client heard why: 1013 with a text, not a bare close."""
    check(all(ws.close_rcvd is not None for ws in closed), "clients dropped without a close frame")
    refusals = sorted({(ws.close_code, ws.close_reason) for ws in closed})
    check(all(code == 1013 and "try again later" in reason for code, reason in refusals),
          f"refused clients were closed with {refusals}")
    return refusals


async def open_batches(url, count):
    """The connections of `count` clients opened in batches, with None for a failed opening."""
    results = []
    for first in range(0, count, BATCH):
        results += await asyncio.gather(*(connect(url) for _ in range(first, min(count, first + BATCH))))
    return results


def request(port, method, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        body = response.read().decode()
        return response.status, body
    finally:
        connection.close()


async def connect(url):
    """The opened connection, or None when the opening failed."""
    try:
        return await websockets.connect(url, open_timeout=20, close_timeout=2, ping_interval=None)
    except Exception as e:  # noqa: BLE001 - a failure the test reports
        print(f"connection failed: {type(e).__name__}: {e}")
        return None


async def stays_open(ws):
    """True when the server keeps the connection: an id sent on it draws no close within a moment."""
    try:
        await ws.send("probe")
        await asyncio.wait_for(ws.wait_closed(), 1.0)
        return False
    except websockets.exceptions.ConnectionClosed:
        return False
    except asyncio.TimeoutError:
        return True


async def heard(ws, port, change, seconds=10):
    """Sends `change` through /api/notify until `ws` hears it (its registration is asynchronous)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        await asyncio.to_thread(request, port, "PUT", f"/api/notify?change={change}")
        try:
            while True:
                if await asyncio.wait_for(ws.recv(), 0.2) == change:
                    return True
        except asyncio.TimeoutError:
            pass
    return False


def built_with_sanitizer(program):
    """ASan keeps freed memory in quarantine and TSan shadows every byte: their resident sizes say
    nothing about the program's own."""
    with open(program, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


async def run(port, pid, measure_memory):
    base = f"ws://127.0.0.1:{port}/api/notification"
    threads_before, rss_before = status_of(pid)
    descriptors_before = descriptors_of(pid)

    opened = [r for r in await open_batches(base, CLIENTS) if r is not None]
    check(len(opened) == CLIENTS, f"{CLIENTS - len(opened)} openings failed")
    kept = await asyncio.gather(*(stays_open(ws) for ws in opened))
    accepted = [ws for ws, k in zip(opened, kept) if k]
    closed = [ws for ws, k in zip(opened, kept) if not k]
    check(len(accepted) == CAP, f"{len(accepted)} connections served, {CAP} expected")
    refusals = check_refused(closed)
    print(f"{len(accepted)} served, {len(closed)} closed right after opening ({refusals})")

    threads_after, rss_after = status_of(pid)
    print(f"{CLIENTS} idle clients: threads {threads_before} -> {threads_after}, "
          f"resident {rss_before} kB -> {rss_after} kB")
    # No thread per client; the memory of 64 connections' buffers and no more.
    check(threads_after <= threads_before + 4, f"threads grew from {threads_before} to {threads_after}")
    if measure_memory:
        check(rss_after - rss_before < 32 * 1024, f"resident memory grew by {rss_after - rss_before} kB")
    else:
        print("SKIP: memory bound not measured, the server is built with a sanitizer", flush=True)

    # Routes answer, and a client that was taken hears events.
    code, body = await asyncio.to_thread(request, port, "GET", "/api/speaker")
    check(code == 200 and '"gain"' in body, f"GET /api/speaker while full: {code} {body!r}")
    if accepted:
        await accepted[0].send("A")
        check(await heard(accepted[0], port, "hello"), "a client taken while full heard no event")

    # A closed client's place goes to a new one.
    if len(accepted) == CAP:
        await accepted.pop().close()
        newcomer = None
        end = time.monotonic() + 20
        while newcomer is None and time.monotonic() < end:
            got = await connect(base)
            if got is not None and await stays_open(got):
                newcomer = got
            else:
                await asyncio.sleep(0.05)
        check(newcomer is not None, "no new client was taken after one closed")
        if newcomer is not None:
            await newcomer.send("B")
            check(await heard(newcomer, port, "again"), "the new client heard no event")
            accepted.append(newcomer)

    await asyncio.gather(*(ws.close() for ws in accepted), return_exceptions=True)
    code, _ = await asyncio.to_thread(request, port, "GET", "/api/active-slot")
    check(code == 200, f"GET /api/active-slot after the clients left: {code}")

    # Nothing of the clients stays behind: no thread, no socket.
    threads_left, descriptors_left = await settled(pid, threads_before, descriptors_before)
    print(f"after all left: threads {threads_before} -> {threads_left}, "
          f"descriptors {descriptors_before} -> {descriptors_left}")
    check(threads_left <= threads_before, f"threads stayed at {threads_left} (from {threads_before})")
    check(descriptors_left <= descriptors_before,
          f"descriptors stayed at {descriptors_left} (from {descriptors_before})")

    # Every place is free again: a full set is served, and the next one is refused as before.
    again = [r for r in await open_batches(base, CAP + 1) if r is not None]
    check(len(again) == CAP + 1, f"{CAP + 1 - len(again)} openings failed after all had left")
    kept = await asyncio.gather(*(stays_open(ws) for ws in again))
    check(sum(kept) == CAP, f"{sum(kept)} of {CAP + 1} new clients served after all had left, {CAP} expected")
    check_refused([ws for ws, k in zip(again, kept) if not k])
    await asyncio.gather(*(ws.close() for ws in again), return_exceptions=True)


class IdleClients(kit.PeerTest):
    def test_two_hundred_idle_websocket_clients_meet_the_cap(self):
        args = kit.args
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "web"))
            server = subprocess.Popen([args.server, args.device, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
            try:
                port = int(server.stdout.readline())
                code, _ = request(port, "GET", "/api/speaker")  # everything the server starts, started
                check(code == 200, f"GET /api/speaker: {code}")
                asyncio.run(run(port, server.pid, not built_with_sanitizer(args.server)))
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
