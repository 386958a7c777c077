#!/usr/bin/python3
"""The ring between the virtual device and the processor, end to end on a private PipeWire graph: a
player plays into the system's default output (the virtual device, once the processor's bridge has
made it so), the sink helper writes the ring, the processor (zhp-processor-host under pw-jack, as the
program's holder runs it) reads it and plays on "Test-Output", a null sink whose monitor jack_capture
records.

1. Hostile samples: a float WAV whose tone is broken by frames of NaN, of infinities and of 1e30
   gives only finite samples, bounded, at the loudspeakers, and the tone after them is clean (the
   DSP's state was never poisoned).
2. Stalls before the ring: the player stopped five times for 25 ms, then the sink helper for 40 ms,
   while a tone plays (--stall-rate: the graph forced to another rate than 48 kHz). The sink helper makes
   up the graph cycles it missed with silence, so a second after each stall the reader is as far
   behind the writer as before (the latency through the ring is what it was at the start), the tone
   has no click, and the reader counts no resynchronisation.
   (The player's own port is not recorded: a second consumer of it disturbs the graph.)

Usage: processor_host_ring_test.py --host zhp-processor-host --helper zolva-vad-sink [--stall-rate 96000]
"""

import argparse
import array
import math
import os
import re
import shutil
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as h  # noqa: E402
from peerkit import check  # noqa: E402

RATE = 48000
SAMPLE_LIMIT = 16.0  # the reader's bound on a ring sample
PLAYER = "ring-test-player"
QUANTUM = 1024  # the graph's, as the audio session forces it


def late_cycles(session, host):
    """The graph's report of late cycles while a take runs, counting the processor's node and the
    recorder's: a late recorder drops or repeats a quantum of what it records. The player and the
    sink helper are late on purpose when the test stops them."""
    return h.LateCycles(session, lambda pid, name: pid == str(host.process.pid) or name == "jack_capture")


def write_wav(path, left, right, rate=RATE):
    """A stereo 32-bit float WAV, written value by value: NaN and infinities stay as they are."""
    samples = array.array("f")
    for a, b in zip(left, right):
        samples.append(a)
        samples.append(b)
    data = samples.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, 2, rate, rate * 8, 8, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def tone(frames, start=0, dbfs=-6.0, frequency=1000.0, rate=RATE):
    amplitude = 10 ** (dbfs / 20.0)
    return [amplitude * math.sin(2 * math.pi * frequency * (start + n) / rate) for n in range(frames)]


def capture(session, seconds, path, ports):
    args = ["pw-jack", "jack_capture", "-f", "wav", "-b", "FLOAT", "-d", str(seconds), "--no-stdin"]
    for port in ports:
        args += ["-p", port]
    return session.start("jack_capture", args + [path])


def play(session, wav):
    return session.start("pw-play", ["pw-play", "-P", "{ node.name=%s node.description=%s }" % (PLAYER, PLAYER), wav])


def hostile_samples(session, host):
    """Tone, 16 frames of NaN, tone, 16 of infinities, tone, 16 of 1e30, two seconds of tone."""
    left, right = [], []
    pieces = [(RATE, None), (16, math.nan), (RATE // 4, None), (16, math.inf), (RATE // 4, None), (16, 1e30),
              (2 * RATE, None)]
    for frames, bad in pieces:
        if bad is None:
            part = tone(frames, len(left))
            left += part
            right += part
        else:
            left += [bad] * frames
            right += [-bad] * frames
    wav = os.path.join(session.root, "hostile.wav")
    write_wav(wav, left, right)
    after_bad = len(left) - 2 * RATE

    # A take whose tone after the bad frames is not clean is taken again only when the graph reported
    # a late cycle or the reader resynchronised in it; finite and bounded output is never retried.
    for take in range(3):
        out = os.path.join(session.root, "hostile%d.wav" % take)
        before = host.ring()
        graph = late_cycles(session, host)
        recorder = capture(session, 6, out, ["Test-Output:monitor_FL", "Test-Output:monitor_FR"])
        time.sleep(1.0)
        play(session, wav).wait(timeout=30)
        recorder.wait(timeout=20)
        after = host.ring()
        late = graph.stop()
        rate, channels = h.read_wav(out)
        nonfinite = sum(1 for x in channels for v in x if not math.isfinite(v))
        check(nonfinite == 0, "take %d: no sample at the loudspeakers is NaN or infinite (%d are)" % (take, nonfinite))
        largest = max((abs(v) for x in channels for v in x if math.isfinite(v)), default=0.0)
        check(largest <= SAMPLE_LIMIT, "take %d: the largest sample %.3g is within the reader's bound" % (take, largest))
        out0 = channels[0]
        start = h.onset(out0)
        check(start is not None, "take %d: the tone reaches Test-Output" % take)
        if start is None or nonfinite:
            return
        # The tone before the bad frames is the reference; the bad frames' place is known from it.
        reference = h.measure(out0, rate, start + rate // 5, rate // 2)
        bad_end = start + after_bad
        clean = h.measure(out0, rate, bad_end + rate // 20, rate + rate // 2)
        print("take %d: before %.1f Hz %.2f dBFS; after %.1f Hz %.2f dBFS, %d clicks, %d gaps; ring %s -> %s; "
              "the processor or the recorder late in %d cycles"
              % (take, reference["frequency"], reference["level"], clean["frequency"], clean["level"],
                 len(clean["clicks"]), clean["gaps"], before, after, late), flush=True)
        ok = (abs(clean["frequency"] - 1000.0) <= 10.0 and abs(clean["level"] - reference["level"]) <= 0.5
              and not clean["clicks"] and not clean["gaps"])
        late = late > 0 or after["xruns"] > before["xruns"] or after["resyncs"] > before["resyncs"]
        if ok or not late or take == 2:
            check(abs(clean["frequency"] - 1000.0) <= 10.0, "the tone after the bad frames is at %.1f Hz"
                  % clean["frequency"])
            check(abs(clean["level"] - reference["level"]) <= 0.5, "the tone after them keeps its level (%.2f, "
                  "before %.2f dBFS)" % (clean["level"], reference["level"]))
            check(not clean["clicks"] and not clean["gaps"], "the tone after them has no click (%s) or gap (%d)"
                  % (clean["clicks"][:4], clean["gaps"]))
            return
        print("take %d had late cycles: once more" % take, flush=True)


def made_up_gaps():
    """Gaps the sink helper has made up with silence so far (its log reports each)."""
    count = 0
    with open(os.path.join(os.environ["ZHP_AUDIO_SESSION_DIR"], "vad_sink.log")) as f:
        for line in f:
            match = re.search(r"made up with silence: (\d+) gaps", line)
            if match:
                count = int(match.group(1))
    return count


# Where the writer was in the cycle of the reader's last pull, as the host reports it.
WROTE, DUE = 0, 1


def distance(host, samples=16, every=0.0625):
    """The reader's distance to the writer by the end of the graph's cycle, as most pulls of a second
    saw it. Writer and reader run in either order within a cycle: a pull before the writer's turn
    sees a quantum less, and the reader says which turn it saw. Looks of a writer standing still
    (the machine left it unwoken; it makes the cycle up at its next turn) or of an unknown turn say
    nothing of the distance and are left out."""
    seen = []
    for _ in range(samples):
        ring = host.ring()
        if ring["turn"] in (WROTE, DUE):
            seen.append(ring["distance"] + (QUANTUM if ring["turn"] == DUE else 0))
        time.sleep(every)
    return (max(set(seen), key=seen.count) if seen else None), seen


def stall(pid, seconds):
    os.kill(pid, signal.SIGSTOP)
    time.sleep(seconds)
    os.kill(pid, signal.SIGCONT)


def stalls(session, host, rate):
    """The player stopped five times for 25 ms, then the sink helper twice for 40 ms, while a tone plays
    at the graph's rate."""
    seconds = 12.0
    wav = os.path.join(session.root, "stalls%d.wav" % rate)
    part = tone(int(seconds * rate), rate=rate)
    write_wav(wav, part, part, rate)
    sink = int(os.environ["ZHP_VAD_SINK_PID"])

    # A take is taken again only when the graph reported the processor or the recorder late in it,
    # or its device reported xruns: the stalls are injected before the ring and make neither late.
    for take in range(3):
        out = os.path.join(session.root, "stalls%d-%d.wav" % (rate, take))
        graph = late_cycles(session, host)
        recorder = capture(session, 15, out, ["Test-Output:monitor_FL"])
        time.sleep(1.0)
        t0 = time.monotonic()
        player = play(session, wav)
        time.sleep(2.0)
        first = host.ring()
        start, seen = distance(host)
        print("%d Hz take %d: distance at the start %s (%s)" % (rate, take, start, seen), flush=True)
        after, stopped = [], []
        # The sink is stopped twice, a second apart: where a stop lands in the graph's cycle decides
        # whether the graph runs on without the sink (cycles to make up) or waits for it (none).
        gaps = None
        for pid, length in [(player.pid, 0.025)] * 5 + [(sink, 0.040)] * 2:
            if pid == sink and gaps is None:
                gaps = made_up_gaps()
            stopped.append(time.monotonic() - t0)
            stall(pid, length)
            # Settled by then: a reader off its band moves back within a quarter of a second.
            time.sleep(0.5)
            after.append(distance(host))
        sink_gaps = made_up_gaps() - gaps
        last = host.ring()
        player.wait(timeout=30)
        recorder.wait(timeout=30)
        late = graph.stop()
        recorded, channels = h.read_wav(out)
        out0 = channels[0]
        begin = h.onset(out0)
        clicks = None
        if begin is not None:
            # Around each stall: from a little before it (the player's start is known to a few
            # cycles) to a second after it.
            clicks = []
            for t in stopped:
                a = begin + int((t - 0.15) * recorded)
                clicks += h.measure(out0, recorded, a, int(1.15 * recorded))["clicks"]
        print("%d Hz take %d: distances a second after each stall %s; ring %s -> %s; the sink stall made up %d gaps; "
              "clicks %s; the processor or the recorder late in %d cycles"
              % (rate, take, after, first, last, sink_gaps, clicks[:8] if clicks else clicks, late), flush=True)
        back = start is not None and all(d == start for d, _ in after)
        ok = back and clicks == [] and last["resyncs"] == first["resyncs"] and sink_gaps >= 1
        if ok or (late == 0 and last["xruns"] == first["xruns"]) or take == 2:
            break
        print("%d Hz take %d had late cycles: once more" % (rate, take), flush=True)
    check(sink_gaps >= 1, "%d Hz: the sink helper made up the cycles it missed while stopped with silence (%d gaps)"
          % (rate, sink_gaps))
    check(back, "%d Hz: a second after each stall the reader is back at its distance %s (%s)"
          % (rate, start, [d for d, _ in after]))
    check(clicks is not None, "%d Hz: the tone reaches Test-Output" % rate)
    check(clicks == [], "%d Hz: no click in the tone around the stalls (%s)" % (rate, clicks[:8] if clicks else clicks))
    check(last["resyncs"] == first["resyncs"], "%d Hz: no resynchronisation (%d before the stalls, %d after)"
          % (rate, first["resyncs"], last["resyncs"]))


class Ring(h.PeerTest):
    def test_hostile_samples_and_stalls(self):
        args = h.args
        session = h.Session(keep=args.keep)
        try:
            host = h.ProcessorHost(session, args.host, "--set", "channelSet=32")
            host.expect("started", 30)
            h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
            time.sleep(1.0)
            rate = args.stall_rate
            if rate == RATE:
                hostile_samples(session, host)
            else:
                # The graph at another rate: at 96 kHz a quantum of 1024 frames is half as long.
                session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(rate)])
                while int(host.expect("started", 30).split()[1]) != rate:
                    pass
                h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
                time.sleep(1.0)
            stalls(session, host, rate)
            host.send("quit")
            check(host.process.wait(timeout=20) == 0, "the host quits cleanly")
        finally:
            session.close()


def prepare(args):
    for tool in ("jack_capture", "pw-play", "pw-profiler", "pw-dump"):
        if shutil.which(tool) is None:
            h.skip(tool + " is missing")
    h.enter_audio_session(args.helper, channels=2, vad_channels=2)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--stall-rate", type=int, default=RATE,
                        help="the graph's rate for the stalls (the hostile samples run at 48 kHz only)")
    h.main(parser, prepare)
