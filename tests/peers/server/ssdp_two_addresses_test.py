#!/usr/bin/python3
"""A device with two addresses, each on a link of its own to a searcher in a namespace of its own:
a unicast M-SEARCH sent to either address, and a multicast one on either link, is answered once,
by the announcer of that address, with a LOCATION the searcher can fetch.

Run for both subnet cases: the two addresses in one classful subnet (10.77.0.1 and 10.88.0.1, both
class A), and in two (10.77.0.1 and 192.168.88.1). Only these namespaces ever carry a datagram.
"""

import argparse
import os
import socket
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402
from ssdp_peer_test import GROUP, PORT, headers_of, replies, search  # noqa: E402


def fetch(url):
    try:
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # never through a proxy
        with opener.open(url, timeout=5) as response:
            return response.status
    except OSError as e:
        return str(e)


def run_case(device_program, addresses, peers):
    """addresses: the device's two addresses; peers: the searcher's address on each link."""
    device_ns = kit.Namespace()
    peer_nss = [kit.Namespace(), kit.Namespace()]
    device = None
    try:
        for i, (peer_ns, address, peer) in enumerate(zip(peer_nss, addresses, peers)):
            kit.veth_pair(device_ns, peer_ns, f"va{i}", f"vb{i}")
            device_ns.ip("addr", "add", f"{address}/24", "dev", f"va{i}")
            peer_ns.ip("addr", "add", f"{peer}/24", "dev", f"vb{i}")
            peer_ns.ip("route", "add", "224.0.0.0/4", "dev", f"vb{i}")
        device_ns.ip("route", "add", "224.0.0.0/4", "dev", "va0")

        device = device_ns.popen([device_program, "--announce", ",".join(addresses)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        ready = device.stdout.readline().split()
        check(ready[:1] == ["READY"], f"device did not start: {ready}")
        if ready[:1] != ["READY"]:
            return
        http_port = int(ready[1])

        for peer_ns, address, peer in zip(peer_nss, addresses, peers):
            peer_ns.enter()  # the sockets and the fetch below belong to this searcher's namespace
            for how, destination in (("unicast", address), ("multicast", GROUP)):
                where = f"{how} search from {peer} to {destination}"
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((peer, 0))
                s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(peer))
                s.sendto(search(), (destination, PORT))
                got = replies(s, 2)
                s.close()
                check(len(got) == 1, f"{where}: {len(got)} replies, one expected: {got}")
                for text, sender in got:
                    location = headers_of(text)[1].get("LOCATION", "")
                    expected = f"http://{address}:{http_port}/Device.xml"
                    check(location == expected, f"{where}: LOCATION {location!r}, {expected!r} expected")
                    check(sender == (address, PORT), f"{where}: reply from {sender}")
                    status = fetch(location)
                    check(status == 200, f"{where}: fetching {location} from {peer}: {status}")

        device.stdin.write("quit\n")
        device.stdin.flush()
        out, _ = device.communicate(timeout=10)
        check("STOPPED" in out and device.returncode == 0, f"device ended with {device.returncode}: {out}")
        device = None
    finally:
        if device is not None and device.poll() is None:
            device.kill()
            device.wait()
        device_ns.close()
        for peer_ns in peer_nss:
            peer_ns.close()


class TwoAddresses(kit.PeerTest):
    def test_two_private_class_a_addresses(self):
        run_case(kit.args.device, ["10.77.0.1", "10.88.0.1"], ["10.77.0.2", "10.88.0.2"])

    def test_a_class_a_and_a_class_c_address(self):
        run_case(kit.args.device, ["10.77.0.1", "192.168.88.1"], ["10.77.0.2", "192.168.88.2"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    kit.main(parser, lambda args: kit.skip_unless_namespaces_work())
