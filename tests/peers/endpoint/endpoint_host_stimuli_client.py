#!/usr/bin/python3
"""Drives the endpoint test host's measurement stimuli and streaming as the calibration tool would,
with the Python gRPC client, and listens to what leaves the host's speakers (the host runs raw
float files through its real-time audio callback):

- a log sweep prepared on speakers 0 and 2, speaker 2 at a stimuli gain of -6 dB: progress comes
  at once and then about every 500 ms until it reaches 1; each speaker plays the sweep in turn at
  its level and speaker 1 stays silent;
- a pink-noise level calibration on speaker 1, cancelled after two reports: the call is CANCELLED
  and the speakers carry the corrected input again;
- streamed playback: every streamed block leaves the speakers exactly as sent, in order; closing
  the sending side answers OK and the corrected input comes back."""

import argparse
import array
import json
import math
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402

RATE = 48000
BLOCK = 1024  # the device waits ten block periods for queue room; 21 ms blocks give a non-real-time audio thread 210 ms
CHANNELS = 3  # the test document: two inputs, three speakers
INPUT = 0.25
SILENCE = 1e-12  # the stimuli path's anti-denormal offset is 1e-20


class Host:
    def __init__(self, binary, device, folder):
        settings = os.path.join(folder, "settings.json")
        with open(settings, "w") as f:
            json.dump({"enableStreaming": True, "teltra": "NONE"}, f)
        store = os.path.join(folder, "store")
        os.mkdir(store)
        self.folder = folder
        self.proc = subprocess.Popen(
            [binary, "--device", device, "--store", store, "--settings", settings, "--rate", str(RATE), "--block",
             str(BLOCK)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            raise RuntimeError("host did not start: %r" % first)
        self.port = int(first[1])
        ready = self.proc.stdout.readline().split()
        if not ready or ready[0] != "ready" or int(ready[ready.index("channels") + 1]) != CHANNELS:
            raise RuntimeError("unexpected host format: %r" % ready)
        self.lock = threading.Lock()
        self.files = 0

    def command(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            return self.proc.stdout.readline().strip()

    def process_async(self, seconds, level):
        """Plays `seconds` of input at `level` through the audio callback in the background; the
        returned thread's .result holds what left the speakers, one list per channel. When this
        returns, the host's audio callback has begun the file."""
        self.files += 1
        src = os.path.join(self.folder, "in%d.raw" % self.files)
        dst = os.path.join(self.folder, "out%d.raw" % self.files)
        frames = int(seconds * RATE)
        with open(src, "wb") as f:
            array.array("f", [level] * (frames * CHANNELS)).tofile(f)

        started = threading.Event()

        class Job(threading.Thread):
            def run(job):
                with self.lock:
                    self.proc.stdin.write("play %s %s\n" % (src, dst))
                    answer = self.proc.stdout.readline().strip()
                    if answer == "playing":
                        started.set()
                        answer = self.proc.stdout.readline().strip()
                started.set()
                if answer != "done %d" % frames:
                    job.result = None
                    job.error = answer
                    return
                data = array.array("f")
                with open(dst, "rb") as f:
                    data.frombytes(f.read())
                job.result = [data[c::CHANNELS] for c in range(CHANNELS)]
                job.error = None

        job = Job()
        job.start()
        started.wait(60)
        return job

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
        except Exception:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def first_sound(channel, start=0):
    for i in range(start, len(channel)):
        if abs(channel[i]) > SILENCE:
            return i
    return None


def peak(channel, start, end):
    return max((abs(v) for v in channel[start:end]), default=0.0)


def crossings(channel, start, end):
    return sum(1 for i in range(start + 1, end) if (channel[i - 1] < 0.0) != (channel[i] < 0.0))


class StimuliAndStreaming(kit.PeerTest):
    def test_stimuli_calibration_and_streaming_through_the_host(self):
        args = kit.args
        sys.path.insert(0, args.stubs)

        import grpc
        from zio.endpoint import endpoint_device_pb2_grpc as rpc
        from zio.endpoint import audio_buffer_pb2 as audio
        from zio.endpoint import stimuli_pb2 as stimuli

        folder = tempfile.mkdtemp(prefix="endpoint-stimuli-peer-")
        host = Host(args.host, args.device, folder)
        try:
            channel = grpc.insecure_channel("127.0.0.1:%d" % host.port)
            grpc.channel_ready_future(channel).result(timeout=30)
            stub = rpc.EndpointDeviceStub(channel)

            # ---- The sweep on speakers 0 and 2 ----
            stub.SetStimuliGain(stimuli.StimuliGain(index=2, gain=-6.0), timeout=20)
            prepared = stimuli.StimuliPrepare(stimulus=stimuli.Stimulus(type=stimuli.LOG_SWEEP_STIMULUS, variant=0),
                                              speaker_idxs=[0, 2])
            stub.PrepareStimuli(prepared, timeout=20)
            # On a loaded machine the host may begin playing the file only after the sweep began;
            # such a recording misses the sweep's start and the run is repeated.
            for attempt in range(3):
                job = host.process_async(15.0, 0.0)
                called = time.monotonic()
                reports = []
                for message in stub.StartStimuli(stimuli.StimuliStart(), timeout=60):
                    reports.append((time.monotonic(), message.progress))
                job.join()
                if job.result is None or first_sound(job.result[0]) != 0:
                    break
                print("the recording began after the sweep: again")
            check(job.error is None, "processing during the sweep: %s" % job.error)
            check(len(reports) >= 10, "progress reports: %d" % len(reports))
            if reports and job.result:
                check(reports[0][0] - called < 1.5, "first report after %.3f s" % (reports[0][0] - called))
                gaps = [b[0] - a[0] for a, b in zip(reports, reports[1:])]
                # A late message shortens one gap and lengthens another: the mean holds.
                mean = (reports[-1][0] - reports[0][0]) / (len(reports) - 1)
                check(mean >= 0.4, "mean report gap %.3f s" % mean)
                # The median ignores the few gaps a late message bends, so it also bounds the pace from above.
                median = statistics.median(gaps)
                check(0.4 <= median <= 0.7, "median report gap %.3f s" % median)
                values = [p for _, p in reports]
                check(values[-1] >= 1.0 and all(v < 1.0 for v in values[:-1]), "progress values %s" % values)
                check(values == sorted(values), "progress falls: %s" % values)
                print("sweep: %d reports, gaps %.3f..%.3f s, mean %.3f s, median %.3f s" %
                      (len(reports), min(gaps), max(gaps), mean, median))

                out = job.result
                s0 = first_sound(out[0])
                s2 = first_sound(out[2])
                check(s0 is not None and s2 is not None, "no sweep on speakers 0 and 2")
                if s0 is not None and s2 is not None:
                    length = 5 * RATE
                    check(s2 - s0 == length + RATE // 2, "speaker 2 starts %d samples after speaker 0" % (s2 - s0))
                    p0 = peak(out[0], s0, s0 + length)
                    p2 = peak(out[2], s2, s2 + length)
                    check(0.99 <= p0 <= 1.0001, "speaker 0 peak %.5f" % p0)
                    check(abs(p2 / p0 - 10 ** (-6 / 20)) < 1e-3, "speaker 2 level %.2f dB" % (20 * math.log10(p2 / p0)))
                    check(peak(out[1], 0, len(out[1])) <= SILENCE, "speaker 1 is not silent")
                    check(peak(out[0], s0 + length, s2 + length) <= SILENCE, "speaker 0 plays during speaker 2")
                    # A rising sweep: far more zero crossings in its last half second than its first.
                    early = crossings(out[0], s0, s0 + RATE // 2)
                    late = crossings(out[0], s0 + length - RATE, s0 + length - RATE // 2)
                    check(late > 20 * max(early, 1), "zero crossings %d then %d" % (early, late))
                    print("sweep: speaker 0 peak %.5f, speaker 2 at %.2f dB, crossings %d -> %d" %
                          (p0, 20 * math.log10(p2 / p0), early, late))

            # ---- A level calibration, cancelled ----
            stub.PrepareStimuli(stimuli.StimuliPrepare(stimulus=stimuli.Stimulus(type=stimuli.PINK_NOISE_STIMULUS),
                                                       speaker_idxs=[1]), timeout=20)
            job = host.process_async(5.0, INPUT)
            call = stub.StartStimuli(stimuli.StimuliStart(), timeout=60)
            got = 0
            code = None
            try:
                for _ in call:
                    got += 1
                    if got == 2:
                        call.cancel()
            except grpc.RpcError as e:
                code = e.code()
            check(code == grpc.StatusCode.CANCELLED, "cancelled call ended with %s" % code)
            job.join()
            check(job.error is None, "processing during the calibration: %s" % job.error)
            if job.result:
                out = job.result
                noisy = [i for i in range(len(out[1])) if abs(out[1][i] - INPUT) > 1e-6]
                check(len(noisy) > RATE // 4, "noise on speaker 1: %d samples" % len(noisy))
                tail = range(len(out[0]) - 2 * RATE, len(out[0]))
                check(all(abs(out[c][i] - INPUT) <= 1e-6 for c in (0, 1) for i in tail),
                      "the corrected input is not back after the cancellation")
                print("calibration: %d samples of noise on speaker 1, input back afterwards" % len(noisy))

            # ---- Streamed playback ----
            blocks = 40
            filler = 48  # silent blocks after the data: more than the queue holds, so every data block plays

            def value(b, c, i):
                return array.array("f", [(b * BLOCK + i) * 1e-5 + c * 0.1])[0]

            def block_message(b):
                m = audio.AudioBuffers()
                for c in range(CHANNELS):
                    m.buffers.add(index=c, samples=[value(b, c, i) if b < blocks else 0.0 for i in range(BLOCK)])
                return m

            job = host.process_async(6.0, INPUT)
            outgoing = queue.Queue()

            def requests():
                while True:
                    m = outgoing.get()
                    if m is None:
                        return
                    yield m

            asks = 0
            status = None
            try:
                for message in stub.StartStreaming(requests(), timeout=60):
                    check(len(message.buffers) == 0, "an ask carried audio")
                    if asks < blocks + filler:
                        outgoing.put(block_message(asks))
                    elif asks == blocks + filler:
                        outgoing.put(None)
                    asks += 1
                status = grpc.StatusCode.OK
            except grpc.RpcError as e:
                status = e.code()
            outgoing.put(None)
            check(status == grpc.StatusCode.OK, "streaming ended with %s" % status)
            job.join()
            check(job.error is None, "processing during streaming: %s" % job.error)
            if job.result:
                out = job.result
                # The host's blocks are the stream's: each output block is one streamed block, or
                # silence where the queue ran dry.
                played = []
                for at in range(0, len(out[0]) - BLOCK + 1, BLOCK):
                    b = round((out[0][at] - value(0, 0, 0)) / (BLOCK * 1e-5))
                    if out[0][at] == INPUT or not 0 <= b < blocks:
                        continue
                    if all(out[c][at + i] == value(b, c, i) for c in range(CHANNELS) for i in range(BLOCK)):
                        played.append(b)
                check(played == list(range(blocks)), "streamed blocks at the speakers: %s" % played)
                tail = range(len(out[0]) - RATE, len(out[0]))
                check(all(abs(out[c][i] - INPUT) <= 1e-6 for c in (0, 1) for i in tail),
                      "the corrected input is not back after streaming")
                print("streaming: %d of %d blocks bit-exact at the speakers, %d asks" % (len(played), blocks, asks))
        finally:
            host.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("--stubs", required=True)
    kit.main(parser)
