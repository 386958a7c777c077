#!/usr/bin/python3
"""Drives the REST API from outside: curl for every route (statuses, reason phrases and the exact
JSON texts), Python's websockets package for the notifications (registration by id, the
requester skipped, changes made in the application, delivery times)."""

import argparse
import asyncio
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402

SKIP = object()  # a body that is not checked


def curl(args, port, method, path, data=None):
    """(status, reason, headers with lower-case names, body) of one request made by curl."""
    with tempfile.TemporaryDirectory() as tmp:
        head_file, body_file, data_file = (os.path.join(tmp, n) for n in ("head", "body", "data"))
        command = [args.curl, "-s", "-g", "--path-as-is", "--noproxy", "*", "-m", "20", "-X", method,
                   "-D", head_file, "-o", body_file]
        if data is not None:
            with open(data_file, "wb") as f:
                f.write(data.encode())
            command += ["--data-binary", "@" + data_file]
        subprocess.run(command + [f"http://127.0.0.1:{port}{path}"], check=False)
        if not os.path.exists(head_file):
            return 0, "", {}, ""
        with open(head_file, encoding="utf-8", errors="replace", newline="") as f:
            lines = f.read().split("\r\n")
        body = ""
        if os.path.exists(body_file):
            with open(body_file, encoding="utf-8", errors="replace", newline="") as f:
                body = f.read()
    parts = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return int(parts[1]), parts[2] if len(parts) > 2 else "", headers, body


def json_text(value):
    """The server's form: indented by 2, keys sorted, non-ASCII as it is (1 stays 1, never true)."""
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False)


def check_routes(args, port, folder):
    store = os.path.join(folder, "store")
    eq_step = 0.10000000149011612
    hostile = f'"; touch {folder}/x; "$(touch {folder}/x)`touch {folder}/x`'
    # (method, path, request body, status, JSON answer / "" for none / SKIP, reason phrase or None),
    # run in order: the writes are read back by the rows after them.
    cases = [
        ("GET", "/api/active-slot", None, 200, {"index": -1}, None),
        ("GET", "/api/list-slots", None, 200, [
            {"description": 'Sofa, "seat 2"', "filter_type": "harth", "index": 0, "name": "Living room",
             "path": os.path.join(store, "0")},
            {"description": "", "filter_type": "harth-lite", "index": 2, "name": "Büro",
             "path": os.path.join(store, "2")}], None),
        ("GET", "/api/filtering", None, 200, {"enabled": 0}, None),
        ("GET", "/api/limits/speaker", None, 200, {"max": 0.0, "min": -50.0, "step": 0.5, "units": "dB"}, None),
        ("GET", "/api/speaker", None, 200, {"gain": -10.0}, None),
        ("GET", "/api/limits/inputeq?index=0", None, 200, {"max": 7.0, "min": -2.0, "step": eq_step, "units": "dB"},
         None),
        ("GET", "/api/limits/inputeq?index=1", None, 200, {"max": 4.0, "min": -3.0, "step": eq_step, "units": "dB"},
         None),
        ("GET", "/api/inputeq?index=1", None, 200, {"gain": 0.0, "index": 1}, None),
        ("GET", "/api/config?name=level", None, 200, {"value": 3}, None),
        ("GET", "/api/config?name=gainLimits/speaker/units", None, 200, {"value": "dB"}, None),
        # Unknown paths, methods and indexes.
        ("GET", "/api/nothing", None, 404, SKIP, None),
        # The served folder answers GET everywhere below "/", so another method is "not allowed".
        ("PUT", "/api/nothing", "{}", 405, SKIP, None),
        ("GET", "/api/speaker/extra", None, 404, SKIP, None),
        ("DELETE", "/api/speaker", None, 405, SKIP, None),
        ("GET", "/api/limits/inputeq?index=2", None, 404, SKIP, "Not Found"),
        ("GET", "/api/inputeq?index=-1", None, 404, SKIP, "Not Found"),
        ("PUT", "/api/inputeq?index=3&gain=1", None, 404, SKIP, "Not Found"),
        ("GET", "/api/config?name=missing", None, 404, SKIP, None),
        ("PUT", "/api/config?name=nope&value=1", None, 404, SKIP, "nope"),
        # Missing query arguments: the client's fault, and the reason names the argument.
        ("GET", "/api/config", None, 400, SKIP, "Missing argument 'name'"),
        ("GET", "/api/inputeq", None, 400, SKIP, "Missing argument 'index'"),
        ("GET", "/api/limits/inputeq", None, 400, SKIP, "Missing argument 'index'"),
        ("PUT", "/api/active-slot", None, 400, SKIP, "Missing argument 'index'"),
        ("PUT", "/api/active-slot?id=A", None, 400, SKIP, "Missing argument 'index'"),
        ("PUT", "/api/speaker", None, 400, SKIP, "Missing argument 'gain'"),
        ("PUT", "/api/speaker?gain", None, 400, SKIP, "Missing argument 'gain'"),
        ("PUT", "/api/filtering", None, 400, SKIP, "Missing argument 'enabled'"),
        ("PUT", "/api/inputeq?index=0", None, 400, SKIP, "Missing argument 'gain'"),
        ("PUT", "/api/inputeq?gain=1", None, 400, SKIP, "Missing argument 'index'"),
        ("PUT", "/api/notify", None, 400, SKIP, "Missing argument 'change'"),
        ("PUT", "/api/config?name=level", None, 400, SKIP, "Missing argument 'value'"),
        ("PUT", "/api/config?value=1", None, 400, SKIP, "Missing argument 'name'"),
        ("PUT", "/api/volume", None, 400, SKIP, "Could not find param 'level'"),
        # Values that are no numbers, not finite, out of range, no JSON or of the wrong JSON type.
        ("PUT", "/api/active-slot?index=x", None, 400, SKIP, "Invalid number for 'index'"),
        ("PUT", "/api/active-slot?index=99999999999", None, 400, SKIP, "Invalid number for 'index'"),
        ("PUT", "/api/active-slot?index=4", None, 400, SKIP, "Slot index out of range"),
        ("PUT", "/api/active-slot?index=-1", None, 400, SKIP, "Slot index out of range"),
        ("PUT", "/api/speaker?gain=abc", None, 400, SKIP, "Invalid number for 'gain'"),
        ("PUT", "/api/speaker?gain=nan", None, 400, SKIP, "Invalid number for 'gain'"),
        ("PUT", "/api/speaker?gain=inf", None, 400, SKIP, "Invalid number for 'gain'"),
        ("PUT", "/api/speaker?gain=-infinity", None, 400, SKIP, "Invalid number for 'gain'"),
        ("PUT", "/api/speaker?gain=1e99", None, 400, SKIP, "Invalid number for 'gain'"),
        ("PUT", "/api/inputeq?index=0&gain=NaN", None, 400, SKIP, "Invalid number for 'gain'"),
        ("PUT", "/api/inputeq?index=x&gain=1", None, 400, SKIP, "Invalid number for 'index'"),
        ("PUT", "/api/filtering?enabled=tru", None, 400, SKIP, None),
        ("PUT", "/api/filtering?enabled={}", None, 400, SKIP, "Invalid number for 'enabled'"),
        ("PUT", "/api/filtering?enabled=[1]", None, 400, SKIP, "Invalid number for 'enabled'"),
        ("PUT", "/api/config?name=level&value=%7Bbad", None, 400, SKIP, None),
        ("PUT", "/api/config?name=deviceInfo&value=1", None, 403, SKIP, "deviceInfo"),
        # Nothing above changed anything.
        ("GET", "/api/active-slot", None, 200, {"index": -1}, None),
        ("GET", "/api/speaker", None, 200, {"gain": -10.0}, None),
        ("GET", "/api/inputeq?index=0", None, 200, {"gain": 0.0, "index": 0}, None),
        ("GET", "/api/filtering", None, 200, {"enabled": 0}, None),
        ("GET", "/api/config?name=level", None, 200, {"value": 3}, None),
        # Good writes, read back; gains are clamped to their limits.
        ("PUT", "/api/active-slot?index=2", None, 200, "", None),
        ("GET", "/api/active-slot", None, 200, {"index": 2}, None),
        ("PUT", "/api/speaker?gain=-12.5", None, 200, "", None),
        ("GET", "/api/speaker", None, 200, {"gain": -12.5}, None),
        ("PUT", "/api/speaker?gain=-500", None, 200, "", None),
        ("GET", "/api/speaker", None, 200, {"gain": -50.0}, None),
        ("PUT", "/api/filtering?enabled=true", None, 200, "", None),
        ("GET", "/api/filtering", None, 200, {"enabled": 1}, None),
        ("PUT", "/api/filtering?enabled=0", None, 200, "", None),
        ("GET", "/api/filtering", None, 200, {"enabled": 0}, None),
        ("PUT", "/api/inputeq?index=1&gain=-20", None, 200, "", None),
        ("GET", "/api/inputeq?index=1", None, 200, {"gain": -3.0, "index": 1}, None),
        ("PUT", "/api/inputeq?index=0&gain=2.5", None, 200, "", None),
        ("GET", "/api/inputeq?index=0", None, 200, {"gain": 2.5, "index": 0}, None),
        ("PUT", "/api/notify?change=hello", None, 200, "", None),
        ("PUT", "/api/config?name=level&value=%7B%22a%22%3A%5B1%2C2%5D%7D", None, 200, "", None),
        ("GET", "/api/config?name=level", None, 200, {"value": {"a": [1, 2]}}, None),
        ("PUT", "/api/config?name=level&value=+5", None, 200, "", None),
        ("GET", "/api/config?name=level", None, 200, {"value": 5}, None),
        # Command-backed routes: the value reaches the command as one literal argument.
        ("PUT", "/api/volume?level=7", None, 200, "", None),
        ("GET", "/api/volume", None, 200, {"level": "7"}, None),
        ("PUT", "/api/raw", hostile, 200, "", None),
        # Static files, and traversal out of the served folder.
        ("GET", "/", None, 200, SKIP, None),
        ("GET", "/../secret.txt", None, 404, SKIP, None),
        ("GET", "/%2e%2e/secret.txt", None, 404, SKIP, None),
        ("GET", "/sub/%2E%2E/%2e%2e/secret.txt", None, 404, SKIP, None),
        ("GET", "/..%2fsecret.txt", None, 404, SKIP, None),
    ]
    for method, path, data, status, answer, reason in cases:
        code, phrase, headers, body = curl(args, port, method, path, data)
        where = f"{method} {path}"
        check(code == status, f"{where}: {code} {phrase!r}, {status} expected")
        if reason is not None:
            check(phrase == reason, f"{where}: reason {phrase!r}, {reason!r} expected")
        if answer is SKIP:
            check("SECRET" not in body, f"{where}: the secret came back")
        elif answer == "":
            check(body == "", f"{where}: body {body!r}, none expected")
        else:
            check(body == json_text(answer), f"{where}: body {body!r}, {json_text(answer)!r} expected")
            check(headers.get("mime-type") == "application/json" and
                  headers.get("content-type") == "application/json", f"{where}: headers {headers}")
    code, _, headers, body = curl(args, port, "GET", "/api/raw")
    check(code == 200 and body == hostile and headers.get("mime-type") == "text/plain",
          f"GET /api/raw: {code} {body!r} {headers}")
    check(not os.path.exists(os.path.join(folder, "x")), "a command route ran the shell syntax of its value")
    code, _, _, body = curl(args, port, "GET", "/")
    check(body == "<p>home</p>", f"served folder: {body!r}")


def put(port, path):
    """A REST change made by a plain HTTP client (no process start inside the measured time)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        connection.request("PUT", path)
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


class Client:
    """A websocket client whose messages are time-stamped on arrival by a task of its own."""

    def __init__(self, ws):
        self.ws = ws
        self.queue = asyncio.Queue()
        self.task = asyncio.create_task(self._read())

    async def _read(self):
        try:
            async for message in self.ws:
                await self.queue.put((time.monotonic(), message))
        except Exception:
            pass

    async def next(self, timeout=5.0):
        """(arrival time, message) of the next message that is no "ping", or None."""
        end = time.monotonic() + timeout
        while True:
            try:
                arrival, message = await asyncio.wait_for(self.queue.get(), max(0.0, end - time.monotonic()))
            except asyncio.TimeoutError:
                return None
            if message != "ping":
                return arrival, message


async def registered(port, clients):
    """Pings through /api/notify until every client has heard one: their registrations are in."""
    waiting = list(clients)
    for _ in range(100):
        await asyncio.to_thread(put, port, "/api/notify?change=ping")
        await asyncio.sleep(0.05)
        heard = []
        for c in waiting:
            while not c.queue.empty():
                if c.queue.get_nowait()[1] == "ping":
                    heard.append(c)
        waiting = [c for c in waiting if c not in heard]
        if not waiting:
            return True
    return False


async def check_notifications(port, server):
    import websockets
    base = f"ws://127.0.0.1:{port}/api/notification"
    async with websockets.connect(base) as wa, websockets.connect(base) as wb, websockets.connect(base) as ws:
        a, b, silent = Client(wa), Client(wb), Client(ws)
        await wa.send("A")
        await wb.send("B")
        check(await registered(port, [a, b]), "clients not registered")

        rest_ms, app_ms = [], []

        async def expect(client, event, start, times, who):
            got = await client.next()
            check(got is not None and got[1] == event, f"{who}: {got and got[1]!r}, {event!r} expected")
            if got is not None:
                times.append((got[0] - start) * 1000)

        # Changes made through REST by A reach B (and never A).
        rest_changes = [
            ("/api/active-slot?index=0&id=A", "active-slot-changed"),
            ("/api/active-slot?index=2&id=A", "active-slot-changed"),
            ("/api/filtering?enabled=1&id=A", "operation-mode-changed"),
            ("/api/speaker?gain=-3&id=A", "speaker-gain-changed"),
            ("/api/inputeq?index=0&gain=1&id=A", "eq-changed"),
            ("/api/config?name=level&value=4&id=A", "config-changed"),
            ("/api/notify?change=custom&id=A", "custom"),
        ]
        for path, event in rest_changes:
            start = time.monotonic()
            code = await asyncio.to_thread(put, port, path)
            check(code == 200, f"PUT {path}: {code}")
            await expect(b, event, start, rest_ms, f"B after PUT {path}")
        # Named by B, the change reaches A only.
        start = time.monotonic()
        await asyncio.to_thread(put, port, "/api/active-slot?index=0&id=B")
        await expect(a, "active-slot-changed", start, rest_ms, "A after B's PUT")

        # Changes made in the application reach both.
        app_changes = [("slot 2", "active-slot-changed"), ("filtering 0", "operation-mode-changed"),
                       ("measurement 1", "measurement-mode-enter"), ("measurement 0", "measurement-mode-exit"),
                       ("gain -7", "speaker-gain-changed"), ("eq 1.5", "eq-changed"), ("slots 2", "slots-updated"),
                       ("config", "config-changed")]
        for line, event in app_changes:
            start = time.monotonic()
            server.stdin.write(line + "\n")
            server.stdin.flush()
            await expect(a, event, start, app_ms, f"A after {line!r}")
            await expect(b, event, start, app_ms, f"B after {line!r}")

        # Nothing else arrived: A heard none of its own changes, B none of its own, the client
        # without an id nothing at all.
        for client, who in ((a, "A"), (b, "B"), (silent, "the client without an id")):
            extra = await client.next(0.5)
            check(extra is None, f"{who} got an unexpected {extra and extra[1]!r}")

        # Shown for the record only: how soon changes arrive is measured by
        # bench/rest/notification_bench, not decided here on a loaded machine.
        for name, times in (("REST change", rest_ms), ("application change", app_ms)):
            if times:
                median = statistics.median(times)
                print(f"{name} to websocket client: median {median:.2f} ms, max {max(times):.2f} ms "
                      f"over {len(times)} deliveries")


async def check_changes_that_are_not_text(port):
    """A change whose bytes are not UTF-8 would reach every client in a text frame, which a standard
    client drops its connection for: it is refused, and a client hears the next change."""
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/notification") as ws:
        client = Client(ws)
        await ws.send("C")
        check(await registered(port, [client]), "client not registered")
        for escaped in ("%FF%FE", "%C0%AF", "%ED%A0%80"):
            code = await asyncio.to_thread(put, port, f"/api/notify?change={escaped}")
            check(code == 400, f"PUT /api/notify?change={escaped}: {code}, 400 expected")
        code = await asyncio.to_thread(put, port, "/api/notify?change=caf%C3%A9")
        got = await client.next()
        check(code == 200 and got is not None and got[1] == "caf\u00e9",
              f"the client after refused changes: {code} {got and got[1]!r} (connection {ws.state.name})")


class CurlAndWebsocket(kit.PeerTest):
    def test_curl_and_websocket_clients_drive_the_api(self):
        args = kit.args
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "web", "sub"))
            with open(os.path.join(folder, "web", "index.html"), "w") as f:
                f.write("<p>home</p>")
            with open(os.path.join(folder, "secret.txt"), "w") as f:
                f.write("SECRET")
            server = subprocess.Popen([args.server, args.device, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
            try:
                port = int(server.stdout.readline())
                check_routes(args, port, folder)
                asyncio.run(check_notifications(port, server))
                asyncio.run(check_changes_that_are_not_text(port))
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
    parser.add_argument("--curl", required=True)
    parser.add_argument("--device", required=True)
    # The servers it starts listen in a network namespace of the test's own, never on the machine's loopback.
    kit.main(parser, lambda _: kit.enter_private_network())
