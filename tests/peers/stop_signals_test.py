#!/usr/bin/python3
"""The programs that host the device side for outside clients, stopped as a user or a service
manager stops them: SIGTERM and SIGINT end each in order with exit status 0 (open gRPC streams and
websockets closed, "ssdp:byebye" heard from the announcing ones), "--help" prints the usage alone
and exits 0, and "--log INFO" puts the program's log records on standard error.

The announcing programs run in a private network namespace joined to the listener's by a veth
pair; the others on loopback."""

import argparse
import asyncio
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "server"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402
from ssdp_peer_test import GROUP, PORT, headers_of, notifications  # noqa: E402


class Program:
    """A started program whose output lines are read on threads of their own."""

    def __init__(self, argv, prefix=()):
        self.proc = subprocess.Popen(list(prefix) + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def line(self, timeout=30):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def port(self, name):
        """The port the program prints first; None (a failure noted) when it printed none."""
        first = self.line()
        try:
            return int(first)
        except (TypeError, ValueError):
            check(False, f"{name}: no port printed ({first!r}); stderr {self.stderr[:3]}")
            return None

    def stop(self, signum, timeout=30):
        """Sends the signal with standard input still open; answers the exit status."""
        self.proc.send_signal(signum)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "no exit"
        finally:
            self.proc.stdin.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def in_namespace(ns, fn):
    """Runs fn on a thread moved into ns; sockets it makes stay there."""
    result = {}

    def body():
        ns.enter()
        result["value"] = fn()
    t = threading.Thread(target=body)
    t.start()
    t.join()
    return result["value"]


def check_help(name, argv):
    p = subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=30)
    check(p.returncode == 0, f"{name} --help: exit {p.returncode}")
    check(p.stdout.startswith("usage:") and p.stderr == "", f"{name} --help: {p.stdout!r} {p.stderr!r}")


def check_remoteparam(args, signum):
    sys.path.insert(0, args.stubs)
    import grpc
    from zio.parameter import parameter_messages_pb2 as pb
    from zio.parameter import parameter_service_pb2_grpc as pb_grpc
    name = f"remoteparam_test_server on {signal.Signals(signum).name}"
    program = Program([args.remoteparam, "--log", "INFO"])
    try:
        port = program.port(name)
        if port is None:
            return
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            call = pb_grpc.ParameterStub(channel).ParameterNotification(pb.ParamVoid())
            call.initial_metadata()  # the stream is open on the server
            ended = threading.Event()

            def read():
                try:
                    for _ in call:
                        pass
                except grpc.RpcError:
                    pass
                ended.set()
            threading.Thread(target=read, daemon=True).start()
            rc = program.stop(signum)
            check(rc == 0, f"{name}: exit {rc}")
            check(ended.wait(10), f"{name}: the open change stream did not end")
    finally:
        program.kill()


def check_rest(args, signum, folder):
    import websockets
    name = f"rest_test_server on {signal.Signals(signum).name}"
    program = Program([args.rest, args.device, folder, "--log", "INFO"])
    try:
        port = program.port(name)
        if port is None:
            return

        async def run():
            async with websockets.connect(f"ws://127.0.0.1:{port}/api/notification", ping_interval=None) as ws:
                rc = await asyncio.to_thread(program.stop, signum)
                check(rc == 0, f"{name}: exit {rc}")
                try:
                    await asyncio.wait_for(ws.recv(), 10)
                    check(False, f"{name}: the websocket got a message instead of its close")
                except websockets.exceptions.ConnectionClosed:
                    pass
                except asyncio.TimeoutError:
                    check(False, f"{name}: the websocket stayed open")
        asyncio.run(run())
        check(any("Started HTTP/REST server at" in line for line in program.stderr),
              f"{name}: no INFO record on stderr: {program.stderr[:5]}")
    finally:
        program.kill()


def check_endpoint_host(args, signum, folder):
    name = f"zhp-endpoint-host on {signal.Signals(signum).name}"
    program = Program([args.endpoint_host, "--device", args.device, "--store", os.path.join(folder, "store"),
                       "--fast"])
    try:
        first, second = program.line(), program.line()
        check(first is not None and first.startswith("port ") and second is not None and second.startswith("ready"),
              f"{name}: did not start: {first!r} {second!r}")
        rc = program.stop(signum)
        check(rc == 0, f"{name}: exit {rc}")
    finally:
        program.kill()


def check_announcer(name, argv, signum, log_text):
    """Runs an announcing program in a namespace and listens for its byebye from the other end."""
    device_ns = kit.Namespace()
    peer_ns = kit.Namespace()
    program = None
    try:
        kit.veth_pair(device_ns, peer_ns)
        device_ns.ip("addr", "add", "10.77.0.1/24", "dev", "va")
        device_ns.ip("route", "add", "224.0.0.0/4", "dev", "va")
        peer_ns.ip("addr", "add", "10.77.0.2/24", "dev", "vb")

        def listen():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", PORT))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton(GROUP) + socket.inet_aton("10.77.0.2"))
            return s
        listener = in_namespace(peer_ns, listen)
        program = Program(argv + ["--log", "INFO"], device_ns.prefix())
        ready = program.line()
        check(ready is not None and ready.startswith("READY"), f"{name}: did not start: {ready!r}")
        alive = notifications(listener, 2)
        check(any("NTS: ssdp:alive\r\n" in n for n in alive), f"{name}: no alive heard: {alive}")
        rc = program.stop(signum)
        check(rc == 0, f"{name}: exit {rc}")
        bye = [n for n in notifications(listener, 3) if "NTS: ssdp:byebye\r\n" in n]
        check(len(bye) == 1, f"{name}: {len(bye)} byebye heard, one expected")
        for n in bye:
            check(headers_of(n)[1].get("USN", "").startswith("uuid:"), f"{name}: byebye {n!r}")
        if log_text:
            check(any(log_text in line for line in program.stderr),
                  f"{name}: no INFO record {log_text!r} on stderr: {program.stderr[:5]}")
        listener.close()
    finally:
        if program is not None:
            program.kill()
        device_ns.close()
        peer_ns.close()


class StopSignals(kit.PeerTest):
    def test_a_servers_answer_help_and_stop_cleanly_on_sigterm_and_sigint(self):
        args = kit.args
        check_help("server_discovery_device", [args.discovery])
        check_help("server_device_server_peer", [args.device_server])
        check_help("rest_test_server", [args.rest])
        check_help("remoteparam_test_server", [args.remoteparam])
        check_help("zhp-endpoint-host", [args.endpoint_host])

        for signum in (signal.SIGTERM, signal.SIGINT):
            with tempfile.TemporaryDirectory() as folder:
                os.makedirs(os.path.join(folder, "web"))
                os.makedirs(os.path.join(folder, "store"))
                check_remoteparam(args, signum)
                check_rest(args, signum, folder)
                check_endpoint_host(args, signum, folder)

    def test_b_announcers_say_goodbye_on_sigterm_and_sigint(self):
        # The announcing programs run only inside a namespace of the test's own: without one their
        # byebye is not checked, and the test says so as a skip.
        kit.skip_unless_namespaces_work()
        args = kit.args
        for signum in (signal.SIGTERM, signal.SIGINT):
            sig = signal.Signals(signum).name
            check_announcer(f"server_discovery_device on {sig}", [args.discovery, "--announce", "10.77.0.1"], signum,
                            "")
            check_announcer(f"server_device_server_peer on {sig}", [args.device_server, args.device], signum,
                            "Started gRPC server on port")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--discovery", required=True)
    parser.add_argument("--device-server", required=True)
    parser.add_argument("--rest", required=True)
    parser.add_argument("--remoteparam", required=True)
    parser.add_argument("--endpoint-host", required=True)
    parser.add_argument("--device", required=True, help="a device description (JSON)")
    parser.add_argument("--stubs", required=True)
    kit.main(parser)
