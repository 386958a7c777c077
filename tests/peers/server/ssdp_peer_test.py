"""An outside SSDP client discovers the device across a veth pair between two private namespaces.

The device's namespace has 10.77.0.1/24; the client's has 10.77.0.2/24 and 172.16.9.2/24 (a
sender outside the device's classful subnet). Only these namespaces ever carry a datagram.
"""

import argparse
import os
import random
import socket
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402

GROUP = "239.255.255.250"
PORT = 1900


def search(st="upnp:rootdevice"):
    return ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
            f"ST: {st}\r\n\r\n").encode()


def headers_of(text):
    lines = text.split("\r\n")
    result = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            result.setdefault(name.strip().upper(), value.strip())
    return lines[0], result


def notifications(sock, seconds):
    found = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return found
        sock.settimeout(left)
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            return found
        if data.startswith(b"NOTIFY"):
            found.append(data.decode())


def replies(sock, seconds):
    found = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return found
        sock.settimeout(left)
        try:
            data, sender = sock.recvfrom(65536)
        except socket.timeout:
            return found
        found.append((data.decode(errors="replace"), sender))


def searcher(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    return s


# Each check ends the test: what follows a failed one would only report its consequences.
check = kit.require


class Ssdp(kit.PeerTest):
    def test_announces_answers_and_says_goodbye(self):
        args = kit.args
        device_ns = kit.Namespace()
        peer_ns = kit.Namespace()
        device = None
        try:
            kit.veth_pair(device_ns, peer_ns)
            device_ns.ip("addr", "add", "10.77.0.1/24", "dev", "va")
            device_ns.ip("route", "add", "224.0.0.0/4", "dev", "va")
            device_ns.ip("route", "add", "172.16.9.0/24", "dev", "va")  # a wrong reply would get through
            peer_ns.ip("addr", "add", "10.77.0.2/24", "dev", "vb")
            peer_ns.ip("addr", "add", "172.16.9.2/24", "dev", "vb")
            peer_ns.ip("route", "add", "224.0.0.0/4", "dev", "vb")

            peer_ns.enter()  # every socket below lives in the client's namespace
            listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("0.0.0.0", PORT))
            listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                socket.inet_aton(GROUP) + socket.inet_aton("10.77.0.2"))

            device = device_ns.popen([args.device, "--announce", "10.77.0.1"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
            ready = device.stdout.readline().split()
            check(ready[:1] == ["READY"], f"device did not start: {ready}")
            http_port = int(ready[1])
            location = f"http://10.77.0.1:{http_port}/Device.xml"

            alive = notifications(listener, 2)
            check(len(alive) == 1, f"expected one NOTIFY at start, got {alive}")
            first, h = headers_of(alive[0])
            check(first == "NOTIFY * HTTP/1.1", first)
            check(h["NTS"] == "ssdp:alive" and h["NT"] == "upnp:rootdevice", alive[0])
            check(h["LOCATION"] == location and h["BOOTID.UPNP.ORG"] == "1", alive[0])

            client = searcher("10.77.0.2")
            client.sendto(search(), (GROUP, PORT))
            got = replies(client, 2)
            check(len(got) == 1, f"expected one reply, got {got}")
            text, sender = got[0]
            check(sender == ("10.77.0.1", PORT), f"reply from {sender}")
            first, h = headers_of(text)
            check(first == "HTTP/1.1 200 OK", text)
            check(h["ST"] == "upnp:rootdevice" and h["USN"] == "uuid:6f1c2a4e-9b0d-4c3e-8a57-0123456789ab", text)
            check(h["LOCATION"] == location and h["CACHE-CONTROL"] == "max-age = 1800" and "EXT" in h, text)

            with urllib.request.urlopen(h["LOCATION"], timeout=10) as response:
                document = response.read().decode()
            check("<zolvans:X_port>50051</zolvans:X_port>" in document, document)

            outside = searcher("172.16.9.2")
            outside.sendto(search(), (GROUP, PORT))
            check(replies(outside, 1.5) == [], "a sender outside the classful subnet got a reply")

            rng = random.Random(7)
            # A search longer than 4096 bytes is dropped whole, although its complete ST line comes first.
            oversize = search()[:-2] + b"X: " + b"x" * 4200 + b"\r\n\r\n"
            junk = [oversize, search()[:-2] + b"X: " + b"x" * 60000 + b"\r\n\r\n",
                    b"M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\n\r\n", b"M-SEARCH", b"\x00" * 9000,
                    search("ssdp:all"), search("UPNP:ROOTDEVICE")]
            junk += [bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 3000))) for _ in range(30)]
            junk += [b"M-SEARCH" + bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 3000))) for _ in range(30)]
            for datagram in junk:
                client.sendto(datagram, (GROUP, PORT))
            stray = replies(client, 1.5)
            check(stray == [], f"garbage or an oversize search drew replies: {stray}")
            client.sendto(search(), (GROUP, PORT))
            check(len(replies(client, 2)) == 1, "the device stopped answering after garbage")

            # The listener heard the client's own multicasts too: empty its buffer, lest it be too full
            # to take the update.
            check(notifications(listener, 0.5) == [], "garbage drew a notification")
            device.stdin.write("update\n")
            device.stdin.flush()
            update = notifications(listener, 2)
            check(len(update) == 1 and "NTS: ssdp:update\r\n" in update[0] and "BOOTID.UPNP.ORG: 2\r\n" in update[0],
                  f"update: {update}")

            device.stdin.write("quit\n")
            device.stdin.flush()
            bye = notifications(listener, 3)
            check(len(bye) == 1, f"expected one byebye, got {bye}")
            first, h = headers_of(bye[0])
            check(h["NTS"] == "ssdp:byebye" and "LOCATION" not in h and len(bye[0].split("\r\n")) == 7, bye[0])
            out, _ = device.communicate(timeout=10)
            check("STOPPED" in out and device.returncode == 0, f"device ended with {device.returncode}: {out}")
            device = None
            print("ssdp peer test passed")
        finally:
            if device is not None and device.poll() is None:
                device.kill()
                device.wait()
            device_ns.close()
            peer_ns.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    kit.main(parser, lambda args: kit.skip_unless_namespaces_work())
