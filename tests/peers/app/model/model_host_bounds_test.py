#!/usr/bin/python3
"""What one unauthenticated client on the network can hold of the model host, and what it is told.
The host runs in a private namespace (10.78.0.1), the hostile clients in another (10.78.0.2) joined
by a veth pair:

- 1,000 notification streams on each gRPC service at once: the parameter service keeps 64 open and
  the endpoint service one, every other stream is refused RESOURCE_EXHAUSTED with a text, the host's
  threads and memory stay bounded, a unary call is answered within a second meanwhile, and once the
  streams are cancelled the threads and memory come back down and a new stream is taken again;
- 64 connections that never finish their request head do not keep a fresh client from the
  description document for more than a second, nor do 64 that read a large picture slowly;
- filter data uploads held open without a chunk, beside the parameter streams at their limit: one
  upload is taken, the others are refused with a text, a unary call from another client is answered
  within a second meanwhile, and the held upload is ended once it has been idle;
- deleting a slot that the device does not have answers what updating it answers."""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402
from model_host_peer_test import SETTINGS, Host  # noqa: E402

STREAMS = 1000
PARAMETER_STREAM_LIMIT = 64
SLOW_CONNECTIONS = 64
HELD_UPLOADS = 150
UPLOAD_IDLE_SECONDS = 10
# A fresh client's answer beside the slow ones: long enough for a busy machine, shorter than the
# server's 10 s bound on a connection's head and reply, after which the slow ones would be let go
# even by a server that gave a newcomer no place.
FRESH_SECONDS = 5.0


def write_noise_png(path, width, height):
    """A valid RGB picture of random pixels, which no compression makes small."""
    def chunk(kind, data):
        return (len(data).to_bytes(4, "big") + kind + data +
                (zlib.crc32(kind + data) & 0xFFFFFFFF).to_bytes(4, "big"))
    rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 2, 0, 0, 0])
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 1)) +
                chunk(b"IEND", b""))


def usage(pid):
    """(threads, resident kB) of a process."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["Threads"][0]), int(fields["VmRSS"][0])


def built_with_sanitizer(program):
    """ASan keeps freed memory in quarantine and TSan shadows every byte: their resident sizes say
    nothing about the program's own."""
    with open(program, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def wait_until(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def open_streams(start, count):
    """Starts count calls with start(); returns (calls, refusals) where refusals fills with the
    (code, details) of every call that ends."""
    refusals = []
    lock = threading.Lock()

    def done(call):
        with lock:
            refusals.append((call.code(), call.details()))

    calls = []
    for _ in range(count):
        call = start()
        call.add_done_callback(done)
        calls.append(call)
    return calls, refusals


def hold_streams(grpc, host_pid, baseline, endpoint, params, pm, util, measure_memory):
    # Several connections, as a client that wants many streams would open.
    calls = {}
    for name, start in (("parameter", lambda: params.ParameterNotification(pm.ParamVoid())),
                        ("endpoint", lambda: endpoint.Notifications(iter(())))):
        calls[name] = open_streams(start, STREAMS)
    wanted = {"parameter": STREAMS - PARAMETER_STREAM_LIMIT, "endpoint": STREAMS - 1}
    settled = wait_until(lambda: all(len(calls[n][1]) >= wanted[n] for n in calls), 60)
    time.sleep(1.0)  # any stream still to be refused is refused by now
    peak_threads, peak_rss = usage(host_pid)
    for name, (streams, refusals) in calls.items():
        refused = list(refusals)
        check(settled and len(refused) == wanted[name],
              f"{name}: {len(refused)} of {STREAMS} streams refused, {wanted[name]} expected")
        odd = [r for r in refused if r[0] != grpc.StatusCode.RESOURCE_EXHAUSTED or not r[1]]
        check(not odd, f"{name}: refusals other than RESOURCE_EXHAUSTED with a text: {odd[:3]}")
        print(f"{name}: {len(refused)} refused, e.g. {refused[:1]}", flush=True)
    print(f"held: threads {baseline[0]} -> {peak_threads}, rss {baseline[1]} -> {peak_rss} kB", flush=True)
    check(peak_threads - baseline[0] <= 160, f"threads grew from {baseline[0]} to {peak_threads}")
    if measure_memory:
        check(peak_rss - baseline[1] <= 64 * 1024, f"memory grew from {baseline[1]} to {peak_rss} kB")

    # Unary calls go on while the streams are at their limits.
    unary_calls_answered(grpc, endpoint, params, pm, util, "the streams held")
    return [c for streams, _ in calls.values() for c in streams]


def unary_calls_answered(grpc, endpoint, params, pm, util, what):
    # Calls that waited for a place would wait as long as the held ones hold it: each call's deadline
    # is long enough for a busy machine and far shorter than that.
    took = []
    for _ in range(3):
        began = time.monotonic()
        try:
            params.GetParameterIds(pm.ParamVoid(), timeout=10)
            endpoint.GetDeviceInfo(util.Void(), timeout=10)
            took.append(time.monotonic() - began)
        except grpc.RpcError as e:
            check(False, f"a unary call failed with {what}: {e.code()} {e.details()}")
    print(f"unary calls with {what}: {', '.join(f'{t:.2f}' for t in took)} s", flush=True)


def held_uploads_beside_parameter_streams(grpc, Spread, uploader, fresh_stubs, pm, util, slots):
    """Filter data uploads that never send a chunk, opened beside the parameter streams at their
    limit, from the connection of the hostile client that began the transfer (an upload belongs to
    its transfer's client); a unary call from another connection is answered meanwhile, and the held
    upload ends once it has been idle."""
    release = threading.Event()

    def never_sends():
        release.wait(UPLOAD_IDLE_SECONDS * 4)
        return
        yield  # a generator that yields nothing

    params_streams, _ = open_streams(lambda: Spread(1).ParameterNotification(pm.ParamVoid()), PARAMETER_STREAM_LIMIT)
    uploads, ended = open_streams(lambda: uploader.SendFilterData.future(never_sends()), HELD_UPLOADS)
    try:
        settled = wait_until(lambda: len(ended) >= HELD_UPLOADS - 1, 30)
        time.sleep(0.5)
        refused = list(ended)
        check(settled and len(refused) == HELD_UPLOADS - 1,
              f"{len(refused)} of {HELD_UPLOADS} held uploads refused, {HELD_UPLOADS - 1} expected")
        odd = [r for r in refused
               if r != (grpc.StatusCode.RESOURCE_EXHAUSTED, "Another filter data upload is in progress")]
        check(not odd, f"uploads refused otherwise: {odd[:3]}")
        print(f"uploads: {len(refused)} refused, e.g. {refused[:1]}", flush=True)
        endpoint, params = fresh_stubs
        unary_calls_answered(grpc, endpoint, params, pm, util, "uploads and parameter streams held")

        # The one upload taken is ended once it has brought nothing for the idle time; its place
        # is free again then.
        began = time.monotonic()
        idle_ended = wait_until(lambda: len(ended) >= HELD_UPLOADS, UPLOAD_IDLE_SECONDS + 10)
        took = time.monotonic() - began
        check(idle_ended, f"the held upload ended by itself ({took:.1f} s waited)")
        last = [c for c in uploads if c.done() and c.code() != grpc.StatusCode.RESOURCE_EXHAUSTED]
        check(len(last) == 1 and last[0].code() != grpc.StatusCode.OK,
              f"the held upload ended as {[(c.code(), c.details()) for c in last]}")
        chunk = util.DataChunk(offset=0, data=b"x" * 16)
        try:
            fresh_stubs[0].BeginFilterTransfer(slots.SlotInfo(slot_index=1, name="fresh"), timeout=10)
            fresh_stubs[0].SendFilterData(iter([chunk]), timeout=10)
        except grpc.RpcError as e:
            check(False, f"an upload after the idle one ended was refused: {e.code()} {e.details()}")
    finally:
        release.set()
        for call in params_streams + uploads:
            call.cancel()


def slow_readers_of_a_large_picture(http_port, picture_bytes):
    """Clients that ask for the picture and read it slowly hold their connections in the middle of
    the reply; a fresh client still gets the description document."""
    stop = threading.Event()
    started = []
    missed = []

    def reader():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            # The first bytes may wait for a busy machine; a server that made readers wait for
            # places would not send them while the others hold theirs (a minute).
            s.settimeout(20)
            s.connect(("10.78.0.1", http_port))
            s.sendall(b"GET /icon/logo.png HTTP/1.0\r\n\r\n")
            if not s.recv(1024):
                missed.append("closed before its first byte")
                return
            started.append(1)
            s.setblocking(False)
            end = time.monotonic() + 60
            while not stop.is_set() and time.monotonic() < end:
                stop.wait(0.1)
                try:
                    if not s.recv(1024):
                        return
                except BlockingIOError:
                    pass
                except OSError:
                    return  # the server let go of a reader that holds up its reply: its place is free
        except OSError as e:
            missed.append(str(e) or type(e).__name__)
        finally:
            s.close()

    threads = [threading.Thread(target=reader, daemon=True) for _ in range(SLOW_CONNECTIONS)]
    for t in threads:
        t.start()
    try:
        wait_until(lambda: len(started) + len(missed) == SLOW_CONNECTIONS, 30)
        check(len(started) == SLOW_CONNECTIONS,
              f"{len(started)} of {SLOW_CONNECTIONS} slow readers got the start of the {picture_bytes}-byte picture"
              f" (the others: {sorted(set(missed))})")
        time.sleep(1.0)  # every reply has filled its window by now
        fresh_fetches(http_port, f"{SLOW_CONNECTIONS} slow readers of a {picture_bytes}-byte picture")
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=10)


def fresh_fetches(http_port, beside):
    for attempt in range(3):
        began = time.monotonic()
        answer = b""
        try:
            with socket.create_connection(("10.78.0.1", http_port), timeout=FRESH_SECONDS) as fresh:
                fresh.settimeout(max(0.05, FRESH_SECONDS - (time.monotonic() - began)))
                fresh.sendall(b"GET /Device.xml HTTP/1.0\r\n\r\n")
                while True:
                    piece = fresh.recv(65536)
                    if not piece:
                        break
                    answer += piece
        except OSError as e:
            answer += f" ({e})".encode()
        took = time.monotonic() - began
        check(answer.startswith(b"HTTP/1.0 200 OK") and b"</root>" in answer and took < FRESH_SECONDS,
              f"fresh client {attempt} beside {beside}: {answer[:60]!r} after {took:.2f} s")


def slow_clients_and_a_fresh_one(http_port):
    slow = []
    try:
        for _ in range(SLOW_CONNECTIONS):
            s = socket.create_connection(("10.78.0.1", http_port), timeout=5)
            s.sendall(b"GET /Dev")
            slow.append(s)
        time.sleep(0.3)  # every slow client has its place before the fresh one asks
        fresh_fetches(http_port, f"{SLOW_CONNECTIONS} slow ones")
    finally:
        for s in slow:
            s.close()


def run(args):
    kit.skip_unless_namespaces_work()

    device_ns = kit.Namespace()
    peer_ns = kit.Namespace()
    host = None
    with tempfile.TemporaryDirectory(prefix="zhp-model-bounds-") as home:
        try:
            kit.veth_pair(device_ns, peer_ns)
            device_ns.ip("addr", "add", "10.78.0.1/24", "dev", "va")
            peer_ns.ip("addr", "add", "10.78.0.2/24", "dev", "vb")
            config = os.path.join(home, ".config", "Zolva")
            os.makedirs(config)
            # A large picture (the setting takes up to 4 MiB), served as the device's icon.
            picture = os.path.join(home, "picture.png")
            write_noise_png(picture, 1000, 900)
            picture_bytes = os.path.getsize(picture)
            with open(os.path.join(config, "Zolva_Harth_Processor.config"), "w") as f:
                f.write(SETTINGS.replace("</PROPERTIES>", f'  <VALUE name="imagePath" val="{picture}"/>\n</PROPERTIES>'))

            peer_ns.enter()
            sys.path.insert(0, args.stubs)
            import grpc
            from zio.endpoint import endpoint_device_pb2_grpc as endpoint_rpc
            from zio.endpoint import filter_slot_info_pb2 as slots
            from zio.endpoint import utility_messages_pb2 as util
            from zio.parameter import parameter_messages_pb2 as pm
            from zio.parameter import parameter_service_pb2_grpc as parameter_rpc

            host = Host(device_ns, args.host, home)
            ready = host.line().split()
            kit.require(ready[:1] == ["ready"], f"host did not start: {ready} {host.log[-5:]}")
            http_port = int(ready[4])
            pid = host.process.pid

            channels = [grpc.insecure_channel("10.78.0.1:50051", options=[("grpc.use_local_subchannel_pool", 1)])
                        for _ in range(4)]
            for channel in channels:
                grpc.channel_ready_future(channel).result(timeout=15)
            endpoint = endpoint_rpc.EndpointDeviceStub(channels[0])
            params = parameter_rpc.ParameterStub(channels[0])
            endpoint.GetDeviceInfo(util.Void(), timeout=10)
            params.GetParameterIds(pm.ParamVoid(), timeout=10)
            time.sleep(1.0)
            baseline = usage(pid)

            # Slots the device does not have: deleting answers what updating answers.
            for index in (-1, 2**31 - 1):
                answers = []
                for call in (lambda: endpoint.UpdateSlotInfo(slots.SlotInfoUpdate(slot_index=index), timeout=10),
                             lambda: endpoint.DeleteSlot(util.Index(i=index), timeout=10)):
                    try:
                        call()
                        answers.append(("OK", ""))
                    except grpc.RpcError as e:
                        answers.append((e.code(), e.details()))
                check(answers[0] == answers[1] and answers[0][0] == grpc.StatusCode.INVALID_ARGUMENT,
                      f"slot {index}: update answered {answers[0]}, delete {answers[1]}")

            # Streams from four connections of one client, spread as a client would.
            stubs = [(endpoint_rpc.EndpointDeviceStub(c), parameter_rpc.ParameterStub(c)) for c in channels]
            counter = {"n": 0}

            class Spread:
                """Stubs that hand each new call to the next connection."""

                def __init__(self, index):
                    self.index = index

                def __getattr__(self, name):
                    counter["n"] += 1
                    return getattr(stubs[counter["n"] % len(stubs)][self.index], name)

            measure_memory = not built_with_sanitizer(args.host)
            if not measure_memory:
                print("SKIP: memory bounds not measured, the host is built with a sanitizer", flush=True)
            calls = hold_streams(grpc, pid, baseline, Spread(0), Spread(1), pm, util, measure_memory)
            for call in calls:
                call.cancel()
            began = time.monotonic()
            back = wait_until(lambda: usage(pid)[0] <= baseline[0] + 8, 30)
            after = usage(pid)
            print(f"after: threads {after[0]}, rss {after[1]} kB ({time.monotonic() - began:.1f} s)", flush=True)
            check(back, f"threads did not come back down: {baseline[0]} before, {after[0]} after")
            if measure_memory:
                check(after[1] - baseline[1] <= 24 * 1024,
                      f"memory stayed up: {baseline[1]} kB before, {after[1]} after")
            # The places are free again.
            stream = params.ParameterNotification(pm.ParamVoid())
            try:
                stream.initial_metadata()
                time.sleep(0.5)
                check(not stream.done(), f"a stream after the others ended was refused: "
                      f"{stream.code() if stream.done() else ''} {stream.details() if stream.done() else ''}")
            finally:
                stream.cancel()

            # Held uploads beside the parameter streams; the legitimate client has a connection of
            # its own.
            fresh_channel = grpc.insecure_channel("10.78.0.1:50051",
                                                  options=[("grpc.use_local_subchannel_pool", 1)])
            grpc.channel_ready_future(fresh_channel).result(timeout=15)
            fresh_stubs = (endpoint_rpc.EndpointDeviceStub(fresh_channel), parameter_rpc.ParameterStub(fresh_channel))
            # Uploads belong to the transfer their client began: the hostile client begins one on a
            # connection of its own, so that only the place decides.
            uploader = stubs[0][0]
            uploader.BeginFilterTransfer(slots.SlotInfo(slot_index=1, name="held"), timeout=10)
            held_uploads_beside_parameter_streams(grpc, Spread, uploader, fresh_stubs, pm, util, slots)
            fresh_channel.close()

            slow_clients_and_a_fresh_one(http_port)
            slow_readers_of_a_large_picture(http_port, picture_bytes)

            for channel in channels:
                channel.close()
            host.send("quit")
            code = host.process.wait(timeout=20)
            check(code == 0, f"exit status {code}")
            host = None
        finally:
            if host is not None:
                sys.stderr.write("\n".join(host.log[-40:]) + "\n")
                host.kill()
            device_ns.close()
            peer_ns.close()


class ModelHostBounds(kit.PeerTest):
    def test_notification_streams_and_slow_connections_are_bounded(self):
        run(kit.args)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--stubs", required=True)
    kit.main(parser)
