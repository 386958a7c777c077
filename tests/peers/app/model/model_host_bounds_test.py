#!/usr/bin/python3
"""What one unauthenticated client on the network can hold of the model host, and what it is told.
The host runs in a private namespace (10.78.0.1), the hostile clients in another (10.78.0.2) joined
by a veth pair:

- 1,000 notification streams on each gRPC service at once: the parameter service keeps 64 open and
  the endpoint service one, every other stream is refused RESOURCE_EXHAUSTED with a text, the host's
  threads and memory stay bounded, a unary call is answered within a second meanwhile, and once the
  streams are cancelled the threads and memory come back down and a new stream is taken again;
- 64 connections that never finish their request head do not keep a fresh client from the
  description document for more than a second;
- deleting a slot that the device does not have answers what updating it answers."""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402
from model_host_peer_test import SETTINGS, Host  # noqa: E402

STREAMS = 1000
PARAMETER_STREAM_LIMIT = 64
SLOW_CONNECTIONS = 64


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
    for _ in range(3):
        began = time.monotonic()
        try:
            params.GetParameterIds(pm.ParamVoid(), timeout=5)
            endpoint.GetDeviceInfo(util.Void(), timeout=5)
            took = time.monotonic() - began
            check(took < 1.0, f"two unary calls took {took:.2f} s with the streams held")
        except grpc.RpcError as e:
            check(False, f"a unary call failed with the streams held: {e.code()} {e.details()}")
    return [c for streams, _ in calls.values() for c in streams]


def slow_clients_and_a_fresh_one(http_port):
    slow = []
    try:
        for _ in range(SLOW_CONNECTIONS):
            s = socket.create_connection(("10.78.0.1", http_port), timeout=5)
            s.sendall(b"GET /Dev")
            slow.append(s)
        time.sleep(0.3)  # every slow client has its place before the fresh one asks
        for attempt in range(3):
            began = time.monotonic()
            answer = b""
            try:
                with socket.create_connection(("10.78.0.1", http_port), timeout=1) as fresh:
                    fresh.settimeout(max(0.05, 1 - (time.monotonic() - began)))
                    fresh.sendall(b"GET /Device.xml HTTP/1.0\r\n\r\n")
                    while True:
                        piece = fresh.recv(65536)
                        if not piece:
                            break
                        answer += piece
            except OSError as e:
                answer += f" ({e})".encode()
            took = time.monotonic() - began
            check(answer.startswith(b"HTTP/1.0 200 OK") and b"</root>" in answer and took < 1.0,
                  f"fresh client {attempt} beside {SLOW_CONNECTIONS} slow ones: {answer[:60]!r} after {took:.2f} s")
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
            with open(os.path.join(config, "Zolva_Harth_Processor.config"), "w") as f:
                f.write(SETTINGS)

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

            slow_clients_and_a_fresh_one(http_port)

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
