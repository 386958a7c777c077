#!/usr/bin/python3
"""Writes a sine tone as a 32-bit float WAV file, with short raised-cosine fades so that its edges
are no clicks.

  tone.py out.wav [--freq 1000] [--dbfs -6] [--seconds 2] [--rate 48000] [--channels 2] [--fade-ms 10]
"""
import argparse
import math
import struct
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--freq", type=float, default=1000.0)
    p.add_argument("--dbfs", type=float, default=-6.0, help="peak level")
    p.add_argument("--seconds", type=float, default=2.0)
    p.add_argument("--rate", type=int, default=48000)
    p.add_argument("--channels", type=int, default=2)
    p.add_argument("--fade-ms", type=float, default=10.0)
    a = p.parse_args()
    if a.channels < 1 or a.rate < 1 or a.seconds <= 0:
        sys.exit("tone.py: bad arguments")
    amplitude = 10.0 ** (a.dbfs / 20.0)
    frames = int(round(a.seconds * a.rate))
    fade = max(1, int(a.fade_ms * a.rate / 1000.0))
    data = bytearray()
    for i in range(frames):
        gain = 1.0
        if i < fade:
            gain = 0.5 - 0.5 * math.cos(math.pi * i / fade)
        elif i >= frames - fade:
            gain = 0.5 - 0.5 * math.cos(math.pi * (frames - 1 - i) / fade)
        v = amplitude * gain * math.sin(2.0 * math.pi * a.freq * i / a.rate)
        data += struct.pack("<f", v) * a.channels
    with open(a.out, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, a.channels, a.rate, a.rate * 4 * a.channels,
                                      4 * a.channels, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


main()
