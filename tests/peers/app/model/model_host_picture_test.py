#!/usr/bin/python3
"""The model host's start with the device picture a user's settings name, in a private namespace
(10.81.0.1 on a veth pair of its own): pictures the decoder rejects (a bad check sum, cut files, a
header alone, pictures beyond the decoder's limits) and pictures that cost a decoder minutes (a
progressive JPEG of tens of thousands of scans, a small PNG behind megabytes of compressed data).

Each time the host becomes ready, a WARNING says the picture does not decode, the description
server serves the logo instead, and quit ends the host with 0; a sound picture is served as it is.
Each start's CPU time until ready is printed beside that of a start without a picture in the same
run; a start that takes more than fifty times as much fails (the costly pictures took 11 minutes and
13 s more, hundreds to thousands of times a start; a busy machine inflates both starts alike; the
figures themselves come from bench/app/model/picture_decoder_bench.cpp)."""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from xml.etree import ElementTree

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402
from model_host_peer_test import Host  # noqa: E402
from model_host_start_test import cpu_seconds  # noqa: E402

ADDRESS = "10.81.0.1"
READY_SECONDS = 60
# A start with a picture may take this many times the CPU of one without (a start takes about
# 0.06 s; decoding the JPEG of 100,000 scans, which the decoder refuses in the end, 0.4 s).
CPU_RATIO = 50.0
DOES_NOT_DECODE = "does not decode: "
UPNP = "{urn:schemas-upnp-org:device-1-0}"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def ihdr(width, height, depth, colour, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))


def png(header, rows, empty_blocks=0, idat_size=None):
    """A PNG of the rows (filter bytes included) as zlib data of stored blocks, led by empty_blocks
    empty ones (sound deflate that inflates to nothing), in IDAT chunks of at most idat_size."""
    packer = zlib.compressobj(0, zlib.DEFLATED, -15)
    data = b"\x78\x01" + b"\x00\x00\x00\xff\xff" * empty_blocks + packer.compress(rows) + packer.flush()
    data += struct.pack(">I", zlib.adler32(rows))
    idat_size = idat_size or len(data)
    idat = b"".join(chunk(b"IDAT", data[at:at + idat_size]) for at in range(0, len(data), idat_size))
    return b"\x89PNG\r\n\x1a\n" + header + idat + chunk(b"IEND", b"")


def noise_png(width, height):
    rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + ihdr(width, height, 8, 2) + chunk(b"IDAT", zlib.compress(rows, 1)) +
            chunk(b"IEND", b""))


class Bits:
    """Entropy-coded JPEG bits: a zero stuffed after every 0xff, one bits to fill the last byte."""

    def __init__(self):
        self.out = bytearray()
        self.byte = 0
        self.filled = 0

    def put(self, value, count):
        for i in range(count - 1, -1, -1):
            self.byte = (self.byte << 1) | ((value >> i) & 1)
            self.filled += 1
            if self.filled == 8:
                self.out.append(self.byte)
                if self.byte == 0xFF:
                    self.out.append(0)
                self.byte = 0
                self.filled = 0

    def finish(self):
        while self.filled:
            self.put(1, 1)
        return bytes(self.out)


def segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def progressive_jpeg(width, height, ac_scans, empty_scans=False):
    """A grey progressive JPEG, all coefficients zero: one DC scan, then ac_scans identical AC scans
    over the whole band (sound ones, or with no data at all)."""
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    out = b"\xff\xd8" + segment(0xDB, b"\0" + b"\x01" * 64)
    out += segment(0xC2, b"\x08" + struct.pack(">HH", height, width) + b"\x01\x01\x11\x00")
    dc = b"\x00" + b"\x01" + b"\0" * 15 + b"\x00"
    ac = b"\x10" + b"\0" * 3 + b"\x0f" + b"\0" * 12 + bytes(r << 4 for r in range(15))
    out += segment(0xC4, dc + ac)
    bits = Bits()
    bits.out = bytearray(b"\0" * (blocks // 8))
    for _ in range(blocks % 8):
        bits.put(0, 1)
    out += segment(0xDA, b"\x01\x01\x00\x00\x00\x00") + bits.finish()
    bits = Bits()
    left = blocks
    while left:
        r = 0
        while r < 14 and (2 << r) <= left:
            r += 1
        run = min(left, (1 << (r + 1)) - 1)
        bits.put(r, 4)
        if r:
            bits.put(run - (1 << r), r)
        left -= run
    scan = segment(0xDA, b"\x01\x01\x00\x01\x3f\x00") + (b"" if empty_scans else bits.finish())
    return out + scan * ac_scans + b"\xff\xd9"


def sound_png():
    """16 x 16 pixels of a colour gradient with alpha."""
    rows = b"".join(b"\0" + b"".join(bytes([x * 16, y * 16, 128, 255]) for x in range(16)) for y in range(16))
    return png(ihdr(16, 16, 8, 6), rows)


def bad_crc():
    picture = bytearray(sound_png())
    picture[-20] ^= 0x01
    return bytes(picture)


def cases():
    """Each case: name, file name, bytes."""
    wide = noise_png(2000, 2000)
    return [
        ("a PNG with a flipped byte (bad CRC)", "crc.png", bad_crc()),
        ("a PNG cut at 55 bytes", "cut.png", sound_png()[:55]),
        ("5,000 bytes of a 2000 x 2000 PNG", "part.png", wide[:5000]),
        ("an IHDR alone", "header.png", b"\x89PNG\r\n\x1a\n" + ihdr(16, 16, 8, 6)),
        ("a broken 16-bit interlaced 4096 x 4096 PNG", "interlaced.png",
         png(ihdr(4096, 4096, 16, 6, 1), b"\x01" * 4000)),
        ("a PNG of 1 x 16,777,216", "tall.png", b"\x89PNG\r\n\x1a\n" + ihdr(1, 16777216, 1, 0) + chunk(b"IEND", b"")),
        ("a 64 x 64 PNG behind 3.9 MB of compressed data", "heavy.png",
         png(ihdr(64, 64, 8, 6), bytes(64 * 257), empty_blocks=780000, idat_size=65536)),
        ("the same in one chunk", "heavy1.png", png(ihdr(64, 64, 8, 6), bytes(64 * 257), empty_blocks=780000)),
        ("a progressive 4096 x 4096 JPEG of 100,000 scans", "scans.jpg", progressive_jpeg(4096, 4096, 100000)),
        ("a progressive 4096 x 4096 JPEG of 415,000 empty 10-byte scans", "empty.jpg",
         progressive_jpeg(4096, 4096, 415000, empty_scans=True)),
    ]


def device_namespace():
    ns = kit.Namespace()
    ns.ip("link", "add", "va", "type", "veth", "peer", "name", "vb")
    ns.ip("addr", "add", ADDRESS + "/24", "dev", "va")
    ns.ip("link", "set", "va", "up")
    ns.ip("link", "set", "vb", "up")
    return ns


def fetch(ns, url):
    result = ns.popen(["curl", "-s", "--max-time", "10", url], stdout=subprocess.PIPE)
    out, _ = result.communicate(timeout=20)
    return out


def served_icon(ns, http):
    """(url, width, height, bytes) of the icon the description names."""
    root = ElementTree.fromstring(fetch(ns, f"http://{ADDRESS}:{http}/Device.xml"))
    icon = root.find(UPNP + "device").find(UPNP + "iconList").find(UPNP + "icon")
    url = icon.find(UPNP + "url").text
    return url, int(icon.find(UPNP + "width").text), int(icon.find(UPNP + "height").text), fetch(
        ns, f"http://{ADDRESS}:{http}{url}")


def start(ns, program, home, picture):
    """Starts a host whose settings name picture (bytes, or None for no picture); returns (host,
    CPU seconds until ready, the http port) with the host running, or (host, None, None)."""
    config = os.path.join(home, ".config", "Zolva")
    os.makedirs(config, exist_ok=True)
    values = ""
    if picture is not None:
        path = os.path.join(home, picture[0])
        with open(path, "wb") as f:
            f.write(picture[1])
        values = '<VALUE name="imagePath" val="%s"/>' % path
    with open(os.path.join(config, "Zolva_Harth_Processor.config"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>%s</PROPERTIES>\n' % values)
    began = time.monotonic()
    host = Host(ns, program, home)
    reply = []
    reader = threading.Thread(target=lambda: reply.append(host.line(READY_SECONDS)), daemon=True)
    reader.start()
    reader.join(READY_SECONDS + 1)
    if not reply or not reply[0].startswith("ready "):
        print(f"not ready after {time.monotonic() - began:.1f} s", flush=True)
        return host, None, None
    return host, cpu_seconds(host.process.pid), int(reply[0].split()[4])


def quit_host(host, name):
    host.send("quit")
    try:
        code = host.process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        code = "still running after 30 s"
    check(code == 0, f"{name}: quit ends it with 0 ({code})")


def baseline(ns, program):
    """The CPU time of the costlier of two starts without a picture."""
    times = []
    for _ in range(2):
        with tempfile.TemporaryDirectory(prefix="zhp-model-picture-") as home:
            host, took, _ = start(ns, program, home, None)
            try:
                kit.require(took is not None, f"a start without a picture is ready ({host.log[-5:]})")
                times.append(took)
                quit_host(host, "no picture")
            finally:
                host.kill()
    return max(times)


class ModelHostPicture(kit.PeerTest):
    def setUp(self):
        kit.skip_unless_namespaces_work()
        kit.require_tools("curl")
        self.ns = device_namespace()
        self.addCleanup(self.ns.close)

    def test_pictures_that_do_not_decode_give_the_logo_and_a_warning(self):
        program = kit.args.host
        empty = baseline(self.ns, program)
        print(f"without a picture: ready after {empty:.2f} s of CPU", flush=True)
        sound = sound_png()
        for name, file, data in [("a sound 16 x 16 PNG", "sound.png", sound)] + cases():
            if kit.args.only and kit.args.only not in name:
                continue
            with tempfile.TemporaryDirectory(prefix="zhp-model-picture-") as home:
                host, took, http = start(self.ns, program, home, (file, data))
                try:
                    check(took is not None, f"{name}: the host is ready ({host.log[-8:]})")
                    if took is None:
                        continue
                    print(f"{name}: ready after {took:.2f} s of CPU", flush=True)
                    check(took <= CPU_RATIO * empty,
                          f"{name}: ready after {took:.2f} s of CPU, {empty:.2f} s without a picture "
                          f"(at most {CPU_RATIO:.0f} times)")
                    url, width, height, icon = served_icon(self.ns, http)
                    quit_host(host, name)
                    # The log is read from stderr by its own thread: it is judged whole, once the
                    # host has ended and the thread has read all of it.
                    host.reader.join(10)
                    warned = [line for line in host.log if " WARNING " in line and DOES_NOT_DECODE in line]
                    if data is sound:
                        check((url, width, height, icon) == ("/icon/logo.png", 16, 16, sound),
                              f"{name}: served as it is ({url}, {width} x {height}, {len(icon)} bytes)")
                        check(not warned, f"{name}: no WARNING ({warned[:1]})")
                    else:
                        check(url == "/icon/logo.png" and width > 0 and icon.startswith(b"\x89PNG") and icon != data,
                              f"{name}: the logo is served ({url}, {width} x {height}, {icon[:8]!r})")
                        check(bool(warned), f"{name}: a WARNING says it does not decode")
                        if warned:
                            print("   " + warned[0][warned[0].find("does not"):], flush=True)
                finally:
                    host.kill()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--only", default="")
    kit.main(parser)
