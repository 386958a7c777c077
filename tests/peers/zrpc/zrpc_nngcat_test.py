#!/usr/bin/python3
"""Drives the local RPC test server with nngcat as the requesting peer and checks the exact reply
bytes: unknown procedure, wrong argument type, good call, truncated argument, a request too short
to name anything, a request longer than any the server takes, and that the server keeps answering
after each of them."""

import argparse
import os
import signal
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402


def djb2(text):
    h = 5381
    for b in text.encode():
        if b >= 128:
            b -= 256
        h = (h * 33 + b) & 0xFFFFFFFF
    return h


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def status(code, text=""):
    return be32(code) + be32(len(text)) + text.encode()


def request(name, type_name=None, argument=b""):
    out = be32(djb2(name))
    if type_name is not None:
        out += be32(djb2(type_name))
    return out + argument


def host32(*values):
    return struct.pack("=" + "i" * len(values), *values)


class Peer:
    def __init__(self, nngcat, url, workdir):
        self.nngcat, self.url, self.workdir = nngcat, url, workdir

    def call(self, payload, timeout_s=2):
        path = os.path.join(self.workdir, "request.bin")
        with open(path, "wb") as f:
            f.write(payload)
        proc = subprocess.run(
            [self.nngcat, "--req0", "--dial", self.url, "--raw", "--recv-timeout", str(timeout_s),
             "--file", path],
            capture_output=True, timeout=30)
        return proc.stdout


class Nngcat(kit.PeerTest):
    def test_nngcat_requests_get_exact_replies_and_the_server_goes_on(self):
        args = kit.args
        with tempfile.TemporaryDirectory(prefix="zrpc-peer-") as workdir:
            url = "ipc://" + os.path.join(workdir, "rpc.ipc")
            server = subprocess.Popen([args.server, url], stdout=subprocess.PIPE, text=True)
            try:
                line = server.stdout.readline().strip()
                if line != "ready":
                    kit.require(False, "server did not start: %r" % line)
                peer = Peer(args.nngcat, url, workdir)
                good = request("info_set", "info_msg", host32(1, 512, 48000))
                cases = [
                    ("unknown procedure", request("marwen_unknown"), status(-98)),
                    ("wrong argument type",
                     request("info_set", "block_msg", host32(2, 512, 48000)),
                     status(-96, "Wrong argument type info_msg for info_set")),
                    ("missing argument", request("info_set"),
                     status(-96, "Argument type info_msg expected for info_set")),
                    ("good call", good, status(0)),
                    ("truncated argument", good[:-4],
                     status(-96, "Wrong argument length 8 for info_set, expected 12")),
                    ("good call after a truncated one", good, status(0)),
                    ("block start", request("block_start", "info_msg", host32(2, 4, 48000)), status(0)),
                    ("block", request("block_set", "block_msg", host32(4) + struct.pack("=8f", *range(8))), status(0)),
                    ("block missing a channel",
                     request("block_set", "block_msg", host32(4) + struct.pack("=4f", *range(4))),
                     status(-96, "Wrong argument length 20 for block_set, expected 36")),
                    ("block larger than any the server takes",
                     request("block_set", "block_msg", b"x" * (4 + 4 * 8 * 4096 + 1)), b""),
                    ("block stop", request("block_stop"), status(0)),
                    ("request too short to name a procedure", b"\x01\x02", b""),
                    ("good call after a short request", good, status(0)),
                ]
                for what, payload, expected in cases:
                    got = peer.call(payload, timeout_s=1 if not expected else 2)
                    if got != expected:
                        check(False, "%s: expected %r, got %r" % (what, expected, got))
                    else:
                        print("ok: %s" % what)
                if server.poll() is not None:
                    check(False, "server ended with %s" % server.returncode)
            finally:
                if server.poll() is None:
                    server.send_signal(signal.SIGTERM)
                try:
                    code = server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    server.kill()
                    code = "killed"
                if code != 0:
                    check(False, "server exit: %s" % code)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--nngcat", default="/usr/bin/nngcat")
    # The servers it starts listen in a network namespace of the test's own, never on the machine's loopback.
    kit.main(parser, lambda _: kit.enter_private_network())
