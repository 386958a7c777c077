#!/usr/bin/python3
"""The endpoint test host driven as the calibration tool drives a device, with the Python gRPC
client, where a client can push it hardest: one case per run (--case).

  transfer    a filter transfer is bounded as a whole: cells beyond 64 MB are refused before
              they are stored, uploaded bytes share the bound, the rate keys stay as they were
  signed      a signed transfer is verified with the key the host was given
  stimuli     a refused PrepareStimuli leaves nothing prepared: the next start is refused and
              plays nothing
  switch      a sine across slot switches that rebuild the DSP, with runtime latencies below
              and above the host block, has no step larger than the sine's own
  stream      a client that closes right after its last block hears every block
  activation  SetActiveSlot answers FAILED_PRECONDITION when the slot cannot be loaded
  alignment   a slot without input gains after one with them plays every channel at 0 dB; gains
              and delays the output stage refuses, and cells of a kind the room correction
              does not play, are refused at the transfer (FIIR and DRFIR hosts)
  bound       a transfer filled to the 64 MB bound either stores a slot that the host reads
              back after a restart, or is refused at the transfer
  keepalive   a client that holds the upload place and then stops answering without closing (its
              process stopped) loses its call and the place within the server's keepalive time
              and timeout; one that answers keeps them
  idle        thousands of idle HTTP/2 connections from the address a calibration tool calls from,
              each answering the server's pings: every call of the tool and its notification stream
              are served throughout, and the host (its descriptor limit raised from a low soft
              limit) holds a bounded number of them, in descriptors and in memory
  polling     300 clients behind the tool's address, each on a connection of its own, calling
              GetActiveSlot all at once every 2 s: past the address's bound of connections no call
              is cut off once sent (a newcomer refused before its call runs connects again)
  held        beside 150 StartStimuli, a trickled upload and a stalled stream held by one client, a
              client on its own connection is served: its unary calls while the holder's calls
              are still open, its upload and stream once the idle bound has ended the holder's
"""

import argparse
import math
import os
import resource
import select
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402

TIMEOUT = 60
FIIR_SETTINGS = '{"filterType": "FIIR", "teltra": "NONE"}'


class Host:
    """The test host with its command line on stdin and answers on stdout."""

    def __init__(self, exe, device, folder, settings, rate=48000, block=256, extra=(), env=None, preexec=None):
        self.store = os.path.join(folder, "store")
        settings_file = os.path.join(folder, "settings.json")
        with open(settings_file, "w") as f:
            f.write(settings)
        self.proc = subprocess.Popen(
            [exe, "--device", device, "--store", self.store, "--settings", settings_file, "--rate", str(rate),
             "--block", str(block)] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
            env=dict(os.environ, **(env or {})), preexec_fn=preexec)
        first = self.proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            raise RuntimeError("host did not start: %r" % first)
        self.port = int(first[1])
        ready = self.proc.stdout.readline().split()
        fields = dict(zip(ready[1::2], ready[2::2]))
        self.channels = int(fields["channels"])
        self.outputs = int(fields["outputs"])
        self.block = int(fields["block"])
        self.rate = int(fields["rate"])
        self.folder = folder

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer.startswith(("done", "started", "playing")):
            raise RuntimeError("%s: %s" % (line, answer))
        return answer

    def xruns(self):
        """Callbacks of the host's audio thread that began more than a block late, so far."""
        return int(self.command("xruns").split()[1])

    def play(self, frames, when_playing=None):
        """Plays frames through the audio callback at real-time pace; when_playing runs once the
        callback has begun the file. Returns the output, one list per channel."""
        src = os.path.join(self.folder, "in.f32")
        out = os.path.join(self.folder, "out.f32")
        with open(src, "wb") as f:
            for frame in frames:
                f.write(struct.pack("<%df" % len(frame), *frame))
        self.proc.stdin.write("play %s %s\n" % (src, out))
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "playing":
            raise RuntimeError("play: %s" % answer)
        worker = None
        if when_playing:
            worker = threading.Thread(target=when_playing)
            worker.start()
        answer = self.proc.stdout.readline().strip()
        if worker:
            worker.join()
        if not answer.startswith("done"):
            raise RuntimeError("play: %s" % answer)
        data = open(out, "rb").read()
        values = struct.unpack("<%df" % (len(data) // 4), data)
        return [values[c::self.channels] for c in range(self.channels)]

    def rss_mb(self, field="VmRSS"):
        """The host's resident memory (RssAnon: what it holds itself, without mapped files)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=60)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode


def code_of(error):
    return error.code().name if hasattr(error, "code") else str(error)


def largest_step(samples):
    return max(abs(b - a) for a, b in zip(samples, samples[1:]))


class Client:
    def __init__(self, stubs, port, address="127.0.0.1"):
        sys.path.insert(0, stubs)
        import grpc
        from zio.endpoint import endpoint_device_pb2_grpc as rpc
        self.grpc = grpc
        self.channel = grpc.insecure_channel("%s:%d" % (address, port), options=[
            ("grpc.max_send_message_length", 64 << 20), ("grpc.max_receive_message_length", 64 << 20)])
        grpc.channel_ready_future(self.channel).result(timeout=30)
        self.stub = rpc.EndpointDeviceStub(self.channel)

    def call(self, method, request):
        """(code name, message) of a unary call."""
        try:
            getattr(self.stub, method)(request, timeout=TIMEOUT)
            return "OK", ""
        except self.grpc.RpcError as e:
            return e.code().name, e.details()


def messages():
    from zio.endpoint import filter_pb2 as filters
    from zio.endpoint import filter_slot_info_pb2 as slot_info
    from zio.endpoint import filter_slot_pb2 as slots
    from zio.endpoint import operation_mode_pb2 as modes
    from zio.endpoint import section_info_pb2 as sections
    from zio.endpoint import stimuli_pb2 as stimuli
    from zio.endpoint import audio_buffer_pb2 as streaming
    from zio.endpoint import utility_messages_pb2 as util
    return filters, slot_info, slots, modes, sections, stimuli, streaming, util


def end_transfer(client, slot, refused=None):
    """Ends the transfer of slot: it ends at 1.0, or (refused: a part of the reason) it is refused
    INVALID_ARGUMENT."""
    _, _, _, _, _, _, _, util = messages()
    try:
        progress = [p.progress for p in client.stub.EndFilterTransfer(util.Index(i=slot), timeout=TIMEOUT)]
    except client.grpc.RpcError as e:
        check(refused is not None and e.code().name == "INVALID_ARGUMENT" and refused in e.details(),
              "transfer of slot %d: %s %r" % (slot, e.code().name, e.details()))
        return
    check(refused is None, "transfer of slot %d is refused (%s): it ended %s" % (slot, refused, progress))
    check(progress and progress[-1] == 1.0, "transfer of slot %d ends at 1.0: %s" % (slot, progress))


def transfer_fiir(client, slot, name, taps_per_channel, rates=((0, 44100), (1, 48000)), refused=None):
    filters, slot_info, _, _, _, _, _, util = messages()
    stub = client.stub
    stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=slot, name=name), timeout=TIMEOUT)
    for c, taps in enumerate(taps_per_channel):
        stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=c, output_idx=c), timeout=TIMEOUT)
        for variant, rate in rates:
            stub.SetCellFIIR(filters.FIIR(info=filters.FIIRInfo(variant=variant, samplerate=rate),
                                          fir=filters.FIR(fir_taps=taps),
                                          iir=filters.IIR(biquads=[filters.Biquad()])), timeout=TIMEOUT)
    end_transfer(client, slot, refused)


def playable_fiir(client, rate=48000, channels=(0, 1, 2)):
    """Cells of an open transfer that the FIIR device plays at rate (44100 or 48000): a transfer
    stores only a slot that plays at the device's rate and at each rate it fills."""
    filters, _, _, _, _, _, _, util = messages()
    for c in channels:
        client.stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=c, output_idx=c), timeout=TIMEOUT)
        client.stub.SetCellFIIR(filters.FIIR(info=filters.FIIRInfo(variant=0 if rate == 44100 else 1, samplerate=rate),
                                             fir=filters.FIR(fir_taps=[0.5]),
                                             iir=filters.IIR(biquads=[filters.Biquad()])), timeout=TIMEOUT)


def read_slot_file(path):
    _, _, slots, _, _, _, _, _ = messages()
    data = open(path, "rb").read()
    slot = slots.FilterSlot()
    slot.ParseFromString(data[12:])  # after the slot file's preamble
    return slot


# ---- transfer: the open transfer is bounded as a whole ----

def case_transfer(args, folder):
    limit = 64 << 20
    # What the host holds shows in its RSS only if freed blocks go back to the system: large blocks
    # are mapped on their own (glibc), and a sanitizer keeps little of what is freed.
    env = {"MALLOC_MMAP_THRESHOLD_": "131072",
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"}
    host = Host(args.host, args.device, folder, FIIR_SETTINGS, env=env)
    try:
        client = Client(args.stubs, host.port)
        filters, slot_info, _, _, _, _, _, util = messages()
        stub = client.stub
        before = host.rss_mb("RssAnon")
        taps = [0.001 * (i % 97) for i in range(900000)]
        cell = filters.FIIR(info=filters.FIIRInfo(variant=0), fir=filters.FIR(fir_taps=taps),
                            iir=filters.IIR(biquads=[filters.Biquad()]))
        cell_bytes = cell.ByteSize()
        fits = limit // cell_bytes

        # Twice a hundred cells of 900,000 taps, each under a rate of its own; the second round
        # after a new begin, which drops the first.
        for attempt in (1, 2):
            stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=2, name="huge"), timeout=TIMEOUT)
            stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=0, output_idx=0), timeout=TIMEOUT)
            answers = []
            for i in range(100):
                cell.info.samplerate = 1000.0 + i
                answers.append(client.call("SetCellFIIR", cell))
            accepted = sum(1 for a in answers if a[0] == "OK")
            check(accepted == fits, "round %d: cells up to the bound are taken: %d of 100, %d fit" %
                  (attempt, accepted, fits))
            check(all(a[0] == "OK" for a in answers[:accepted]), "the accepted cells come first")
            check(all(a == ("RESOURCE_EXHAUSTED", "Filter transfer too large") for a in answers[accepted:]),
                  "cells beyond the bound are refused: %s" % sorted(set(answers[accepted:])))
            # Uploaded bytes share the bound with the cells.
            chunk = util.DataChunk(offset=0, data=b"\0" * (cell_bytes + 1024))
            try:
                stub.SendFilterData(iter([chunk]), timeout=TIMEOUT)
                upload = "OK"
            except client.grpc.RpcError as e:
                upload = e.code().name
            check(upload == "RESOURCE_EXHAUSTED", "an upload beyond the bound is refused: %s" % upload)
            rss = host.rss_mb()
            held = host.rss_mb("RssAnon")
            print("transfer round %d: %d cells of %d bytes taken, RSS %.0f MB, of it %.0f MB its own "
                  "(%.0f MB before)" % (attempt, accepted, cell_bytes, rss, held, before), flush=True)
            check(held < args.max_rss_mb, "round %d: the host holds less than %d MB: %.0f MB" %
                  (attempt, args.max_rss_mb, held))

        # Its refused cells are missing from the filter: the transfer ends in nothing.
        try:
            list(stub.EndFilterTransfer(util.Index(i=2), timeout=TIMEOUT))
            ended = ("OK", "")
        except client.grpc.RpcError as e:
            ended = (e.code().name, e.details())
        check(ended == ("RESOURCE_EXHAUSTED", "Filter transfer refused: Filter transfer too large"),
              "a transfer with cells refused as too large ends in nothing: %s" % (ended,))
        check(not os.path.exists(os.path.join(host.store, "2")), "and nothing of it is stored")

        # The cells that fit, beside the filter the device plays at its rate, end in a slot.
        stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=2, name="huge"), timeout=TIMEOUT)
        playable_fiir(client)
        stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=0, output_idx=0), timeout=TIMEOUT)
        for i in range(fits):
            cell.info.samplerate = 1000.0 + i
            stub.SetCellFIIR(cell, timeout=TIMEOUT)
        progress = [p.progress for p in stub.EndFilterTransfer(util.Index(i=2), timeout=TIMEOUT)]
        check(progress and progress[-1] == 1.0, "the bounded transfer is stored: %s" % progress)
        stored = os.path.join(host.store, "2", "filter.bin")
        size = os.path.getsize(stored) if os.path.exists(stored) else -1
        check(0 < size <= limit, "the slot file stays within the bound: %d bytes" % size)

        # The rate keys are the Part's: a cell without info under 0, 44100.9 under 44100.
        stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=3, name="keys"), timeout=TIMEOUT)
        playable_fiir(client)
        playable_fiir(client, 44100, (0, 2))  # the cell of input 1 comes below
        stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=1, output_idx=1), timeout=TIMEOUT)
        small = filters.FIR(fir_taps=[0.5, 0.25])
        stub.SetCellFIIR(filters.FIIR(fir=small, iir=filters.IIR(biquads=[filters.Biquad()])), timeout=TIMEOUT)
        stub.SetCellFIIR(filters.FIIR(info=filters.FIIRInfo(variant=0, samplerate=44100.9), fir=small,
                                      iir=filters.IIR(biquads=[filters.Biquad()])), timeout=TIMEOUT)
        list(stub.EndFilterTransfer(util.Index(i=3), timeout=TIMEOUT))
        keys = sorted(read_slot_file(os.path.join(host.store, "3", "filter.bin")).sections[0].rates.keys())
        check(keys == [0, 44100, 48000], "rate keys 0, 44100 and the played 48000: %s" % keys)
        print("transfer: bound holds, slot file %d bytes, rate keys %s" % (size, keys), flush=True)
    finally:
        check(host.close() == 0, "host ended cleanly")


# ---- signed: the host's own key verifies a signed transfer ----

ENVELOPE_HEADER = bytes([0x46, 0x58, 0xF1, 0x1F, 0x01, 0x01, 0x00])


def case_signed(args, folder):
    _, slot_info, slots, _, sections, _, streaming, util = messages()
    filters = messages()[0]

    def run(*command):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    keys = {}
    for name in ("ours", "foreign"):
        private = os.path.join(folder, name + ".pem")
        public = os.path.join(folder, name + ".pub.pem")
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", private)
        run("openssl", "pkey", "-in", private, "-pubout", "-out", public)
        keys[name] = (private, public)

    slot = slots.FilterSlot()
    slot.info.name = "signed in python"
    section = slot.sections[0]
    section.disposition = sections.SECTION_DISPOSITION_HARTH
    section.filter_type = filters.FIIR_FILTER
    cell = section.rates[48000].cells.add()
    cell.fiir.fir.fir_taps.extend([0.5, 0.25, 0.125])
    cell.fiir.iir.biquads.add()

    def sign(slot):
        content = struct.pack(">I", 1) + slot.SerializeToString()
        content_file = os.path.join(folder, "content.bin")
        signature_file = os.path.join(folder, "content.sig")
        with open(content_file, "wb") as f:
            f.write(content)
        run("openssl", "dgst", "-sha256", "-sign", keys["ours"][0], "-sigopt", "rsa_padding_mode:pss", "-sigopt",
            "rsa_pss_saltlen:digest", "-out", signature_file, content_file)
        return ENVELOPE_HEADER + open(signature_file, "rb").read() + content

    envelope = sign(slot)
    # The same filter with a tap that is no number: the signature holds, the filter cannot play.
    cell.fiir.fir.fir_taps[1] = float("nan")
    unplayable = sign(slot)

    def upload(client, index, envelope=envelope):
        stub = client.stub
        stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=index, name="envelope"), timeout=TIMEOUT)
        stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=0, output_idx=0), timeout=TIMEOUT)
        chunks = [util.DataChunk(offset=o, data=envelope[o:o + 1000]) for o in range(0, len(envelope), 1000)]
        stub.SendFilterData(iter(chunks), timeout=TIMEOUT)
        try:
            progress = [p.progress for p in stub.EndFilterTransfer(util.Index(i=index), timeout=TIMEOUT)]
            return "OK", progress
        except client.grpc.RpcError as e:
            return e.code().name, e.details()

    for key, accepted in (("ours", True), ("foreign", False)):
        sub = os.path.join(folder, key)
        os.makedirs(sub)
        host = Host(args.host, args.device, sub, FIIR_SETTINGS, extra=["--filter-public-key", keys[key][1]])
        try:
            client = Client(args.stubs, host.port)
            code, detail = upload(client, 1)
            stored = os.path.exists(os.path.join(host.store, "1"))
            if accepted:
                check(code == "OK" and detail == [1.0], "signed with the host's key: accepted %s %s" % (code, detail))
                check(stored, "the signed slot is stored")
                name = client.stub.GetSlotInfo(util.Index(i=1), timeout=TIMEOUT).name
                check(name == "signed in python", "the stored slot is the envelope's: %r" % name)
                code, detail = upload(client, 2, unplayable)
                check((code, detail) == ("INVALID_ARGUMENT", "Signed filter holds a value that cannot play: section 0 "
                                         "at 48000 Hz, cell (input 0, output 0): fir tap 1 is nan"),
                      "a signed filter that cannot play is refused: %s %s" % (code, detail))
                check(not os.path.exists(os.path.join(host.store, "2")), "and not stored")
            else:
                check(code != "OK", "signed with another key: refused (%s %s)" % (code, detail))
                check(not stored, "a refused envelope stores nothing")
            print("signed, host key %s: %s %s" % (key, code, detail), flush=True)
        finally:
            check(host.close() == 0, "host ended cleanly")


# ---- stimuli: a refused prepare leaves nothing prepared ----

def case_stimuli(args, folder):
    _, _, _, _, _, stimuli, _, util = messages()
    host = Host(args.host, args.device, folder, FIIR_SETTINGS)
    try:
        client = Client(args.stubs, host.port)
        stub = client.stub
        sweep = stimuli.StimuliPrepare(stimulus=stimuli.Stimulus(type=stimuli.LOG_SWEEP_STIMULUS, variant=0),
                                       speaker_idxs=[0, 1])
        check(client.call("PrepareStimuli", sweep)[0] == "OK", "a sweep is prepared")
        bad = stimuli.StimuliPrepare(stimulus=stimuli.Stimulus(type=stimuli.LOG_SWEEP_STIMULUS, variant=0),
                                     speaker_idxs=[0, 7])
        code, text = client.call("PrepareStimuli", bad)
        check(code == "INVALID_ARGUMENT", "a speaker the device lacks is refused: %s %s" % (code, text))

        started = {}

        def start():
            try:
                progress = [p.progress for p in stub.StartStimuli(stimuli.StimuliStart(), timeout=TIMEOUT)]
                started["answer"] = ("OK", progress)
            except client.grpc.RpcError as e:
                started["answer"] = (e.code().name, e.details())

        silence = [[0.0] * host.channels for _ in range(host.rate)]
        out = host.play(silence, start)
        check(started.get("answer") == ("FAILED_PRECONDITION", "No stimulus prepared"),
              "the start after a refused prepare is refused: %s" % (started.get("answer"),))
        loudest = max(max(abs(v) for v in channel) for channel in out)
        check(loudest == 0.0, "and nothing plays (loudest sample %g)" % loudest)

        # What is prepared again plays.
        check(client.call("PrepareStimuli", sweep)[0] == "OK", "the sweep is prepared again")
        heard = {}

        def start_and_cancel():
            call = stub.StartStimuli(stimuli.StimuliStart(), timeout=TIMEOUT)
            try:
                heard["first"] = next(call).progress
                time.sleep(0.3)
            finally:
                call.cancel()

        out = host.play(silence, start_and_cancel)
        loudest = max(max(abs(v) for v in channel) for channel in out)
        check("first" in heard and loudest > 1e-3, "a prepared sweep plays (loudest sample %g)" % loudest)
        print("stimuli: refused prepare leaves nothing; prepared sweep peaks at %g" % loudest, flush=True)
    finally:
        check(host.close() == 0, "host ended cleanly")


# ---- switch: a DSP-rebuilding slot switch does not click ----

def case_switch(args, folder):
    filters, slot_info, _, modes, _, _, _, util = messages()
    drfir_settings = '{"filterType": "DRFIR", "teltra": "NONE"}'
    for delay in (0, 700):
        sub = os.path.join(folder, "delay%d" % delay)
        os.makedirs(sub)
        # slot 1: FIIR, a unit tap after `delay` samples (stored by a host that offers FIIR cells);
        # slot 2: DRFIR, the same tap at the full rate and a unit tap at the low rate. Selecting
        # one while the other plays rebuilds the runtime.
        taps = [0.0] * delay + [1.0]
        host = Host(args.host, args.device, sub, FIIR_SETTINGS)
        try:
            transfer_fiir(Client(args.stubs, host.port), 1, "fiir", [taps] * 3)
        finally:
            check(host.close() == 0, "host ended cleanly")
        host = Host(args.host, args.device, sub, drfir_settings)
        try:
            stub = Client(args.stubs, host.port).stub
            stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=2, name="drfir"), timeout=TIMEOUT)
            for c in range(3):
                stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=c, output_idx=c), timeout=TIMEOUT)
                stub.SetCellDRFIR(filters.DRFIR(info=filters.DRFIRInfo(variant=0, samplerate=48000),
                                                fir_lo=filters.FIR(fir_taps=[1.0]),
                                                fir_hi=filters.FIR(fir_taps=taps)), timeout=TIMEOUT)
            list(stub.EndFilterTransfer(util.Index(i=2), timeout=TIMEOUT))
        finally:
            check(host.close() == 0, "host ended cleanly")

        for block in (256, 64):
            host = Host(args.host, args.device, sub, drfir_settings, block=block)
            try:
                stub = Client(args.stubs, host.port).stub
                stub.SetOperationMode(modes.OperationMode(filtering_enabled=True), timeout=TIMEOUT)
                stub.SetActiveSlot(util.Index(i=2), timeout=TIMEOUT)
                host.command("settle")
                frequency = 200.0
                amplitude = 0.5
                sine = [amplitude * math.sin(2 * math.pi * frequency * n / host.rate) for n in range(host.rate * 3)]
                own_step = amplitude * 2 * math.sin(math.pi * frequency / host.rate)

                def switches():
                    for slot in (1, 2, 1):
                        time.sleep(0.6)
                        stub.SetActiveSlot(util.Index(i=slot), timeout=TIMEOUT)

                out = host.play([[v] * host.channels for v in sine], switches)
                status = host.command("status").split()
                left = out[0][host.rate // 4:]
                step = largest_step(left)
                print("switch, host block %d, filter delay %d: largest step %.3g (%.2fx the sine's), %s" %
                      (block, delay, step, step / own_step, " ".join(status[1:])), flush=True)
                check(step <= 1.5 * own_step, "block %d, delay %d: no click across the rebuilds (%.2fx)" %
                      (block, delay, step / own_step))
                check(max(abs(v) for v in left[-host.rate // 4:]) > 0.4, "the sine is heard after the switches")
                if os.environ.get("HOST_DUMP"):
                    with open(os.environ["HOST_DUMP"] + "-%d-%d" % (block, delay), "w") as f:
                        f.write("\n".join("%g" % v for v in left))
            finally:
                check(host.close() == 0, "host ended cleanly")


# ---- stream: a clean end plays what is queued ----

def case_stream(args, folder):
    _, _, _, _, _, _, streaming, util = messages()
    block = 1024
    host = Host(args.host, args.device, folder, '{"filterType": "FIIR", "teltra": "NONE", "enableStreaming": true}',
                block=block)
    try:
        client = Client(args.stubs, host.port)
        stub = client.stub
        count = 40

        def level(i):
            return (i + 1) / 64.0

        def blocks():
            for i in range(count):
                buffers = [streaming.AudioBuffer(index=c, samples=[level(i) if c == 1 else 0.0] * block)
                           for c in range(host.outputs)]
                yield streaming.AudioBuffers(buffers=buffers, index=i)

        answer = {}

        def stream():
            try:
                for _ in stub.StartStreaming(blocks(), timeout=TIMEOUT):
                    pass
                answer["status"] = "OK"
            except client.grpc.RpcError as e:
                answer["status"] = "%s %s" % (e.code().name, e.details())

        # A starved audio thread (a loaded machine) can time a block out: the stream is sent again
        # only when the host's audio thread reported callbacks that came late while it played.
        for attempt in range(1, 4):
            answer.clear()
            xruns = host.xruns()
            silence = [[0.0] * host.channels for _ in range(host.rate * 3)]
            out = host.play(silence, stream)
            heard = sorted(set(round(v * 64) - 1 for v in out[1] if v != 0.0))
            late = host.xruns() - xruns
            if not late:
                break
            print("stream attempt %d: %d late callback(s) (%s); sent again" % (attempt, late, answer.get("status")),
                  flush=True)
        check(not late, "a stream played without late callbacks in three attempts")
        check(answer.get("status") == "OK", "the stream ends with OK: %s" % answer.get("status"))
        check(heard == list(range(count)), "every block is heard: %d of %d (missing %s)" %
              (len(heard), count, sorted(set(range(count)) - set(heard))))
        print("stream: %d of %d blocks heard" % (len(heard), count), flush=True)
    finally:
        check(host.close() == 0, "host ended cleanly")


# ---- activation: a slot that cannot be loaded is refused, and nobody is told it plays ----

def transfer_drfir(client, slot, name, full_rate, refused=None, gain=1.0):
    """A DRFIR slot that passes each of the room correction's channels at `gain`; without high-rate
    taps no channel runs at the full rate, which the rate converters above 48 kHz need."""
    filters, slot_info, _, _, _, _, _, util = messages()
    stub = client.stub
    section = stub.GetSectionInfo(util.Index(i=0), timeout=TIMEOUT)
    channels = min(section.num_inputs, section.num_outputs)
    stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=slot, name=name), timeout=TIMEOUT)
    for c in range(channels):
        stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=c, output_idx=c), timeout=TIMEOUT)
        stub.SetCellDRFIR(filters.DRFIR(info=filters.DRFIRInfo(variant=0, samplerate=48000),
                                        fir_lo=filters.FIR(fir_taps=[gain] + [0.0] * 63),
                                        fir_hi=filters.FIR(fir_taps=[0.0] * 64 if full_rate else []), delay_hi=52),
                          timeout=TIMEOUT)
    end_transfer(client, slot, refused)


class Changes(threading.Thread):
    """The change types the device's notification stream sends, as they come."""

    def __init__(self, client):
        super().__init__(daemon=True)
        self.client = client
        self.types = []
        self.first = threading.Event()
        self.done = threading.Event()
        self.call = None

    def requests(self):
        self.done.wait()
        return
        yield

    def run(self):
        try:
            self.call = self.client.stub.Notifications(self.requests(), timeout=120)
            for message in self.call:
                self.types.extend(message.changes)
                self.first.set()
        except self.client.grpc.RpcError:
            pass

    def close(self):
        self.done.set()
        if self.call is not None:
            self.call.cancel()
        self.join(timeout=5)


def select_cases(client, cases):
    """SetActiveSlot(slot) answers as wanted; afterwards GetActiveSlot names the slot that plays."""
    _, _, _, _, _, _, _, util = messages()
    for slot, code, text, playing in cases:
        started = time.monotonic()
        got = client.call("SetActiveSlot", util.Index(i=slot))
        took = time.monotonic() - started
        check(got[0] == code and text in got[1], "SetActiveSlot(%d): %s, wanted %s %r" % (slot, got, code, text))
        active = client.stub.GetActiveSlot(util.Void(), timeout=TIMEOUT).i
        check(active == playing, "after SetActiveSlot(%d) the active slot is the one that plays, %d: %d"
              % (slot, playing, active))
        print("SetActiveSlot(%d): %s %r in %.0f ms" % (slot, got[0], got[1], took * 1000), flush=True)


def case_activation(args, folder):
    _, _, _, modes, _, _, _, util = messages()
    host = Host(args.host, args.device, folder, FIIR_SETTINGS)
    try:
        client = Client(args.stubs, host.port)
        stub = client.stub
        stub.SetOperationMode(modes.OperationMode(filtering_enabled=True), timeout=TIMEOUT)
        transfer_fiir(client, 1, "plays", [[0.5, 0.25]] * 3)
        # The runtime takes 1024 taps: the transfer is judged as its selection would be.
        transfer_fiir(client, 2, "too long", [[0.001] * 2048] * 3, refused="room correction")
        check(not os.path.exists(os.path.join(host.store, "2")), "the refused transfer stores nothing")
        select_cases(client, [(1, "OK", "", 1), (2, "FAILED_PRECONDITION", "Slot index 2 not populated", 1),
                              (3, "FAILED_PRECONDITION", "Slot index 3 not populated", 1), (1, "OK", "", 1)])
    finally:
        check(host.close() == 0, "host ended cleanly")

    # At 96 kHz the rate converters refuse a slot without full-rate channels, at its transfer; a
    # selection of the empty slot leaves the slot that played before playing, every reader names
    # it, and the notification stream says the slot changed.
    os.makedirs(os.path.join(folder, "96k"))
    host = Host(args.host, args.device, os.path.join(folder, "96k"), "{}", rate=96000)
    try:
        client = Client(args.stubs, host.port)
        stub = client.stub
        stub.SetOperationMode(modes.OperationMode(filtering_enabled=True), timeout=TIMEOUT)
        transfer_drfir(client, 1, "full rate", True)
        transfer_drfir(client, 2, "low rate only", False, refused="full-rate channels")
        # Nothing played before: none plays after the refusal.
        select_cases(client, [(2, "FAILED_PRECONDITION", "Slot index 2 not populated", -1), (1, "OK", "", 1)])
        from zio.endpoint import notification_info_pb2 as notes
        changes = Changes(client)
        changes.start()
        check(changes.first.wait(timeout=TIMEOUT), "the notification stream opens")
        before = len(changes.types)
        select_cases(client, [(2, "FAILED_PRECONDITION", "Slot index 2 not populated", 1)])
        deadline = time.monotonic() + 5
        while notes.ACTIVE_SLOT_CHANGED not in changes.types[before:] and time.monotonic() < deadline:
            time.sleep(0.05)
        check(notes.ACTIVE_SLOT_CHANGED in changes.types[before:],
              "the refusal is announced as ACTIVE_SLOT_CHANGED (heard %s)" % changes.types[before:])
        changes.close()
        select_cases(client, [(0, "FAILED_PRECONDITION", "Slot index 0 not populated", 1), (1, "OK", "", 1)])
    finally:
        check(host.close() == 0, "host ended cleanly")


# ---- alignment: a slot plays its own input gains, and only what the device can play is taken ----

def tone_rms(host, stub, slot):
    """Selects slot, plays a 1 kHz tone on every input, and gives each output's RMS once it settled."""
    _, _, _, _, _, _, _, util = messages()
    stub.SetActiveSlot(util.Index(i=slot), timeout=TIMEOUT)
    host.command("settle")
    tone = [0.25 * math.sin(2 * math.pi * 1000.0 * n / host.rate) for n in range(host.rate * 6 // 10)]
    out = host.play([[v] * host.channels for v in tone])
    tail = host.rate // 5
    return [math.sqrt(sum(v * v for v in channel[-tail:]) / tail) for channel in out]


def case_alignment(args, folder):
    filters, slot_info, slots, modes, _, _, _, util = messages()
    from zio.endpoint import gain_delay_pb2 as gains
    for topology, settings in (("FIIR", FIIR_SETTINGS), ("DRFIR", '{"filterType": "DRFIR", "teltra": "NONE"}')):
        sub = os.path.join(folder, topology)
        os.makedirs(sub)
        host = Host(args.host, args.device, sub, settings)
        try:
            client = Client(args.stubs, host.port)
            stub = client.stub
            stub.SetOperationMode(modes.OperationMode(filtering_enabled=True, gain_enabled=True, delay_enabled=True),
                                  timeout=TIMEOUT)

            def transfer(slot, entries):
                """Slot passing every channel at half level, with input gain and delay entries."""
                stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=slot, name=topology), timeout=TIMEOUT)
                section = stub.GetSectionInfo(util.Index(i=0), timeout=TIMEOUT)
                for c in range(min(section.num_inputs, section.num_outputs)):
                    stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=c, output_idx=c), timeout=TIMEOUT)
                    if topology == "FIIR":
                        stub.SetCellFIIR(filters.FIIR(info=filters.FIIRInfo(variant=1, samplerate=48000),
                                                      fir=filters.FIR(fir_taps=[0.5]),
                                                      iir=filters.IIR(biquads=[filters.Biquad()])), timeout=TIMEOUT)
                    else:
                        stub.SetCellDRFIR(filters.DRFIR(info=filters.DRFIRInfo(variant=0, samplerate=48000),
                                                        fir_lo=filters.FIR(fir_taps=[0.5])), timeout=TIMEOUT)
                answers = [client.call("SetInputGainDelay", gains.GainDelay(input_idx=i, gain_db=g, delay_ms=d))
                           for i, g, d in entries]
                try:
                    list(stub.EndFilterTransfer(util.Index(i=slot), timeout=TIMEOUT))
                    ended = ("OK", "")
                except client.grpc.RpcError as e:
                    ended = (e.code().name, e.details())
                return answers, ended

            answers, ended = transfer(2, [(0, -20.0, 0.0)])
            check(answers == [("OK", "")] and ended[0] == "OK", "slot 2 with -20 dB on input 0: %s %s" % (answers, ended))
            answers, ended = transfer(0, [])
            check(ended[0] == "OK", "slot 0 without entries: %s" % (ended,))
            with_entry = tone_rms(host, stub, 2)
            without = tone_rms(host, stub, 0)
            print("%s: RMS with -20 dB on channel 0 %s, then the slot without entries %s" %
                  (topology, ["%.4f" % v for v in with_entry], ["%.4f" % v for v in without]), flush=True)
            check(without[1] > 0.02, "%s: the tone is heard: %s" % (topology, without))
            check(abs(with_entry[0] / with_entry[1] - 0.1) < 0.01,
                  "%s: slot 2 plays channel 0 at -20 dB: %s" % (topology, with_entry))
            check(abs(without[0] / without[1] - 1.0) < 0.02,
                  "%s: slot 0, which names no gain, plays channel 0 at 0 dB after slot 2: %s" % (topology, without))

            # What the output stage would refuse (+20 dB and 100 ms are its bounds) is refused at the
            # transfer, and the transfer stores nothing.
            for gain, delay, text in ((200.0, 0.0, "gain_db is 200, beyond 20"), (1e30, 0.0, "gain_db is 1e+30"),
                                      (0.0, 1e30, "delay_ms is 1e+30"), (0.0, -5.0, "delay_ms is -5")):
                answers, ended = transfer(3, [(0, gain, delay)])
                check(answers[0][0] == "INVALID_ARGUMENT" and
                      answers[0][1].startswith("Gain and delay of input 0: " + text),
                      "%s: gain %g dB, delay %g ms refused at the transfer: %s" % (topology, gain, delay, answers))
                check(ended[0] == "INVALID_ARGUMENT", "%s: and its transfer stores nothing: %s" % (topology, ended))
                check(not os.path.exists(os.path.join(host.store, "3")), "%s: slot 3 is not stored" % topology)
            answers, ended = transfer(3, [(0, 20.0, 100.0)])
            check(answers == [("OK", "")] and ended[0] == "OK", "%s: the bounds are taken: %s %s" %
                  (topology, answers, ended))

            # Cells the room correction does not play are refused with a text.
            kind = {"FIIR": "FIIR_FILTER", "DRFIR": "DUAL_RATE_FILTER"}[topology]
            others = [slots.FilterCell(parametric_iir=filters.ParametricIIR(biquads=[filters.ParametricBiquad(
                          type=filters.PeakNotch, gain=-3.0, Q=1.0, center_frequency=1000.0)])),
                      slots.FilterCell(iir=filters.IIR(biquads=[filters.Biquad(b0=1.0)])),
                      slots.FilterCell(delay_gain=filters.DelayGain(delay=10, gain=1.0))]
            for cell in others:
                stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=1, name="other kind"), timeout=TIMEOUT)
                stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=0, output_idx=0), timeout=TIMEOUT)
                got = client.call("SetFilterCell", cell)
                check(got[0] == "INVALID_ARGUMENT" and ("cell in a %s section, which plays" % kind) in got[1],
                      "%s: a %s cell is refused: %s" % (topology, cell.WhichOneof("filter"), got))
            try:
                list(stub.EndFilterTransfer(util.Index(i=1), timeout=TIMEOUT))
                ended = "OK"
            except client.grpc.RpcError as e:
                ended = e.code().name
            check(ended == "INVALID_ARGUMENT", "%s: the transfer with a refused cell ends refused: %s" %
                  (topology, ended))
            check(not os.path.exists(os.path.join(host.store, "1")), "%s: no slot of other cells is stored" % topology)
        finally:
            check(host.close() == 0, "host ended cleanly")


# ---- bound: a transfer filled to the bound is stored so that it is read back ----

def case_bound(args, folder):
    filters, slot_info, _, _, _, _, _, util = messages()
    limit = 64 << 20
    settings = '{"filterType": "DRFIR", "teltra": "NONE"}'
    host = Host(args.host, args.device, folder, settings)
    try:
        client = Client(args.stubs, host.port)
        stub = client.stub
        # 168 DRFIR cells (6 positions at 28 rates) whose own sizes add up to the bound but for
        # a few bytes: the slot file holds more than that.
        cell = filters.DRFIR(info=filters.DRFIRInfo(variant=0, samplerate=1000.0),
                             fir_lo=filters.FIR(fir_taps=[0.001 * (i % 89) for i in range(99870)]))
        positions = [(i, o) for i in range(2) for o in range(3)]
        count = 168
        size = cell.ByteSize()
        # Beside them the filter the device plays at its rate: a transfer stores only a slot that
        # plays. Its cells count towards the bound.
        played = filters.DRFIR(info=filters.DRFIRInfo(variant=0, samplerate=48000),
                               fir_lo=filters.FIR(fir_taps=[1.0] + [0.0] * 63),
                               fir_hi=filters.FIR(fir_taps=[0.0] * 64), delay_hi=52)
        section = stub.GetSectionInfo(util.Index(i=0), timeout=TIMEOUT)
        channels = min(section.num_inputs, section.num_outputs)
        extra = channels * played.ByteSize()
        last = filters.DRFIR()
        last.CopyFrom(cell)
        while extra + (count - 1) * size + last.ByteSize() > limit:
            del last.fir_lo.fir_taps[-1]
        while extra + (count - 1) * size + last.ByteSize() + 4 <= limit:
            last.fir_lo.fir_taps.append(0.5)
        total = extra + (count - 1) * size + last.ByteSize()
        stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=3, name="at the bound"), timeout=TIMEOUT)
        for c in range(channels):
            stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=c, output_idx=c), timeout=TIMEOUT)
            stub.SetCellDRFIR(played, timeout=TIMEOUT)
        answers = []
        for k in range(count):
            i, o = positions[k % len(positions)]
            stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=i, output_idx=o), timeout=TIMEOUT)
            message = last if k == count - 1 else cell
            message.info.samplerate = 1000.0 + k // len(positions)
            answers.append(client.call("SetCellDRFIR", message)[0])
        try:
            list(stub.EndFilterTransfer(util.Index(i=3), timeout=TIMEOUT))
            ended = ("OK", "")
        except client.grpc.RpcError as e:
            ended = (e.code().name, e.details())
        taken = answers.count("OK")
        stored = os.path.join(host.store, "3", "filter.bin")
        file_size = os.path.getsize(stored) if os.path.exists(stored) else -1
        print("bound: %d cells of %d bytes in all, %d taken, end %s, slot file %d bytes" %
              (count, total, taken, ended, file_size), flush=True)
        check(all(a in ("OK", "RESOURCE_EXHAUSTED") for a in answers), "cells taken or refused as too large: %s" %
              sorted(set(answers)))
        if ended[0] == "OK":
            check(0 < file_size <= limit, "the stored slot file is within the bound: %d bytes" % file_size)
        else:
            check(ended[0] == "RESOURCE_EXHAUSTED", "a transfer beyond the bound is refused as too large: %s" %
                  (ended,))
            check(file_size < 0, "and nothing of it is stored")
    finally:
        check(host.close() == 0, "host ended cleanly")
    if ended[0] != "OK":
        return
    # What was taken is what the host reads back after a restart.
    host = Host(args.host, args.device, folder, settings)
    try:
        client = Client(args.stubs, host.port)
        got = client.call("GetSlotInfo", util.Index(i=3))
        check(got[0] == "OK", "slot 3 is read back after the restart: %s" % (got,))
        name = client.stub.GetSlotInfo(util.Index(i=3), timeout=TIMEOUT).name
        check(name == "at the bound", "slot 3 is the transfer's: %r" % name)
        got = client.call("SetActiveSlot", util.Index(i=3))
        check("not populated" not in got[1], "slot 3 is populated: %s" % (got,))
    finally:
        check(host.close() == 0, "host ended cleanly")


# ---- keepalive: a peer that stops answering loses its call ----

# A client in a process of its own that opens a transfer and an upload, sends one chunk, says
# "holding" and keeps the upload open.
HOLDER = r"""
import sys, threading
sys.path.insert(0, sys.argv[1])
import grpc
from zio.endpoint import endpoint_device_pb2_grpc as rpc
from zio.endpoint import filter_slot_info_pb2 as slot_info
from zio.endpoint import utility_messages_pb2 as util
stub = rpc.EndpointDeviceStub(grpc.insecure_channel("127.0.0.1:" + sys.argv[2]))
stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=1, name="held"), timeout=30)
forever = threading.Event()
def chunks():
    yield util.DataChunk(offset=0, data=b"x" * 100)
    print("holding", flush=True)
    forever.wait()
try:
    stub.SendFilterData(chunks())
except grpc.RpcError as e:
    print(e.code().name, flush=True)
"""


def holder_said(holder, wait):
    """The holder's word on how its call ended; a holder whose call is still open says nothing, and
    waiting for it must not hold the test up until its timeout."""
    ready, _, _ = select.select([holder.stdout], [], [], wait)
    return holder.stdout.readline().strip() if ready else "its call still open after %d s" % wait


def case_keepalive(args, folder):
    import signal
    keepalive = 2.0  # the host's ping interval and its wait for the answer
    # The holder sends one chunk and then nothing: the upload's idle bound and time limit lie beyond
    # anything this test waits for, so only the keepalive can end its call, however busy the machine.
    beyond = 600.0
    host = Host(args.host, args.device, folder, FIIR_SETTINGS,
                extra=("--keepalive-ms", str(int(keepalive * 1000)), "--upload-idle-ms", str(int(beyond * 1000)),
                       "--upload-limit-ms", str(int(beyond * 1000))))
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, args.stubs, str(host.port)], stdout=subprocess.PIPE,
                              text=True)
    try:
        check(holder.stdout.readline().strip() == "holding", "the holder sends its first chunk")
        other = fresh_client(args, host.port)
        _, slot_info, _, _, _, _, _, util = messages()

        def probe():
            """The other client's upload into a transfer of its own (begun again each time: its
            channel may have connected anew since, and a transfer belongs to its connection); at an
            offset no transfer has, it takes nothing. The holder's upload, waiting for its next
            chunk, keeps the place all the same."""
            try:
                other.stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=2, name="other"), timeout=TIMEOUT)
                other.stub.SendFilterData(iter([util.DataChunk(offset=1 << 40, data=b"y")]), timeout=TIMEOUT)
                return "OK"
            except other.grpc.RpcError as e:
                return e.code().name

        check(eventually(lambda: probe() == "RESOURCE_EXHAUSTED", 60), "the holder has the upload place")
        # A peer that answers the pings keeps its call past several keepalive rounds.
        time.sleep(2.5 * keepalive)
        kept = probe()
        check(kept == "RESOURCE_EXHAUSTED", "a holder that answers keeps the place: %s (holder: %s)" %
              (kept, holder_said(holder, 10) if kept != "RESOURCE_EXHAUSTED" else "holding"))
        os.kill(holder.pid, signal.SIGSTOP)
        stopped = time.monotonic()
        # Within a deadline long enough for a busy machine, and far within the upload's own bounds:
        # what frees the place is the unanswered keepalive.
        freed = eventually(lambda: probe() != "RESOURCE_EXHAUSTED", 60)
        took = time.monotonic() - stopped
        print("keepalive: the stopped holder's place was free after %.2f s (keepalive %.1f s + %.1f s)" %
              (took, keepalive, keepalive), flush=True)
        check(freed and took < beyond,
              "a holder that stopped answering loses the place to the keepalive: %s after %.2f s" % (
                  "free" if freed else "still held", took))
        check(probe() == "INVALID_ARGUMENT", "the place is the other client's (its chunk is at no offset)")
    finally:
        os.kill(holder.pid, signal.SIGKILL)
        holder.wait()
        check(host.close() == 0, "host ended cleanly")


# ---- held: calls one client holds open leave the others served ----

def fresh_client(args, port):
    """A client on a connection of its own (channels otherwise share one)."""
    client = Client(args.stubs, port)
    client.channel.close()
    client.channel = client.grpc.insecure_channel("127.0.0.1:%d" % port,
                                                  options=[("grpc.use_local_subchannel_pool", 1)])
    client.grpc.channel_ready_future(client.channel).result(timeout=30)
    from zio.endpoint import endpoint_device_pb2_grpc as rpc
    client.stub = rpc.EndpointDeviceStub(client.channel)
    return client


def served_beside(client, what, held):
    """GetActiveSlot on the client: answered OK while the calls another client holds are still open
    (held() is true after the answer), however long a busy machine took over it."""
    _, _, _, _, _, _, _, util = messages()
    began = time.monotonic()
    code, text = client.call("GetActiveSlot", util.Void())
    took = time.monotonic() - began
    still = held()
    check(code == "OK" and still, "%s: a unary call answered %s %s after %.3f s, the held calls %s" % (
        what, code, text, took, "still open" if still else "ended before"))


def eventually(probe, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if probe():
            return True
        time.sleep(0.05)
    return probe()


def case_held(args, folder):
    _, slot_info, _, _, _, stimuli, streaming, util = messages()
    # The idle bounds end the held upload and stream; the upload's time limit lies beyond the test,
    # so what serves the other client is the idle bound, which empty chunks do not reset.
    idle, limit = 1.5, 600.0
    # A wait for the host's step: long for a busy machine, shorter than the calls' own deadline.
    served = 30.0
    host = Host(args.host, args.device, folder, '{"filterType": "FIIR", "teltra": "NONE", "enableStreaming": true}',
                extra=("--upload-idle-ms", str(int(idle * 1000)), "--upload-limit-ms", str(int(limit * 1000)),
                       "--stream-idle-ms", str(int(idle * 1000))))
    try:
        holder = Client(args.stubs, host.port)
        other = fresh_client(args, host.port)
        grpc = holder.grpc

        # 150 starts of a level calibration, which plays until it is cancelled.
        check(holder.call("PrepareStimuli", stimuli.StimuliPrepare(
            stimulus=stimuli.Stimulus(type=stimuli.PINK_NOISE_STIMULUS), speaker_idxs=[0]))[0] == "OK",
            "a level calibration is prepared")
        calls = [holder.stub.StartStimuli(stimuli.StimuliStart(), timeout=TIMEOUT) for _ in range(150)]
        try:
            for moment in (0.5, 3.0):
                time.sleep(moment)
                served_beside(other, "beside 150 StartStimuli", lambda: not all(c.done() for c in calls))
            check(eventually(lambda: sum(c.done() for c in calls) >= 148, served),
                  "the starts beyond the places end at once: %d of 150" % sum(c.done() for c in calls))
            refused = [c for c in calls if c.done()]
            check(all(c.code() == grpc.StatusCode.RESOURCE_EXHAUSTED and c.details() == "Too many stimuli in progress"
                      for c in refused), "the starts beyond the places are refused with a text: %s" %
                  sorted(set((c.code().name, c.details()) for c in refused)))
        finally:
            for c in calls:
                c.cancel()
        print("held: 150 StartStimuli, %d refused at once, unary calls served" % len(refused), flush=True)

        # A trickle of empty chunks keeps no upload place.
        stop = threading.Event()

        def trickle():
            while not stop.is_set():
                yield util.DataChunk(offset=0, data=b"")
                stop.wait(0.3)

        def holding(start):
            """The holder's call, once it holds the place (the other client's probes may take it first)."""
            for _ in range(10):
                call = start()
                time.sleep(0.3)
                if not call.done():
                    return call
            return call

        # Uploads belong to a transfer.
        holder.stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=1, name="trickled"), timeout=TIMEOUT)
        upload = holding(lambda: holder.stub.SendFilterData.future(trickle(), timeout=TIMEOUT))

        def another_upload(client):
            try:
                # No bytes: whichever upload comes first, the holder's offsets stay right.
                client.stub.SendFilterData(iter([util.DataChunk(offset=0, data=b"")]), timeout=TIMEOUT)
                return "OK"
            except grpc.RpcError as e:
                return "%s %s" % (e.code().name, e.details())

        try:
            began = time.monotonic()
            first = another_upload(holder)
            check(first.startswith("RESOURCE_EXHAUSTED"), "the trickled upload holds the place at first: %s" % first)
            # The other client began no transfer: its upload has none to go to.
            foreign = another_upload(other)
            check(foreign.startswith("FAILED_PRECONDITION"), "the other client's upload is refused: %s" % foreign)
            served_beside(other, "beside a trickled upload", lambda: not upload.done())
            check(eventually(lambda: another_upload(holder) == "OK", served), "another upload is served")
            took = time.monotonic() - began
        finally:
            stop.set()
        check(upload.exception(timeout=TIMEOUT) is not None, "the trickled upload was ended: %s" %
              upload.exception(timeout=TIMEOUT))
        print("held: trickled upload ended; another served after %.3f s" % took, flush=True)

        # A stream whose client neither sends nor reads.
        quiet = threading.Event()

        def nothing():
            quiet.wait(TIMEOUT)
            return
            yield

        stalled = holding(lambda: holder.stub.StartStreaming(nothing(), timeout=TIMEOUT))
        block = [streaming.AudioBuffer(index=c, samples=[0.0] * host.block) for c in range(host.outputs)]

        def other_stream():
            try:
                for _ in other.stub.StartStreaming(iter([streaming.AudioBuffers(buffers=block)]), timeout=TIMEOUT):
                    pass
                return "OK"
            except grpc.RpcError as e:
                return "%s %s" % (e.code().name, e.details())

        try:
            began = time.monotonic()
            first = other_stream()
            check(first.startswith("RESOURCE_EXHAUSTED"), "the stalled stream holds the place at first: %s" % first)
            served_beside(other, "beside a stalled stream", lambda: not stalled.done())
            check(eventually(lambda: other_stream() == "OK", served), "another stream is served")
            took = time.monotonic() - began
            # What the device sent it (its request for a block) is still there to read, then the end.
            try:
                for _ in stalled:
                    pass
                ended = "OK"
            except grpc.RpcError as e:
                ended = e.code().name
            check(ended == "CANCELLED", "the stalled stream was cancelled: %s" % ended)
        finally:
            quiet.set()
            stalled.cancel()
        print("held: stalled stream ended; another served after %.3f s" % took, flush=True)
    finally:
        check(host.close() == 0, "host ended cleanly")

# ---- idle: idle connections from the tool's own address ----

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_SETTINGS, H2_PING, H2_ACK = 4, 6, 1


def h2_frame(kind, flags, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + b"\0\0\0\0" + payload


class IdlePeers(threading.Thread):
    """HTTP/2 connections that acknowledge the server's settings and answer its pings, and do
    nothing else; counts those the server ends."""

    def __init__(self):
        super().__init__(daemon=True)
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.pending = []
        self.open = 0
        self.ended = 0
        self.pings = 0
        self.stop = threading.Event()

    def connect(self, port, count):
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(H2_PREFACE + h2_frame(H2_SETTINGS, 0))
            s.setblocking(False)
            with self.lock:
                self.pending.append(s)
                self.open += 1

    def run(self):
        buffers = {}
        while not self.stop.is_set():
            with self.lock:
                pending, self.pending = self.pending, []
            for s in pending:
                buffers[s] = b""
                self.selector.register(s, selectors.EVENT_READ)
            for key, _ in self.selector.select(timeout=0.05):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(s)
                    s.close()
                    del buffers[s]
                    with self.lock:
                        self.open -= 1
                        self.ended += 1
                    continue
                buffer = buffers[s] + data
                while len(buffer) >= 9:
                    length = int.from_bytes(buffer[:3], "big")
                    if len(buffer) < 9 + length:
                        break
                    kind, flags, payload = buffer[3], buffer[4], buffer[9:9 + length]
                    buffer = buffer[9 + length:]
                    reply = b""
                    if kind == H2_SETTINGS and not flags & H2_ACK:
                        reply = h2_frame(H2_SETTINGS, H2_ACK)
                    elif kind == H2_PING and not flags & H2_ACK:
                        reply = h2_frame(H2_PING, H2_ACK, payload)
                        self.pings += 1
                    if reply:
                        try:
                            s.send(reply)
                        except OSError:
                            pass
                buffers[s] = buffer
        for s in list(buffers):
            s.close()

    def close(self):
        self.stop.set()
        self.join(timeout=10)


def open_files(pid):
    """(descriptors open, the soft and hard limits) of a process."""
    count = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                fields = line.split()
                return count, int(fields[3]), int(fields[4])
    return count, 0, 0


def case_idle(args, folder):
    # The host serves, and thousands of connections come, inside a network namespace of the test's own.
    kit.enter_private_network()
    _, _, _, _, _, _, _, util = messages()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    flood = 4000
    if hard != resource.RLIM_INFINITY and hard < flood + 1000:
        kit.skip("%d descriptors are too few for %d connections" % (hard, flood))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # The host starts at a low soft limit, as under a desktop session, and raises it to the hard one:
    # room for every connection, had it no bound.
    host_limits = (1024, 8192)
    host = Host(args.host, args.device, folder, FIIR_SETTINGS, extra=("--keepalive-ms", "3000"),
                preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, host_limits))
    peers = IdlePeers()
    try:
        _, host_soft, host_hard = open_files(host.proc.pid)
        check((host_soft, host_hard) == (8192, 8192), "the host raised its descriptor limit: %d of %d" %
              (host_soft, host_hard))
        tool = Client(args.stubs, host.port)
        rss_before = host.rss_mb("RssAnon")
        descriptors_before = open_files(host.proc.pid)[0]

        # The tool's notification stream and calls, all through the test.
        stream_end = []
        done = threading.Event()

        def requests():
            done.wait()
            return
            yield

        stream = tool.stub.Notifications(requests(), timeout=300)

        def read_stream():
            try:
                for _ in stream:
                    pass
                stream_end.append("ended")
            except tool.grpc.RpcError as e:
                stream_end.append(e.code().name)

        reader = threading.Thread(target=read_stream, daemon=True)
        reader.start()
        results = []

        def call_throughout():
            while not done.is_set():
                results.append(tool.call("GetDeviceInfo", util.Void())[0])
                results.append(tool.call("GetActiveSlot", util.Void())[0])
                time.sleep(0.02)

        caller = threading.Thread(target=call_throughout, daemon=True)
        caller.start()

        # What the host holds, sampled all through.
        peak = {"descriptors": 0, "rss": 0.0}

        def sample():
            while not done.is_set():
                peak["descriptors"] = max(peak["descriptors"], open_files(host.proc.pid)[0])
                peak["rss"] = max(peak["rss"], host.rss_mb("RssAnon"))
                time.sleep(0.1)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        peers.start()
        started = time.monotonic()
        peers.connect(host.port, flood)
        opened = time.monotonic() - started
        # Through at least two rounds of the host's pings (every 3 s), answered.
        time.sleep(8)
        fresh = fresh_client(args, host.port)
        fresh_answer = fresh.call("GetDeviceInfo", util.Void())[0]
        fresh.channel.close()
        check(reader.is_alive(), "the tool's notification stream ended: %s" % stream_end)
        done.set()
        caller.join(timeout=TIMEOUT + 10)
        sampler.join(timeout=10)
        stream.cancel()
        reader.join(timeout=10)
        with peers.lock:
            held, ended = peers.open, peers.ended
        print("%d idle connections opened in %.1f s: %d ended by the host, %d held, %d pings answered; the host "
              "held at most %d descriptors (%d before) and %.0f MB (%.0f MB before); the tool made %d calls"
              % (flood, opened, ended, held, peers.pings, peak["descriptors"], descriptors_before, peak["rss"],
                 rss_before, len(results)), flush=True)
        failed = [r for r in results if r != "OK"]
        check(results and not failed, "every call of the tool is served: %d of %d failed (%s)" %
              (len(failed), len(results), sorted(set(failed))))
        check(stream_end == ["CANCELLED"], "the stream lasted until the tool ended it: %s" % stream_end)
        check(fresh_answer == "OK", "a newcomer from the same address is served: %s" % fresh_answer)
        check(peers.pings > 0, "the idle connections were pinged, and answered")
        # The host holds a few hundred of them at most: far fewer than it has room for.
        check(held <= flood // 8, "the host holds %d of %d idle connections" % (held, flood))
        # gRPC closes its side of a connection the acceptor ended a little later: a flood's peak may
        # hold more for a moment, never all.
        check(peak["descriptors"] - descriptors_before <= flood // 2,
              "the host's descriptors grew by %d at most for %d idle connections" %
              (peak["descriptors"] - descriptors_before, flood))
        settle = time.monotonic() + 30
        while open_files(host.proc.pid)[0] - descriptors_before > flood // 6 and time.monotonic() < settle:
            time.sleep(0.1)
        settled = open_files(host.proc.pid)[0] - descriptors_before
        check(settled <= flood // 6, "once settled, the host holds %d descriptors more than before" % settled)
        check(peak["rss"] - rss_before <= 48.0, "the host's memory grew by %.0f MB for %d idle connections" %
              (peak["rss"] - rss_before, flood))
        tool.channel.close()
    finally:
        peers.close()
        check(host.close() == 0, "the host stops cleanly")


# ---- polling: clients behind one address past its bound ----

POLLERS, POLLS, POLL_EVERY_S = 300, 4, 2.0


def case_polling(args, folder):
    kit.enter_private_network()
    _, _, _, _, _, _, _, util = messages()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4 * POLLERS:
        kit.skip("%d descriptors are too few for %d clients" % (hard, POLLERS))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # As under a desktop session; the host raises it, and holds 256 connections of one address.
    host = Host(args.host, args.device, folder, FIIR_SETTINGS,
                preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 8192)))
    channels = []
    try:
        import grpc
        from zio.endpoint import endpoint_device_pb2_grpc as rpc
        # A refused newcomer's call waits for its channel to connect again; a call cut off after it
        # was sent ends UNAVAILABLE.
        for _ in range(POLLERS):
            channels.append(grpc.insecure_channel("127.0.0.1:%d" % host.port,
                                                  options=[("grpc.use_local_subchannel_pool", 1)]))
        stubs = [rpc.EndpointDeviceStub(c) for c in channels]
        codes = {}
        for _ in range(POLLS):
            started = time.monotonic()
            calls = [s.GetActiveSlot.future(util.Void(), timeout=TIMEOUT, wait_for_ready=True) for s in stubs]
            for call in calls:
                try:
                    call.result()
                    code = "OK"
                except grpc.RpcError as e:
                    code = "%s (%s)" % (e.code().name, e.details())
                codes[code] = codes.get(code, 0) + 1
            time.sleep(max(0.0, started + POLL_EVERY_S - time.monotonic()))
        print("%d clients calling every %.0f s, %d times: %s" % (POLLERS, POLL_EVERY_S, POLLS, codes), flush=True)
        check(set(codes) == {"OK"}, "every call of the clients is served: %s" % codes)
    finally:
        for c in channels:
            c.close()
        check(host.close() == 0, "host ended cleanly")


# ---- clients: a transfer belongs to the client that began it ----

# A client in a process of its own that begins a transfer of slot 2, sends a cell, says "sent" and
# waits to be killed.
HALF_TRANSFER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import grpc
from zio.endpoint import endpoint_device_pb2_grpc as rpc, filter_pb2 as f, filter_slot_info_pb2 as si
from zio.endpoint import utility_messages_pb2 as u
stub = rpc.EndpointDeviceStub(grpc.insecure_channel("127.0.0.1:" + sys.argv[2]))
stub.BeginFilterTransfer(si.SlotInfo(slot_index=2, name="half"), timeout=30)
stub.SetTransferCell(u.CellIndex(section_idx=0, input_idx=0, output_idx=0), timeout=30)
stub.SetCellFIIR(f.FIIR(info=f.FIIRInfo(variant=1, samplerate=48000), fir=f.FIR(fir_taps=[0.25]),
                        iir=f.IIR(biquads=[f.Biquad()])), timeout=30)
print("sent", flush=True)
sys.stdin.read()
"""


def ended(client, slot):
    _, _, _, _, _, _, _, util = messages()
    try:
        return "OK", [p.progress for p in client.stub.EndFilterTransfer(util.Index(i=slot), timeout=TIMEOUT)]
    except client.grpc.RpcError as e:
        return e.code().name, e.details()


def case_clients(args, folder):
    import signal
    filters, slot_info, _, _, _, _, _, util = messages()
    host = Host(args.host, args.device, folder, FIIR_SETTINGS)
    try:
        a = fresh_client(args, host.port)
        b = fresh_client(args, host.port)

        def cells(client, gain, channels=(0, 1, 2)):
            for c in channels:
                client.stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=c, output_idx=c), timeout=TIMEOUT)
                client.stub.SetCellFIIR(filters.FIIR(info=filters.FIIRInfo(variant=1, samplerate=48000),
                                                     fir=filters.FIR(fir_taps=[gain]),
                                                     iir=filters.IIR(biquads=[filters.Biquad()])), timeout=TIMEOUT)

        # A begins and sends its cells; B begins the same slot and sends one: A's transfer is gone.
        a.stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=1, name="A"), timeout=TIMEOUT)
        cells(a, 0.25)
        b.stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=1, name="B"), timeout=TIMEOUT)
        cells(b, 0.125, channels=(0,))
        got = ended(a, 1)
        check(got[0] == "FAILED_PRECONDITION", "A's end after B's begin: %s" % (got,))
        got = a.call("SetTransferCell", util.CellIndex(section_idx=0, input_idx=1, output_idx=1))
        check(got[0] == "FAILED_PRECONDITION", "A's cell position after B's begin: %s" % (got,))
        got = ended(b, 1)
        check(got[0] == "OK", "B's end of its own transfer: %s" % (got,))
        check(a.stub.GetSlotInfo(util.Index(i=1), timeout=TIMEOUT).name == "B", "slot 1 holds B's transfer")

        # A client killed half-way: a newcomer's end stores nothing of it, and B's own transfer is B's.
        dying = subprocess.Popen([sys.executable, "-c", HALF_TRANSFER, args.stubs, str(host.port)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            check(dying.stdout.readline().strip() == "sent", "the dying client sent its cell")
        finally:
            os.kill(dying.pid, signal.SIGKILL)
            dying.wait()
        newcomer = fresh_client(args, host.port)
        got = ended(newcomer, 2)
        check(got[0] == "FAILED_PRECONDITION", "a newcomer's end of the dead client's transfer: %s" % (got,))
        check(newcomer.stub.GetSlotInfo(util.Index(i=2), timeout=TIMEOUT).name == "",
              "slot 2 holds nothing of the dead client's half")
        b.stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=2, name="B whole"), timeout=TIMEOUT)
        cells(b, 0.125)
        got = ended(b, 2)
        check(got[0] == "OK", "B's whole transfer of slot 2: %s" % (got,))
        check(b.stub.GetSlotInfo(util.Index(i=2), timeout=TIMEOUT).name == "B whole", "slot 2 holds B's transfer")
    finally:
        check(host.close() == 0, "host ended cleanly")


CASES = {"transfer": case_transfer, "signed": case_signed, "stimuli": case_stimuli, "switch": case_switch,
         "stream": case_stream, "activation": case_activation, "alignment": case_alignment, "bound": case_bound,
         "keepalive": case_keepalive, "held": case_held, "idle": case_idle, "clients": case_clients,
         "polling": case_polling}


class HostFaults(kit.PeerTest):
    def test_the_chosen_case(self):
        args = kit.args
        sys.path.insert(0, args.stubs)
        with tempfile.TemporaryDirectory(prefix="endpoint-host-%s-" % args.case) as folder:
            CASES[args.case](args, folder)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("--stubs", required=True)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--max-rss-mb", type=float, default=100.0,
                        help="the most the host may hold (RssAnon) while a transfer fills the bound")
    kit.main(parser)
