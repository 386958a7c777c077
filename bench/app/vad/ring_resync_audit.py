#!/usr/bin/python3
"""A long run of the ring between the virtual device and the processor, for the record (too long for
the test suite): zhp-processor-host under pw-jack on a private PipeWire graph (the audio-test
harness), a tone played into the virtual device for --minutes at --rate, and every resynchronisation
of the ring's reader matched to an xrun that the graph reported around it.

Printed at the end: the resyncs, the device's xruns (as PipeWire reports them to the processor's
JACK client) and the late cycles of every node that PipeWire's profiler saw, how many resyncs had
one of them within --window seconds before (or a moment after), and the reader's counters. A resync without
an xrun of the graph is one of the ring's own rules: the run exits 1 when there is any.

Usage: ring_resync_audit.py --host zhp-processor-host --helper zolva-vad-sink [--rate 48000|96000]
                            [--minutes 10] [--window 1.0]
"""

import argparse
import array
import math
import os
import struct
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tests", "peers", "app", "processor"))
import peerkit as h  # noqa: E402
import processor_host_ring_test as ring  # noqa: E402


def write_tone(path, seconds, rate, frequency=1000.0, dbfs=-12.0):
    """A 16-bit mono WAV (a whole number of periods repeated: small enough for ten minutes)."""
    period = int(rate // frequency)
    amplitude = 10 ** (dbfs / 20.0) * 32767
    one = array.array("h", (int(amplitude * math.sin(2 * math.pi * n / period))
                            for n in range(period)))
    frames = int(seconds * rate) // period * period
    data = one.tobytes() * (frames // period)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--rate", type=int, default=48000)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--window", type=float, default=1.0)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    h.enter_audio_session(args.helper)

    session = h.Session(keep=args.keep)
    try:
        if args.rate != 48000:
            session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(args.rate)])
        host = h.ProcessorHost(session, args.host, "--set", "channelSet=32")
        while int(host.expect("started", 30).split()[1]) != args.rate:
            pass
        h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
        time.sleep(1.0)

        seconds = args.minutes * 60.0
        wav = os.path.join(session.root, "tone.wav")
        write_tone(wav, seconds + 5.0, args.rate)
        graph = h.LateCycles(session, lambda pid, name: pid == str(host.process.pid))
        profiled = time.monotonic()
        started = time.monotonic()
        player = ring.play(session, wav)
        player.wait(timeout=seconds + 120)
        took = time.monotonic() - started
        late = graph.stop()
        late_nodes = graph.late_at(every=True)
        # The host reports xruns and resyncs as they happen; they are stamped as they come.
        events = [(at, line.split()[0], int(line.split()[1])) for at, line in list(host.events) if at >= profiled]
        host.send("ring")
        counters = host.expect("ring", 20)
        host.send("quit")
        host.process.wait(timeout=20)
    finally:
        session.close()

    resyncs = [t for t, kind, _ in events if kind == "resync"]
    # The xruns the device was told of, and every node's late cycle that the profiler saw.
    xruns = [t for t, kind, _ in events if kind == "xrun"]
    xruns += [t for t, _ in late_nodes]
    matched = [t for t in resyncs if any(t - args.window <= x <= t + 0.2 for x in xruns)]
    print("rate %d Hz, %.1f minutes played" % (args.rate, took / 60.0))
    print("resyncs %d, matched to an xrun of the graph %d, unmatched %d" % (len(resyncs), len(matched),
                                                                             len(resyncs) - len(matched)))
    print("xruns reported to the device %d; late cycles of any node %d, of the processor's node %d (profiler)"
          % (sum(1 for _, kind, _ in events if kind == "xrun"), len(late_nodes), late))
    names = {}
    for _, name in late_nodes:
        names[name] = names.get(name, 0) + 1
    print("late cycles by node: %s" % names)
    print("reader: %s" % counters)
    for t in resyncs:
        near = [round(x - t, 3) for x in xruns if abs(x - t) <= 5.0]
        print("  resync at %.1f s: xruns or late cycles at %s s from it" % (t - started, near[:8]))
    return 1 if len(matched) < len(resyncs) else 0


if __name__ == "__main__":
    sys.exit(main())
