#!/usr/bin/python3
"""The model host with the descriptor limit of a desktop session (1024 open files), against 1,100
REST connections from one peer that each send part of a request head and then wait: the server ends
every one of them (those beyond its per-peer bound at once, the rest at their deadline), and while
they are open and after they have ended, the REST API answers (a refusal with a Retry-After while
the peer's newest heads are all under way is followed as a client would) and the device service
(gRPC) answers on its port, read after read of the interface addresses. First with a soft limit of
1024 under a higher hard one (the host raises its soft limit to the hard one at start), then with
both at 1024. No "port" setting: the gRPC port is picked at start and must stay the one the host
announced. Two namespaces joined by a veth pair: device 10.79.0.1, peer 10.79.0.2."""

import argparse
import os
import queue
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402
from model_host_peer_test import SETTINGS, Host  # noqa: E402

HEADS = 1100
DEVICE = "10.79.0.1"


class LimitedHost(Host):
    """The model host started under prlimit with the given descriptor limits."""

    def __init__(self, ns, program, home, soft, hard):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        env.pop("ZHP_LOG_LEVEL", None)
        self.process = ns.popen(["/usr/bin/prlimit", f"--nofile={soft}:{hard}", program], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.log = []
        self.reader = threading.Thread(target=lambda: [self.log.append(l.rstrip("\n")) for l in self.process.stderr],
                                       daemon=True)
        self.reader.start()
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l.strip()) for l in self.process.stdout], daemon=True).start()


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def rest_answers(port, timeout=5):
    """Whether a GET is answered 200 within `timeout` seconds. While the peer's connections are all
    under way (heads only just sent) the server refuses a newcomer with 503 and a Retry-After, as a
    browser is told to come back; the client here comes back when it is told to."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return False
        try:
            with urllib.request.urlopen(f"http://{DEVICE}:{port}/api/active-slot", timeout=left) as r:
                return r.status == 200
        except urllib.error.HTTPError as e:
            if e.code != 503:
                return False
            try:
                after = float(e.headers.get("Retry-After", ""))
            except ValueError:
                return False
            time.sleep(min(after, max(0.0, end - time.monotonic())))
        except Exception:
            return False


def grpc_answers(port, endpoint_rpc, util, grpc, timeout=5):
    try:
        with grpc.insecure_channel(f"{DEVICE}:{port}", options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
            endpoint_rpc.EndpointDeviceStub(channel).GetDeviceInfo(util.Void(), timeout=timeout)
        return True
    except grpc.RpcError:
        return False


def partial_heads(port):
    """HEADS connections that each sent the start of a request head; those the server cannot take
    wait in its backlog or are refused, which is the server's right."""
    held = []
    for _ in range(HEADS):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.connect((DEVICE, port))
            s.sendall(b"GET /api/active-slot HTTP/1.1\r\nHost: device\r\n")
        except OSError:
            s.close()
            continue
        held.append(s)
    return held


def ended_by_server(held, within):
    """How many of the connections the server ends (an end of stream or a reset) within `within`
    seconds; they send nothing more meanwhile."""
    ended = 0
    with selectors.DefaultSelector() as sel:
        for s in held:
            sel.register(s, selectors.EVENT_READ)
        end = time.monotonic() + within
        while ended < len(held) and time.monotonic() < end:
            for key, _ in sel.select(timeout=1):
                try:
                    data = key.fileobj.recv(1)
                except ConnectionResetError:
                    data = b""
                except BlockingIOError:
                    continue
                if data:
                    continue  # an answer to a head that never ended would be a fault of its own
                sel.unregister(key.fileobj)
                ended += 1
    return ended


def round_with(device_ns, program, home, soft, hard, rpc):
    host = LimitedHost(device_ns, program, home, soft, hard)
    try:
        ready = host.line().split()
        kit.require(ready[:1] == ["ready"], f"host did not start: {ready} {host.log[-5:]}")
        grpc_port, rest_port = int(ready[2]), int(ready[6])
        rpc = (grpc_port,) + rpc
        what = f"soft {soft}, hard {hard}"
        limit = open_files_limit(host.process.pid)
        check(limit is not None and limit[0] == limit[1], f"{what}: the host's open files limit {limit}")
        check(rest_answers(rest_port) and grpc_answers(*rpc), f"{what}: REST and gRPC answer at start")

        held = partial_heads(rest_port)
        print(f"{what}: {len(held)} partial heads open")
        if soft < hard:
            # The host took the hard limit: the heads leave it descriptors to serve with.
            check(rest_answers(rest_port, 10), f"{what}: REST answers beside {len(held)} partial heads")
            check(grpc_answers(*rpc, timeout=10), f"{what}: gRPC answers beside {len(held)} partial heads")
        else:
            time.sleep(3)  # the address reads meanwhile
        # The server ends every head that does not go on, by its deadline at the latest.
        ended = ended_by_server(held, 40)
        check(ended == len(held), f"{what}: the server ended {ended} of {len(held)} partial heads")
        for s in held:
            s.close()

        # Served again within seconds, on the same ports, and still through two more reads of the
        # interface addresses.
        end = time.monotonic() + 20
        while not (rest_answers(rest_port, 2) and grpc_answers(*rpc, timeout=2)) and time.monotonic() < end:
            time.sleep(0.5)
        failures = []
        watch_end = time.monotonic() + 11
        while time.monotonic() < watch_end:
            if not rest_answers(rest_port):
                failures.append("REST")
            if not grpc_answers(*rpc):
                failures.append("gRPC")
            time.sleep(1)
        check(not failures, f"{what}: after the heads closed, unanswered: {failures} {host.log[-5:]}")
        host.send("quit")
        check(host.process.wait(timeout=30) == 0, f"{what}: the host did not end cleanly")
    finally:
        host.kill()


def run(args):
    kit.skip_unless_namespaces_work()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < HEADS + 200:
        kit.skip(f"the hard open files limit {hard} leaves no room for {HEADS} connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the test's own connections

    device_ns = kit.Namespace()
    peer_ns = kit.Namespace()
    with tempfile.TemporaryDirectory(prefix="zhp-model-fds-") as home:
        try:
            kit.veth_pair(device_ns, peer_ns)
            device_ns.ip("addr", "add", f"{DEVICE}/24", "dev", "va")
            peer_ns.ip("addr", "add", "10.79.0.2/24", "dev", "vb")
            config = os.path.join(home, ".config", "Zolva")
            os.makedirs(config)
            with open(os.path.join(config, "Zolva_Harth_Processor.config"), "w") as f:
                f.write("\n".join(l for l in SETTINGS.split("\n") if 'name="port"' not in l))

            peer_ns.enter()
            sys.path.insert(0, args.stubs)
            import grpc
            from zio.endpoint import endpoint_device_pb2_grpc as endpoint_rpc
            from zio.endpoint import utility_messages_pb2 as util
            rpc = (endpoint_rpc, util, grpc)
            round_with(device_ns, args.host, home, 1024, 4096, rpc)
            round_with(device_ns, args.host, home, 1024, 1024, rpc)
        finally:
            peer_ns.close()
            device_ns.close()


class Descriptors(kit.PeerTest):
    def test_partial_heads_at_a_desktop_descriptor_limit(self):
        run(kit.args)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--stubs", required=True)
    kit.main(ap)
