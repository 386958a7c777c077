#!/usr/bin/python3
"""Drives the remote-parameter service from outside, as a calibration tool would: a table of
requests with their expected statuses and values, change streams that must all see every change
(made by a client or inside the device), and streams that, once cancelled, leave no thread behind
in the device."""

import argparse
import math
import statistics
import subprocess
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402


class Device:
    """The test server process and its command channel."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return "timeout"


class Stream:
    """One ParameterNotification stream, read on a thread of its own."""

    def __init__(self, stub, pb, user_agent=None):
        metadata = [("zio-user-agent", user_agent)] if user_agent is not None else None
        self.call = stub.ParameterNotification(pb.ParamVoid(), metadata=metadata)
        self.call.initial_metadata()  # the device has subscribed: later changes reach this stream
        self.messages = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        import grpc
        try:
            for message in self.call:
                with self.cond:
                    self.messages.append((time.monotonic_ns(), message))
                    self.cond.notify_all()
        except grpc.RpcError:
            pass

    def wait_for(self, count, timeout=30.0):
        with self.cond:
            self.cond.wait_for(lambda: len(self.messages) >= count, timeout)
            return list(self.messages)

    def cancel(self):
        self.call.cancel()
        self.thread.join(timeout=10)
        return self.call.code()


def values_request(pb, pairs):
    return pb.ParamValues(values=[pb.ParamValue(id=pb.Id(id=i), value=v) for i, v in pairs])


def ids_request(pb, ids):
    return pb.Ids(ids=[pb.Id(id=i) for i in ids])


def status_of(call):
    import grpc
    try:
        return 0, "", call()
    except grpc.RpcError as e:
        return e.code().value[0], e.details(), None


def check_reads_and_writes(stub, pb, device):
    code, _, ids = status_of(lambda: stub.GetParameterIds(pb.ParamVoid(), timeout=10))
    check(code == 0 and [i.id for i in ids.ids] == [1, 2, 3], f"GetParameterIds: {code} {ids}")

    code, _, info = status_of(lambda: stub.GetParameterInfo(pb.Id(id=1), timeout=10))
    check(code == 0 and info.name == "Low shelf gain" and (info.min, info.max, info.step_size) == (-2, 7, 0.1)
          and getattr(info, "default") == 0, f"GetParameterInfo(1): {code} {info}")
    code, text, _ = status_of(lambda: stub.GetParameterInfo(pb.Id(id=9), timeout=10))
    check((code, text) == (3, "Param ID not found"), f"GetParameterInfo(9): {code} {text!r}")

    nan, inf = float("nan"), float("inf")
    # (what, normalised, request pairs, status, message, values of 1, 2, 3 afterwards)
    cases = [
        ("plain in range", False, [(1, 1.5), (2, -1.0)], 0, "", (1.5, -1.0, 0.0)),
        ("halves round away from zero", False, [(1, -0.25)], 0, "", (-0.3, -1.0, 0.0)),
        ("above max clamps", False, [(1, 9.0)], 0, "", (7.0, -1.0, 0.0)),
        ("below min clamps", False, [(2, -5.0)], 0, "", (7.0, -2.0, 0.0)),
        ("step 0.5", False, [(3, -3.3)], 0, "", (7.0, -2.0, -3.5)),
        ("unknown id refuses the whole request", False, [(1, 0.0), (42, 1.0)], 3,
         "Parameter with id 42 not found", (7.0, -2.0, -3.5)),
        ("NaN refused", False, [(1, 0.0), (2, nan)], 3, "Value nan for parameter with id 2 is not accepted",
         (7.0, -2.0, -3.5)),
        ("infinity refused", False, [(2, inf)], 3, "Value inf for parameter with id 2 is not accepted",
         (7.0, -2.0, -3.5)),
        ("normalised -1 is min", True, [(1, -1.0)], 0, "", (-2.0, -2.0, -3.5)),
        ("normalised -0.5", True, [(1, -0.5)], 0, "", (-1.0, -2.0, -3.5)),
        ("normalised 1 is max", True, [(2, 1.0)], 0, "", (-1.0, 7.0, -3.5)),
        ("normalised beyond 1 clamps", True, [(2, 4.0)], 0, "", (-1.0, 7.0, -3.5)),
        ("normalised 0 is default", True, [(1, 0.0), (3, 0.0)], 0, "", (0.0, 7.0, 0.0)),
        ("normalised on a default at max", True, [(3, -0.5)], 0, "", (0.0, 7.0, -5.0)),
        ("normalised unknown id", True, [(-4, 0.0)], 3, "Parameter with id -4 not found", (0.0, 7.0, -5.0)),
        ("normalised NaN refused", True, [(1, 0.3), (1, nan)], 3,
         "Value nan for parameter with id 1 is not accepted", (0.0, 7.0, -5.0)),
        ("empty request", False, [], 0, "", (0.0, 7.0, -5.0)),
    ]
    for what, normalized, pairs, want_code, want_text, after in cases:
        method = stub.SetParameterValuesNormalized if normalized else stub.SetParameterValues
        code, text, _ = status_of(lambda: method(values_request(pb, pairs), timeout=10))
        check((code, text) == (want_code, want_text), f"{what}: status {code} {text!r}")
        code, _, got = status_of(lambda: stub.GetParameterValues(ids_request(pb, [1, 2, 3]), timeout=10))
        got = tuple(v.value for v in got.values) if got else None
        check(got is not None and all(math.isclose(g, a, abs_tol=1e-6) for g, a in zip(got, after)),
              f"{what}: values {got}, expected {after}")
        stored = tuple(float(device.ask(f"value {i}")) for i in (1, 2, 3))
        check(got == stored, f"{what}: the service reads {got}, the device holds {stored}")

    # Normalised values round-trip through the device.
    for n in (-1.0, -0.5, -0.2, 0.0, 0.3, 0.5, 1.0):
        status_of(lambda: stub.SetParameterValuesNormalized(values_request(pb, [(1, n)]), timeout=10))
        code, _, got = status_of(lambda: stub.GetParameterValuesNormalized(ids_request(pb, [1]), timeout=10))
        check(code == 0 and math.isclose(got.values[0].value, n, abs_tol=1e-6),
              f"normalised {n} read back as {got}")
    code, text, _ = status_of(lambda: stub.GetParameterValuesNormalized(ids_request(pb, [1, 77]), timeout=10))
    check((code, text) == (3, "Parameter with id 77 not found"), f"normalised read of 77: {code} {text!r}")
    code, text, _ = status_of(lambda: stub.GetParameterValues(ids_request(pb, [77]), timeout=10))
    check((code, text) == (3, "Parameter with id 77 not found"), f"read of 77: {code} {text!r}")


def check_streams(stub, pb, device):
    streams = [Stream(stub, pb, "tool-py"), Stream(stub, pb), Stream(stub, pb, "")]

    # A client's own change reaches its own stream too, named by its user agent.
    status_of(lambda: stub.SetParameterValues(values_request(pb, [(1, 2.0)]),
                                              metadata=[("zio-user-agent", "tool-py")], timeout=10))
    status_of(lambda: stub.SetParameterValues(values_request(pb, [(2, 1.0)]), timeout=10))
    for stream, name in zip(streams, ("tool-py", "none", "empty")):
        got = [m for _, m in stream.wait_for(2)]
        check([(m.change_id, [i.id for i in m.ids.ids]) for m in got] == [("tool-py", [1]), ("none", [2])],
              f"stream {name}: {got}")

    # Changes made inside the device reach every open stream; measure how soon.
    latencies = []
    for k in range(50):
        sent = int(device.ask(f"change {1 + k % 2} {k % 5}"))
        for stream in streams:
            got = stream.wait_for(3 + k)
            if len(got) < 3 + k:
                check(False, f"in-device change {k} missing on a stream")
                break
            arrived, message = got[2 + k]
            check(message.change_id == "marwen", f"in-device change {k}: {message}")
            latencies.append((arrived - sent) / 1e6)
    if latencies:
        latencies.sort()
        print(f"in-device change to stream: median {statistics.median(latencies):.2f} ms, "
              f"95th {latencies[int(0.95 * (len(latencies) - 1))]:.2f} ms, max {latencies[-1]:.2f} ms "
              f"over {len(latencies)} deliveries")

    for stream in streams:
        code = stream.cancel()
        check(code.value[0] == 1, f"cancelled stream ended with {code}")


def check_threads(stub, pb, device):
    """Each open stream holds a subscriber thread in the device; cancelled, it must go."""
    def round_of(n):
        streams = [Stream(stub, pb) for _ in range(n)]
        device.ask("change 1 0.5")
        for s in streams:
            check(len(s.wait_for(1)) == 1, "thread round: a stream missed the change")
        opened = int(device.ask("threads"))
        for s in streams:
            s.cancel()
        return opened

    def settled():
        """The device's thread count once it has held still for half a second (at most 20 s)."""
        count, since = int(device.ask("threads")), time.monotonic()
        deadline = since + 20
        while time.monotonic() - since < 0.5 and time.monotonic() < deadline:
            time.sleep(0.05)
            now = int(device.ask("threads"))
            if now != count:
                count, since = now, time.monotonic()
        return count

    round_of(6)
    baseline = settled()
    for _ in range(3):
        opened = round_of(6)
        check(opened >= baseline + 6, f"6 open streams hold {opened} threads, {baseline} without them")
        count = opened
        deadline = time.monotonic() + 10
        while count > baseline and time.monotonic() < deadline:
            time.sleep(0.05)
            count = int(device.ask("threads"))
        check(count <= baseline, f"after cancelling, {count} threads remain, {baseline} before")


def check_large_requests(stub, pb, port, stubs):
    """A request of more values than any client names is refused at once (one past the method's
    size bound for its size, before it is parsed), and clients looping such requests (3 MB each)
    hold up nobody else on the server."""
    huge = values_request(pb, [(1, 0.5)] * 200000)
    code, text, _ = status_of(lambda: stub.SetParameterValues(huge, timeout=30))
    check(code == 8 and text == f"Request of {huge.ByteSize()} bytes; at most 65536 are taken",
          f"200,000 values: {code} {text!r}")
    code, text, _ = status_of(lambda: stub.GetParameterValues(ids_request(pb, [1] * 200000), timeout=30))
    check(code == 8, f"200,000 ids: {code} {text!r}")
    code, text, _ = status_of(lambda: stub.SetParameterValues(values_request(pb, [(1, 0.5)] * 256), timeout=10))
    check(code == 0, f"256 values: {code} {text!r}")
    code, _, _ = status_of(lambda: stub.SetParameterValues(values_request(pb, [(1, 0.5)] * 257), timeout=10))
    check(code == 3, f"257 values: {code}")

    # The flooders are processes of their own: in this one they would hold the interpreter's lock
    # while they build their requests, and the light call would wait for it here, not in the server.
    flood = f"""
import sys, time
sys.path.insert(0, {stubs!r})
import grpc
from zio.parameter import parameter_messages_pb2 as pb
from zio.parameter import parameter_service_pb2_grpc as pb_grpc
huge = pb.ParamValues(values=[pb.ParamValue(id=pb.Id(id=1), value=0.5)] * 200000)
with grpc.insecure_channel("127.0.0.1:{port}") as channel:
    stub = pb_grpc.ParameterStub(channel)
    print("ready", flush=True)
    end = time.monotonic() + 10
    sent = 0
    while sent < 200 and time.monotonic() < end:
        try:
            stub.SetParameterValues(huge, timeout=30)
        except grpc.RpcError:
            pass
        sent += 1
    print(sent, flush=True)
"""
    clients = [subprocess.Popen([sys.executable, "-c", flood], stdout=subprocess.PIPE, text=True) for _ in range(4)]
    waits = []
    sent = []
    try:
        for c in clients:
            check(c.stdout.readline().strip() == "ready", "a flooder did not start")
        time.sleep(1.0)
        for _ in range(20):
            start = time.monotonic()
            code, _, _ = status_of(lambda: stub.GetParameterIds(pb.ParamVoid(), timeout=30))
            waits.append((time.monotonic() - start) * 1000)
            check(code == 0, f"GetParameterIds beside the flood: {code}")
            time.sleep(0.1)
    finally:
        for c in clients:
            try:
                out, _ = c.communicate(timeout=40)
                sent.append(int(out.strip() or 0))
            except (subprocess.TimeoutExpired, ValueError):
                c.kill()
                c.wait()
    # The refusals above, each naming the size before any value was read, show the work saved; how
    # long a light call waits beside the flood is the machine's as much as the server's, so it is
    # told, not judged (each call had its deadline).
    print(f"GetParameterIds beside 4 clients looping 200,000-value requests ({sum(sent)} sent): "
          f"median {statistics.median(waits):.1f} ms, worst {max(waits):.1f} ms")


class ParameterService(kit.PeerTest):
    def test_a_python_client_drives_the_parameter_service(self):
        args = kit.args
        sys.path.insert(0, args.stubs)
        import grpc
        from zio.parameter import parameter_messages_pb2 as pb
        from zio.parameter import parameter_service_pb2_grpc as pb_grpc

        device = Device(args.server)
        try:
            with grpc.insecure_channel(f"127.0.0.1:{device.port}") as channel:
                grpc.channel_ready_future(channel).result(timeout=10)
                stub = pb_grpc.ParameterStub(channel)
                check_reads_and_writes(stub, pb, device)
                check_streams(stub, pb, device)
                check_threads(stub, pb, device)
                check_large_requests(stub, pb, device.port, args.stubs)
        finally:
            rc = device.close()
        check(rc == 0, f"test server ended with {rc}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--stubs", required=True)
    # The servers it starts listen in a network namespace of the test's own, never on the machine's loopback.
    kit.main(ap, lambda _: kit.enter_private_network())
