#!/usr/bin/python3
"""The chosen slot is what sounds, after every restart of the device: the program a user starts,
under pw-jack on a private PipeWire graph (a null sink "Test-Output" as the loudspeakers), on an
Xvfb display, its device server on an address of the test's own network namespace.

Over gRPC (the calibration tool's client) the test stores two dual-rate slots whose corrections are
plain gains the level at the loudspeakers tells apart from each other and from none: slot 1 at
-12 dB with full-rate taps (it plays at 48 and 96 kHz), slot 2 at -6 dB without them (the rate
converters above 48 kHz refuse it). A 200 Hz tone (well inside the band the corrections' low-rate
taps play) played into the virtual device is recorded at its monitor and at Test-Output's in step;
the level from one to the other is measured against the uncorrected path's, taken first at each
rate.

- Slot 1 chosen, six graph rate trips 48 -> 96 -> 48 kHz (each a restart of the JACK device,
  which prepares with one channel first): after each change GetActiveSlot names slot 1 and the tone
  comes out 12 dB down.
- Slot 2 chosen, two trips: at 96 kHz GetActiveSlot names none and the tone comes out uncorrected;
  back at 48 kHz slot 2 is named again and the tone comes out 6 dB down.
- Slot 1 chosen, ten restarts of the program (SIGTERM, then started again with the same home):
  after each GetActiveSlot names slot 1 and the tone comes out 12 dB down.

A take is taken again only when nothing in it could be measured: the graph reported an xrun to the
recorder during it, or the tone never reached the virtual device (the player, not the program).

Usage: processor_slot_sound_test.py --program zolva-harth-processor --helper zolva-vad-sink --stubs DIR
"""

import math
import os
import re
import signal
import sys
import time
import xml.etree.ElementTree as ET

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "..", "endpoint"))
import peerkit as h  # noqa: E402
from peerkit import check  # noqa: E402
import endpoint_host_faults_client as calibration  # noqa: E402

ADDRESS = "10.235.0.1"
GRPC_PORT = 50073
SETUP = '<DEVICESETUP deviceType="JACK" audioOutputDeviceName="Test-Output" audioInputDeviceName=""/>'
PORTS = ["Zolva Virtual Device:monitor_FL", "Test-Output:monitor_FL"]
# Inside the band of the low-rate taps at either rate (a sixteenth of the rate, at most 48 kHz).
FREQUENCY = 200.0
# (slot, gain of its correction, full-rate taps)
SLOTS = ((1, 0.25, True), (2, 0.5, False))
TRIPS = 6
LOW_RATE_TRIPS = 2
RESTARTS = 10
# Slot 1 sounds 12 dB down, slot 2 6 dB down, none 0 dB: a level within this of the wanted one is
# that slot's and no other's.
WITHIN = 2.0
ATTEMPTS = 3


def new_session():
    session = h.Session(keep=h.args.keep)
    session.start_xvfb()
    home = os.path.join(session.root, "home")
    os.makedirs(home)
    session.env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    config = os.path.join(session.env["XDG_CONFIG_HOME"], "Zolva")
    for path, values in ((os.path.join(config, "Zolva_Harth_Processor", "ZolvaHarthProcessor.settings"),
                          {"audioSetup": SETUP}),
                         (os.path.join(config, "Zolva_Harth_Processor.config"), {"port": str(GRPC_PORT)})):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        root = ET.Element("PROPERTIES")
        for key, value in values.items():
            ET.SubElement(root, "VALUE", name=key, val=value)
        ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)
    return session


class Program:
    """The program, started and ended as a user's desktop does, and its device server's client."""

    def __init__(self, session):
        self.session = session
        self.process = None
        self.client = None
        self.starts = 0

    def start(self):
        self.starts += 1
        before = prepares(self.session, 48000)
        self.process = self.session.start("program%d" % self.starts, ["pw-jack", h.args.program])
        self.client = calibration.Client(h.args.stubs, GRPC_PORT, ADDRESS)
        h.wait_for(lambda: playing_into_test_output(self.session), 20, "the program's outputs linked to Test-Output")
        h.wait_for(lambda: prepares(self.session, 48000) > before, 20, "the program's device prepared at 48 kHz")

    def stop(self):
        self.client.channel.close()
        began = time.monotonic()
        code = h.stop(self.process, signal.SIGTERM, timeout=15)
        check(code == 0, "SIGTERM ends the program with 0 (%s, %.1f s)" % (code, time.monotonic() - began))

    def active(self):
        _, _, _, _, _, _, _, util = calibration.messages()
        return self.client.stub.GetActiveSlot(util.Void(), timeout=calibration.TIMEOUT).i


def prepares(session, rate):
    """How often the program's log says its device prepared at `rate` (the log goes on across starts)."""
    return len(re.findall(r"Samplerate: %d\." % rate, session.program_log()))


def at_rate(session, rate):
    """The graph forced to `rate`, once the program's device prepared at it."""
    before = prepares(session, rate)
    session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(rate)])
    h.wait_for(lambda: prepares(session, rate) > before, 20, "the program's device prepared at %d Hz" % rate)


def playing_into_test_output(session):
    """Whether a client other than the recorder feeds Test-Output's first input."""
    lines = session.run(["pw-link", "-l"], check=False).stdout.splitlines()
    for i, line in enumerate(lines):
        if line.strip() in ("test_out:playback_FL", "Test-Output:playback_FL"):
            for follow in lines[i + 1:]:
                if not follow.startswith(" "):
                    break
                if "|<-" in follow:
                    return True
    return False


def transfer(client, slot, name, gain, full_rate):
    """A dual-rate slot whose every room-correction channel is `gain`; without full-rate taps no
    channel runs at the full rate, which the rate converters above 48 kHz need."""
    filters, slot_info, _, _, _, _, _, util = calibration.messages()
    stub = client.stub
    section = stub.GetSectionInfo(util.Index(i=0), timeout=calibration.TIMEOUT)
    stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=slot, name=name), timeout=calibration.TIMEOUT)
    for c in range(min(section.num_inputs, section.num_outputs)):
        stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=c, output_idx=c), timeout=calibration.TIMEOUT)
        stub.SetCellDRFIR(filters.DRFIR(info=filters.DRFIRInfo(variant=0, samplerate=48000),
                                        fir_lo=filters.FIR(fir_taps=[gain] + [0.0] * 63),
                                        fir_hi=filters.FIR(fir_taps=[0.0] * 64 if full_rate else []), delay_hi=52),
                          timeout=calibration.TIMEOUT)
    progress = [p.progress for p in stub.EndFilterTransfer(util.Index(i=slot), timeout=calibration.TIMEOUT)]
    h.require(progress and progress[-1] == 1.0, "transfer of slot %d ends at 1.0: %s" % (slot, progress))


def settled_slot(program, want, timeout=15):
    """GetActiveSlot once it names `want` and still does a moment later (the device restarts while it
    connects its ports), or what it named last."""
    deadline = time.monotonic() + timeout
    last = program.active()
    while time.monotonic() < deadline:
        if last == want:
            time.sleep(1.5)
            last = program.active()
            if last == want:
                break
        time.sleep(0.1)
        last = program.active()
    return last


def rms(x, start, length):
    seg = x[start:start + length]
    return math.sqrt(sum(v * v for v in seg) / len(seg)) if seg else 0.0


def take(session, rate, name):
    """(xruns the graph reported to the recorder, rate recorded, gain in dB from the virtual device to
    the loudspeakers or None when the tone did not reach both, whether the tone reached the virtual
    device at all)."""
    tone = os.path.join(session.root, "tone%d.wav" % rate)
    if not os.path.exists(tone):
        h.write_tone(tone, 2.0, FREQUENCY, -12.0, rate=rate, channels=2)
    recorded = os.path.join(session.root, name + ".wav")
    args = ["pw-jack", "jack_capture", "-f", "wav", "-b", "FLOAT", "-d", "3.5", "--no-stdin"]
    for port in PORTS:
        args += ["-p", port]
    recorder = session.start("jack_capture-" + name, args + [recorded])
    time.sleep(0.7)
    played = session.run(["pw-play", "--target", "com.zolva.audio.vad_UID", tone], timeout=30, check=False)
    if played.returncode != 0:
        print("%s: pw-play ended with %d: %s" % (name, played.returncode, (played.stdout or "").strip()[-300:]),
              flush=True)
    recorder.wait(timeout=20)
    log = open(os.path.join(session.root, "jack_capture-" + name + ".log"), errors="replace").read()
    xruns = max([int(n) for n in re.findall(r"Xruns: (\d+)", log)] or [0])
    got, (inp, out) = h.read_wav(recorded)
    start_in, start_out = h.onset(inp), h.onset(out, 1e-4)
    if start_in is None or start_out is None:
        print("%s: the tone %s the virtual device and %s Test-Output" % (
            name, "reached" if start_in is not None else "did not reach",
            "reached" if start_out is not None else "did not reach"), flush=True)
        return xruns, got, None, start_in is not None
    # A second of the steady tone at both ends, from 0.4 s after either onset (a start fades in).
    a, b = rms(inp, start_in + got * 4 // 10, got), rms(out, start_out + got * 4 // 10, got)
    if a <= 0 or b <= 0:
        return xruns, got, None, True
    return xruns, got, 20 * math.log10(b / a), True


def level(session, rate, name, verdicts, require=False):
    """The rate a take was recorded at and its gain, (rate, gain) -> verdicts checked (with require,
    the first that fails ends the test); None when no take could be measured. A take the recorder
    lost samples of, or whose tone never reached the virtual device (the player's stream, not the
    program), measured nothing and is taken again; one that reached it and not the loudspeakers
    counts."""
    def one(n):
        xruns, got, gain, stimulated = take(session, rate, "%s-%d" % (name, n))
        print("%s, take %d: recorded at %d Hz, %s dB, %d xrun(s)"
              % (name, n, got, "none" if gain is None else "%.2f" % gain, xruns), flush=True)
        if xruns:
            raise h.Unmeasurable("the graph reported %d xrun(s) to the recorder" % xruns)
        if not stimulated:
            raise h.Unmeasurable("the tone never reached the virtual device")
        return (got, gain), []
    figures, found = h.judged(one, verdicts, name, attempts=ATTEMPTS)
    for verdict in found:
        (h.require if require else check)(verdict[0], verdict[1])
    return figures


def expect(session, program, rate, slot, db, reference, what):
    """GetActiveSlot names `slot` (-1: none) and the tone comes out `db` off the uncorrected path."""
    got = settled_slot(program, slot)
    check(got == slot, "%s: GetActiveSlot %d, wanted %d" % (what, got, slot))
    h.wait_for(lambda: playing_into_test_output(session), 20, "the program's outputs linked to Test-Output")
    wanted = reference + db

    def verdicts(figures):
        recorded, gain = figures
        return [(recorded == rate, "%s: the graph runs at %d Hz (recorded at %d)" % (what, rate, recorded)),
                (gain is not None and abs(gain - wanted) <= WITHIN,
                 "%s: the tone comes out %s dB off the uncorrected path (%s), wanted %+.0f dB (%s)"
                 % (what, "no tone" if gain is None else "%+.1f" % (gain - reference), "%.1f dB" % reference, db,
                    "slot %d" % slot if slot >= 0 else "uncorrected"))]
    level(session, rate, re.sub(r"\W+", "-", what), verdicts)


class ChosenSlotSounds(h.PeerTest):
    def test_the_chosen_slot_sounds_after_rate_trips_and_restarts(self):
        sys.path.insert(0, h.args.stubs)
        session = new_session()
        program = Program(session)
        began = time.monotonic()
        try:
            session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", "48000"])
            program.start()
            h.wait_for(lambda: "vad_UID" in session.default_sink(), 20, "the virtual device as the default output")
            _, _, _, modes, _, _, _, _ = calibration.messages()
            program.client.stub.SetOperationMode(modes.OperationMode(filtering_enabled=True),
                                                 timeout=calibration.TIMEOUT)
            for slot, gain, full_rate in SLOTS:
                transfer(program.client, slot, "gain %.2f" % gain, gain, full_rate)
            h.require(program.active() == -1, "before a slot is chosen none plays (%d)" % program.active())
            # The uncorrected path: its level at either rate is what the slots' gains are heard against.
            reference = {}
            for rate in (96000, 48000):
                at_rate(session, rate)
                time.sleep(1.5)
                h.wait_for(lambda: playing_into_test_output(session), 20, "the program's outputs linked")
                _, reference[rate] = level(session, rate, "uncorrected-%d" % rate, lambda figures, rate=rate: [(
                    figures[0] == rate and figures[1] is not None,
                    "the uncorrected tone is heard at %d Hz (recorded at %d, %s dB)" % ((rate,) + figures))],
                    require=True)

            db = {slot: 20 * math.log10(gain) for slot, gain, _ in SLOTS}
            calibration.select_cases(program.client, [(1, "OK", "", 1)])
            expect(session, program, 48000, 1, db[1], reference[48000], "slot 1 chosen")
            for trip in range(TRIPS):
                for rate in (96000, 48000):
                    at_rate(session, rate)
                    expect(session, program, rate, 1, db[1], reference[rate], "slot 1, trip %d, at %d Hz" % (trip + 1, rate))

            calibration.select_cases(program.client, [(2, "OK", "", 2)])
            for trip in range(LOW_RATE_TRIPS):
                for rate, slot, gain in ((96000, -1, 0.0), (48000, 2, db[2])):
                    at_rate(session, rate)
                    expect(session, program, rate, slot, gain, reference[rate],
                           "slot 2 (low rate only), trip %d, at %d Hz" % (trip + 1, rate))

            calibration.select_cases(program.client, [(1, "OK", "", 1)])
            for restart in range(RESTARTS):
                program.stop()
                program.start()
                expect(session, program, 48000, 1, db[1], reference[48000], "slot 1, restart %d" % (restart + 1))
            program.stop()
            print("the test took %.0f s" % (time.monotonic() - began), flush=True)
        finally:
            session.close()


def prepare(args):
    h.require_tools("jack_capture", "pw-play", "pw-link", "pw-metadata", "Xvfb", "ip")
    h.enter_audio_session(args.helper)
    h.serving_address(ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper", "stubs"), prepare)
