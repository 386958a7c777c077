#!/usr/bin/python3
"""Acceptance of the endpoint device through the test host, as the calibration tool sees it: a
filter transferred over gRPC with the Python client is stored, selected and heard (its impulse
response at every speaker) at 48, 44.1, 96 and 192 kHz without restarting the host; a slot of
another topology is taken over with a fade out, silence and a fade in; the master gain ramps; a
streamed playback replaces the corrected signal; and the stereo fold adds the other speakers onto
left and right."""

import argparse
import cmath
import math
import os
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402


class Host:
    """The test host with its command line on stdin and answers on stdout."""

    def __init__(self, exe, device, store, settings, rate=48000, block=256):
        self.proc = subprocess.Popen(
            [exe, "--device", device, "--store", store, "--settings", settings, "--rate", str(rate),
             "--block", str(block)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            raise RuntimeError("host did not start: %r" % first)
        self.port = int(first[1])
        ready = self.proc.stdout.readline().split()
        fields = dict(zip(ready[1::2], ready[2::2]))
        self.channels = int(fields["channels"])
        self.outputs = int(fields["outputs"])
        self.block = int(fields["block"])

    def command(self, line, answers=("done", "started")):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.answer(line, answers)

    def answer(self, line, answers=("done", "started")):
        answer = self.proc.stdout.readline().strip()
        if not answer.startswith(answers):
            raise RuntimeError("%s: %s" % (line, answer))
        return answer

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=60)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode


def write_frames(path, frames):
    with open(path, "wb") as f:
        for frame in frames:
            f.write(struct.pack("<%df" % len(frame), *frame))


def read_channels(path, channels):
    data = open(path, "rb").read()
    values = struct.unpack("<%df" % (len(data) // 4), data)
    return [values[c::channels] for c in range(channels)]


def run_file(host, folder, frames, after=None, action=None):
    """Plays frames through the host; action runs `after` seconds into the file, counted from the
    host's word that its audio callback has begun it: a loaded machine can hold the file's hand-over
    back for longer than `after`, and an action timed from the command would land before the part
    of the file it is measured against."""
    src = os.path.join(folder, "in.f32")
    out = os.path.join(folder, "out.f32")
    write_frames(src, frames)
    if not action:
        host.command("process %s %s" % (src, out))
        return read_channels(out, host.channels)
    line = "play %s %s" % (src, out)
    host.command(line, answers=("playing",))
    timer = threading.Timer(after, action)
    timer.start()
    try:
        host.answer(line)
    finally:
        timer.join()
    return read_channels(out, host.channels)


def response_at(taps, frequency, rate):
    return abs(sum(t * cmath.exp(-2j * math.pi * frequency * n / rate) for n, t in enumerate(taps)))


def largest_step(samples):
    return max(abs(b - a) for a, b in zip(samples, samples[1:]))


class TestHost(kit.PeerTest):
    def test_transfer_select_and_hear_a_filter(self):
        args = kit.args
        sys.path.insert(0, args.stubs)

        import grpc
        from zio.endpoint import endpoint_device_pb2_grpc as rpc
        from zio.endpoint import filter_pb2 as filters
        from zio.endpoint import filter_slot_info_pb2 as slots
        from zio.endpoint import gain_info_pb2 as gains
        from zio.endpoint import operation_mode_pb2 as modes
        from zio.endpoint import utility_messages_pb2 as util

        timeout = 60
        # The FIR the room correction runs at 48 kHz (and at 44.1 kHz for that rate); each speaker
        # gets it at its own level, so a crossed channel would show.
        base = [0.5, 0.3, 0.0, -0.2, 0.1, 0.05]
        levels = [1.0, 0.8, 0.6]

        def transfer(stub, slot, name, cells):
            """Builds the slot cell by cell over gRPC: cells are (input, output, taps)."""
            stub.BeginFilterTransfer(slots.SlotInfo(slot_index=slot, name=name), timeout=timeout)
            for inp, out, taps in cells:
                stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=inp, output_idx=out), timeout=timeout)
                for variant, rate in ((0, 44100), (1, 48000)):
                    stub.SetCellFIIR(filters.FIIR(info=filters.FIIRInfo(variant=variant, samplerate=rate),
                                                  fir=filters.FIR(fir_taps=taps),
                                                  iir=filters.IIR(biquads=[filters.Biquad()])), timeout=timeout)
            progress = [p.progress for p in stub.EndFilterTransfer(util.Index(i=slot), timeout=timeout)]
            check(progress and progress[-1] == 1.0, "transfer of slot %d ends at 1.0: %s" % (slot, progress))

        with tempfile.TemporaryDirectory(prefix="endpoint-host-") as folder:
            settings = os.path.join(folder, "settings.json")
            with open(settings, "w") as f:
                f.write('{"filterType": "FIIR", "teltra": "NONE", "enableStreaming": true}')
            host = Host(args.host, args.device, os.path.join(folder, "store"), settings)
            try:
                channel = grpc.insecure_channel("127.0.0.1:%d" % host.port)
                grpc.channel_ready_future(channel).result(timeout=30)
                stub = rpc.EndpointDeviceStub(channel)
                section = stub.GetSectionInfo(util.Index(i=0), timeout=timeout)
                speakers = section.num_outputs
                check(speakers == 3 and host.outputs == 3, "three speakers: %s" % section)

                taps = [[t * levels[c] for t in base] for c in range(speakers)]
                transfer(stub, 1, "Acceptance", [(c, c, taps[c]) for c in range(speakers)])
                check(stub.GetSlotInfo(util.Index(i=1), timeout=timeout).name == "Acceptance", "slot 1 stored")
                check(os.path.exists(os.path.join(folder, "store", "1", "filter.bin")), "slot file written")
                stub.SetOperationMode(modes.OperationMode(filtering_enabled=True), timeout=timeout)
                stub.SetSpeakerGain(gains.Gain(gain=0.0), timeout=timeout)
                stub.SetActiveSlot(util.Index(i=1), timeout=timeout)
                host.command("settle")
                check(stub.GetActiveSlot(util.Void(), timeout=timeout).i == 1, "slot 1 active")

                # The impulse response at every speaker and rate, without restarting the host.
                for rate in (48000, 44100, 96000, 192000):
                    if rate != 48000:
                        host.command("prepare %d 256" % rate)
                        host.command("settle")
                    at = rate // 2  # the slot's cross-fade and the latency are long over by then
                    frames = [[0.0] * host.channels for _ in range(at + rate // 4)]
                    frames[at] = [1.0] * host.channels
                    out = run_file(host, folder, frames)
                    for c in range(speakers):
                        ir = out[c][at:]
                        before = max(abs(v) for v in out[c][:at])
                        check(before < 1e-6, "%d Hz speaker %d: silent before the impulse (%g)" % (rate, c, before))
                        filter_rate = 44100 if rate == 44100 else 48000
                        if rate <= 48000:
                            onset = next(i for i, v in enumerate(ir) if abs(v) > 1e-4)
                            got = ir[onset:onset + len(base)]
                            check(all(abs(g - t) < 1e-4 for g, t in zip(got, taps[c])),
                                  "%d Hz speaker %d: impulse response %s, filter %s" % (rate, c, got, taps[c]))
                            rest = max(abs(v) for v in ir[onset + len(base):])
                            check(rest < 1e-4, "%d Hz speaker %d: nothing after the filter (%g)" % (rate, c, rest))
                        # Above 48 kHz the filter runs at 48 kHz between the rate converters: its
                        # response at audible frequencies is the filter's.
                        for frequency in (0.0, 1000.0, 6000.0):
                            measured = response_at(ir, frequency, rate)
                            wanted = response_at(taps[c], frequency, filter_rate)
                            # The rate converters above 48 kHz ripple by a few percent up there.
                            tolerance = 0.02 if rate <= 48000 else 0.05
                            check(abs(measured - wanted) < tolerance * wanted + 1e-3,
                                  "%d Hz speaker %d: |H(%g Hz)| %.4f, filter %.4f" %
                                  (rate, c, frequency, measured, wanted))
                    print("%d Hz: impulse response of slot 1 heard at every speaker" % rate, flush=True)

                host.command("prepare 48000 256")
                host.command("settle")
                dc = 0.5
                steady = [dc * sum(t) for t in taps]

                # Master gain: set over gRPC while a file plays; the level ramps to half within a
                # block, without a jump.
                seconds = 1.5
                frames = [[dc] * host.channels for _ in range(int(48000 * seconds))]
                out = run_file(host, folder, frames, 0.6,
                               lambda: stub.SetSpeakerGain(gains.Gain(gain=-6.0206), timeout=timeout))
                for c in range(speakers):
                    tail = out[c][-256:]
                    check(all(abs(v - steady[c] / 2) < 1e-4 for v in tail),
                          "speaker %d halved: %s" % (c, tail[:4]))
                    middle = out[c][6000:]
                    step = largest_step(middle)
                    check(step <= steady[c] / 2 / 256 * 1.5 + 1e-5,
                          "speaker %d: the gain change ramps (largest step %g)" % (c, step))
                stub.SetSpeakerGain(gains.Gain(gain=0.0), timeout=timeout)
                host.command("settle")
                print("master gain ramps to half without a jump", flush=True)

                # Streamed playback replaces the corrected signal while it plays. The host sends the
                # stream's first block once the file has begun in its audio callback: a stream that
                # started at once would play out while a loaded machine is still writing the file
                # and handing it over, and none of it would be in the file. A block waits for
                # room in the queue for ten block periods at most, and this host's audio thread is an
                # ordinary thread that a loaded machine can hold back for tens of milliseconds: the
                # stream runs in blocks of 1024 frames (210 ms to wait), and a stream cut short by a
                # starved audio thread is played again. A queue that never drains fails every time.
                # The sender is an ordinary thread as well: a block it had not sent yet leaves the
                # queue empty, and the device plays silence in its place (never the signal). Fewer
                # blocks than wanted in the file where the queue waited for the sender is the
                # machine's pace, and the stream is played again; where it did not, the device's.
                host.command("prepare 48000 1024")
                host.command("settle")
                stream_blocks = 30
                stream = os.path.join(folder, "stream.f32")
                write_frames(stream, [[0.0, 0.25, 0.0]] * (1024 * stream_blocks))

                def kind(block):
                    frames_of = range(block * 1024, block * 1024 + 1024)
                    if all(out[1][i] == 0.25 and out[0][i] == 0.0 and out[2][i] == 0.0 for i in frames_of):
                        return "stream"
                    return "silence" if all(out[c][i] == 0.0 for c in range(3) for i in frames_of) else "signal"
                for attempt in range(1, 4):
                    host.command("stream %s" % stream)
                    out = run_file(host, folder, frames[:48000])
                    try:
                        host.command("stream-wait")
                    except RuntimeError as e:
                        if "timeout waiting for fifo draining" not in str(e) or attempt == 3:
                            raise
                        print("stream %d cut short by a starved audio thread: %s" % (attempt, e), flush=True)
                        continue
                    kinds = [kind(b) for b in range(48000 // 1024)]
                    last = max((b for b, k in enumerate(kinds) if k == "stream"), default=len(kinds) - 1)
                    # Blocks before the stream's last one that are not its own: the sender had not opened
                    # the stream yet, or had not sent the next block. The file's first block is the one
                    # that opens the sender's gate.
                    waited = sum(1 for k in kinds[1:last] if k != "stream")
                    if kinds.count("stream") * 4 >= 10 or not waited or attempt == 3:
                        break
                    print("stream %d: %d of its blocks in the file, the queue waited %d blocks for its sender: "
                          "played again" % (attempt, kinds.count("stream"), waited), flush=True)
                # Until the sender has opened the stream the signal plays; from its first block to its
                # last, each block of the file is one of its own or, where the queue waited, silence.
                first = kinds.index("stream") if "stream" in kinds else 0
                check("signal" not in kinds[first:last + 1],
                      "from the stream's first block to its last, each block of the file is its own (s) or silence "
                      "(-), never the signal (x): %s" % "".join({"stream": "s", "silence": "-"}.get(k, "x")
                                                                for k in kinds))
                streamed = sum(1 for b in range(0, 48000, 256)
                               if all(out[1][i] == 0.25 and out[0][i] == 0.0 and out[2][i] == 0.0
                                      for i in range(b, b + 256)))
                check(streamed >= 10, "streamed blocks replace the signal: %d" % streamed)
                print("streamed playback replaced %d blocks" % streamed, flush=True)
                after = run_file(host, folder, frames[:24000])
                check(abs(after[0][-1] - steady[0]) < 1e-3, "the corrected signal is back: %g" % after[0][-1])
            finally:
                check(host.close() == 0, "host ended cleanly")

            # A second host on the same store runs DRFIR by default: selecting the stored FIIR slot
            # while audio plays rebuilds the runtime for it (fade out, silence, fade in), and its
            # speakers are folded onto left and right.
            with open(settings, "w") as f:
                f.write('{"filterType": "DRFIR", "teltra": "NONE", "routeAllToStereo": true}')
            host = Host(args.host, args.device, os.path.join(folder, "store"), settings)
            try:
                channel = grpc.insecure_channel("127.0.0.1:%d" % host.port)
                grpc.channel_ready_future(channel).result(timeout=30)
                stub = rpc.EndpointDeviceStub(channel)
                check(stub.GetSlotInfo(util.Index(i=1), timeout=timeout).name == "Acceptance",
                      "the slot store is read again")
                stub.SetOperationMode(modes.OperationMode(filtering_enabled=True), timeout=timeout)
                host.command("settle")
                check(host.command("status").split()[2:] == ["1", "harth", "1", "teltra", "0"],
                      "DRFIR runtime before the selection")
                out = run_file(host, folder, frames, 0.6, lambda: stub.SetActiveSlot(util.Index(i=1), timeout=timeout))
                check(host.command("status").split()[2:] == ["1", "harth", "0", "teltra", "0"],
                      "FIIR runtime after the selection")
                left = out[0]
                if os.environ.get("HOST_DUMP"):
                    write_frames(os.environ["HOST_DUMP"], [[v] for v in left])
                # The file's step reaches the output at the runtime's latency; from there to the
                # reference frame the output holds one level (the selection comes 0.6 s in).
                level = left[6000]
                start = next((i for i in range(len(left)) if left[i] != 0.0), len(left))
                check(start < 6000 and largest_step(left[start:6001]) < 1e-4,
                      "the output is steady from the file's start (frame %d) to the reference frame: %s" %
                      (start, [round(v, 4) for v in left[start:6001:500]]))
                faded = next((i for i in range(6000, len(left)) if abs(left[i] - level) > 1e-4), None)
                if check(faded is not None, "the restart is heard"):
                    ramp = left[faded - 1:faded + 255]
                    expected = [level * (1.0 - i / 256.0) for i in range(256)]
                    check(all(abs(r - e) < 1e-4 for r, e in zip(ramp, expected)),
                          "fade out over one block: %s" % [round(v, 4) for v in ramp[::32]])
                    silent_from = faded + 255
                    back = next((i for i in range(silent_from, len(left)) if abs(left[i]) > 1e-6), len(left))
                    # At least the new runtime's latency passes in silence before it fades in.
                    check(back - silent_from >= 64, "silence while the runtime is rebuilt: %d" % (back - silent_from))
                    fade_in = left[back:back + 256]
                    print("restart: level %.4f, fade out at %d, %d frames of silence, then %s" %
                          (level, faded, back - silent_from, [round(v, 4) for v in fade_in[:8]]), flush=True)
                    check(largest_step(left[6000:back + 256]) <= level / 256 * 1.5 + 1e-5,
                          "no click from the fade out to the fade in: largest step %g" %
                          largest_step(left[6000:back + 256]))
                wanted = [steady[0] + steady[2], steady[1], steady[2]]
                got = [out[c][-1] for c in range(3)]
                check(all(abs(g - w) < 1e-3 for g, w in zip(got, wanted)), "stereo fold: %s, wanted %s" % (got, wanted))
                print("stereo fold: %s" % [round(v, 4) for v in got], flush=True)
            finally:
                check(host.close() == 0, "second host ended cleanly")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("--stubs", required=True)
    kit.main(parser)
