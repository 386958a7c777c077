#!/usr/bin/python3
"""The processor through changes of the graph, end to end on a private PipeWire graph with eight
loudspeakers ("Test-Output"): a player plays a tone into the virtual device, the processor
(zhp-processor-host under pw-jack, as the program's holder runs it, at the start volume) plays it
on the loudspeakers, a recorder pinned to them records it. In each case the graph changes under it
and back: its rate 48 -> 96 -> 48 kHz, its quantum 1024 -> 2048 -> 1024.

Across every change:
- the default output names the virtual device all the while (looked at every few hundredths of a
  second): giving it back for a moment moves the players onto the loudspeakers, uncorrected;
- no 20 ms window at the loudspeakers is more than 1 dB above the tone's level through the reported
  volume;
- the tone is back at that level within half a second of going quiet, and comes back with a fade,
  not a step;
- the ring reader's working distance to the writer, once settled, is a fresh start's at the new rate
  and quantum within a quantum, and the start's own again once the graph is back.

A case that failed is taken again only for an xrun the graph reported: the host's device, the virtual
device's writer making up cycles the graph ran without it, or the graph's profiler naming a late cycle
of the player, the recorder or the writer (a change may stop the graph for a moment, which the writer
may make up as well: that excuses only a take that failed, and the last take is judged as it is).

Usage: processor_graph_change_test.py --host zhp-processor-host --helper zolva-vad-sink|module.so
"""

import argparse
import math
import os
import re
import shutil
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
import peerkit as h  # noqa: E402
from peerkit import check  # noqa: E402

TONE_DBFS = -12.0
FREQUENCY = 1000.0
CHANNELS = 8
POSITIONS = "FL,FR,FC,LFE,RL,RR,SL,SR"
VIRTUAL_DEVICE = "com.zolva.audio.vad_UID"
WINDOW_S = 0.02
# Above the tone's level through the volume by more than this in any window: the tone uncorrected.
ABOVE_DB = 1.0
# Below the level by more than this: the window is quiet (the tone gone, or fading).
QUIET_DB = 20.0
BACK_WITHIN_S = 0.5
# Before the first change and after each one: long enough for the tone to settle and be measured.
STEADY_S = 1.2
# A fade starts from nothing: the first millisecond after a quiet stretch stays below this share of
# the tone's amplitude (a step comes back at full amplitude at once).
EDGE_SHARE = 0.5
ATTEMPTS = 3
# Quiet stretches less than this apart are one interruption: at a change of the quantum the graph
# leaves the processor out of a cycle (a cycle's hard-edged gap) before the processor's own restart.
JOIN_S = 0.1
# What changes, and whether the sound fades out into the change's silence: at another rate the
# processor never runs (its filters were made for the old one), so the graph's first cycle at the new
# rate is silent from its start; a longer quantum is run in the blocks the processor was prepared
# for, fading out, and a restart fades out before it stops.
CASES = [
    ("rate 48 -> 96 -> 48 kHz", "clock.force-rate", ["96000", "48000"], False),
    ("quantum 1024 -> 2048 -> 1024", "clock.force-quantum", ["2048", "1024"], True),
]


class DefaultWatch:
    """The graph's default output, looked at every few hundredths of a second: every name it had."""

    def __init__(self, session):
        self.session = session
        self.seen = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            text = self.session.run(["pw-metadata", "0"], check=False).stdout
            for key in ("default.audio.sink", "default.configured.audio.sink"):
                found = re.search(r"key:'%s' value:'\{\"name\":\"([^\"]*)\"\}'" % re.escape(key), text)
                if found:
                    self.seen.append((time.monotonic(), key, found.group(1)))
            time.sleep(0.02)

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=10)
        return sorted({(key, name) for _, key, name in self.seen})


def writer_log_sizes():
    folder = os.environ.get("ZHP_AUDIO_SESSION_DIR", "")
    sizes = {}
    for name in ("vad_sink.log", "pipewire.log"):
        try:
            sizes[name] = os.path.getsize(os.path.join(folder, name))
        except OSError:
            sizes[name] = 0
    return sizes


def writer_missed_cycles(marks):
    """The writer's reports since `marks` of graph cycles it did not get (made up with silence)."""
    folder = os.environ.get("ZHP_AUDIO_SESSION_DIR", "")
    found = []
    for name, size in marks.items():
        try:
            with open(os.path.join(folder, name), "rb") as f:
                f.seek(size)
                text = f.read().decode(errors="replace")
        except OSError:
            continue
        found += [line for line in text.splitlines() if "skipped graph cycles made up with silence" in line]
    return found


def windows(x, rate):
    n = int(WINDOW_S * rate)
    levels = []
    for first in range(0, len(x) - n + 1, n):
        seg = x[first:first + n]
        rms = math.sqrt(sum(v * v for v in seg) / n)
        levels.append(20 * math.log10(rms * math.sqrt(2)) if rms > 0 else -math.inf)
    return levels


def quiet_stretches(levels, expected):
    """(first, last) window indexes of the runs of quiet windows after the tone's first window."""
    loud = [i for i, level in enumerate(levels) if level > expected - QUIET_DB]
    if not loud:
        return []
    runs, start = [], None
    for i in range(loud[0], loud[-1] + 1):
        quiet = levels[i] <= expected - QUIET_DB
        if quiet and start is None:
            start = i
        elif not quiet and start is not None:
            runs.append((start, i - 1))
            start = None
    return runs


def take(session, host, case, expected, fresh):
    """One case: the checks' failures, and whether the graph reported an xrun of its own."""
    what, key, values, fades_out = case
    failures, xruns = [], []
    tone = os.path.join(session.root, "tone.wav")
    seconds = STEADY_S * (len(values) + 1) + 1.0
    h.write_tone(tone, seconds + 2.0, FREQUENCY, TONE_DBFS)
    wav = os.path.join(session.root, "take-%s.wav" % key)
    marks = writer_log_sizes()
    events_before = len(host.events)
    # The graph's profiler: a cycle that the player, the recorder or the writer missed cuts the tone
    # on its way without any of them saying so. The processor's own late cycles excuse nothing.
    own = str(host.process.pid)
    graph = h.LateCycles(session, lambda pid, name: pid != own)
    recorder = session.start("pw-record", [
        "pw-record", "--target", "test_out", "-P", "{ stream.capture.sink = true node.dont-reconnect = true }",
        "--rate", "48000", "--channels", str(CHANNELS), "--channel-map", POSITIONS, "--format", "f32", wav])
    time.sleep(0.3)
    # The player aims at the virtual device, and may be moved by the session manager (as any is).
    player = session.start("pw-play", ["pw-play", "--target", VIRTUAL_DEVICE, tone])
    watch = DefaultWatch(session)
    time.sleep(STEADY_S)
    changes = []
    distances = []
    for value in values:
        changes.append(time.monotonic())
        session.run(["pw-metadata", "-n", "settings", "0", key, value])
        time.sleep(STEADY_S)
        ring = host.ring()
        distances.append((value, ring["working"], ring["distance"]))
    defaults = watch.stop()
    late = graph.stop()
    recorder.send_signal(signal.SIGINT)
    recorder.wait(timeout=10)
    player.terminate()
    player.wait(timeout=10)

    rate, channels = h.read_wav(wav)
    x = channels[0]
    levels = windows(x, rate)
    loud = [(i, level) for i, level in enumerate(levels) if level > expected + ABOVE_DB]
    stretches = quiet_stretches(levels, expected)
    print("%s: %d windows, the loudest %.2f dBFS (expected %.2f); quiet stretches %s; the default output %s; "
          "the ring's working distance and distance after each change %s"
          % (what, len(levels), max(levels) if levels else -math.inf, expected,
             ["%.0f ms at %.2f s" % ((b - a + 1) * WINDOW_S * 1000, a * WINDOW_S) for a, b in stretches],
             defaults, distances), flush=True)
    for key_name, name in defaults:
        if name != VIRTUAL_DEVICE:
            failures.append("%s: the default output (%s) was %s for a while" % (what, key_name, name))
    if loud:
        failures.append("%s: %d windows more than %.0f dB above the volume, the first at %.2f s (%.2f dBFS)"
                        % (what, len(loud), ABOVE_DB, loud[0][0] * WINDOW_S, loud[0][1]))
    n = int(WINDOW_S * rate)
    amplitude = 10 ** (expected / 20.0)
    edge = rate // 1000
    interruptions = []
    for a, b in stretches:
        if interruptions and (a - interruptions[-1][-1][1]) * WINDOW_S < JOIN_S:
            interruptions[-1].append((a, b))
        else:
            interruptions.append([(a, b)])
    for runs in interruptions:
        a, b = runs[0][0], runs[-1][1]
        length = (b - a + 1) * WINDOW_S
        if length > BACK_WITHIN_S:
            failures.append("%s: quiet for %.0f ms from %.2f s" % (what, length * 1000, a * WINDOW_S))
        # Where the sound comes back: the first sample above the quiet level after the last stretch.
        first = next((i for i in range(b * n, min(len(x), (b + 3) * n)) if abs(x[i]) > amplitude * 0.01), None)
        if first is not None and max(abs(v) for v in x[first:first + edge]) > EDGE_SHARE * amplitude:
            failures.append("%s: the tone comes back at %.3f s with a step, not a fade" % (what, first / rate))
        if fades_out:
            # Into the change's own silence (the longest stretch): the last sample above the quiet level.
            la, _ = max(runs, key=lambda r: r[1] - r[0])
            last = next((i for i in range(la * n + n - 1, max(0, (la - 3) * n), -1) if abs(x[i]) > amplitude * 0.01),
                        None)
            if last is not None and max(abs(v) for v in x[max(0, last - edge):last + 1]) > EDGE_SHARE * amplitude:
                failures.append("%s: the tone stops at %.3f s with a step, not a fade" % (what, last / rate))
    if len(interruptions) > len(values):
        failures.append("%s: %d interruptions for %d changes" % (what, len(interruptions), len(values)))
    settled = levels[-int(0.5 / WINDOW_S) - 5:-5]
    if not settled or min(settled) < expected - ABOVE_DB:
        failures.append("%s: the tone is not back at %.2f dBFS in the last half second (%.2f dBFS at the least)"
                        % (what, expected, min(settled) if settled else -math.inf))
    for (value, working, distance), fresh_distance, quantum in zip(distances, fresh[1:], fresh_quanta(values, key)):
        if abs(working - fresh_distance) > quantum:
            failures.append("%s: at %s the reader keeps %d frames from the writer, a fresh start %d"
                            % (what, value, working, fresh_distance))

    # What the graph reported of its own xruns, for a take that failed: the host's device, the writer
    # making up cycles, the profiler's late cycles.
    if failures:
        xruns = [line for _, line in host.events[events_before:] if line.startswith("xrun ")]
        xruns += writer_missed_cycles(marks)
        xruns += ["%d late cycles of the player, the recorder or the writer" % late] if late else []
    return failures, xruns


def fresh_quanta(values, key):
    return [int(v) if key == "clock.force-quantum" else 1024 for v in values]


class GraphChanges(h.PeerTest):
    def test_rate_and_quantum_changes_keep_the_default_the_volume_and_the_latency(self):
        session = h.Session(keep=h.args.keep)
        try:
            host = h.ProcessorHost(session, h.args.host)
            info = host.started(timeout=30, outputs=CHANNELS)
            h.wait_for(lambda: VIRTUAL_DEVICE in session.default_sink(), 10, "the virtual device as the default output")
            expected = TONE_DBFS + 20 * math.log10(info["master_gain"] * info["dsp_gain"])
            for case in CASES:
                what, key, values, _ = case
                def one(n, case=case, values=values, key=key):
                    time.sleep(1.0)
                    start = host.ring()
                    # A fresh start's distance is latency + block + quantum, the block being the quantum.
                    fresh = [start["working"]] + [start["working"] - 2 * 1024 + 2 * q
                                                  for q in fresh_quanta(values, key)]
                    return take(session, host, case, expected, fresh)
                h.check_judged(one, lambda failures: [(False, failure) for failure in failures], what,
                               attempts=ATTEMPTS)
            host.send("quit")
            check(host.process.wait(timeout=20) == 0, "the host quits cleanly")
        finally:
            session.close()


def prepare(args):
    for tool in ("pw-play", "pw-record", "pw-metadata"):
        if shutil.which(tool) is None:
            h.skip(tool + " is missing")
    h.enter_audio_session(args.helper, channels=CHANNELS, vad_channels=2)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--keep", action="store_true")
    h.main(parser, prepare)
