#!/usr/bin/python3
"""A slot the DSP refuses, on the processor as the program's holder runs it: zhp-processor-host under
pw-jack on a private PipeWire graph forced to 96 kHz, its device server and REST API on an address
of the test's own network namespace. The calibration tool's client (the endpoint host's, in Python)
transfers two dual-rate slots over gRPC at 48 kHz: one with full-rate taps, one without, which the
rate converters above 48 kHz refuse (a transfer of it at 96 kHz is refused whole). At 96 kHz,
selecting the refused slot answers FAILED_PRECONDITION; afterwards
GetActiveSlot and the REST API name the slot that plays, the notification stream announces no
change, the slot list keeps both slots, and the slot that plays is still selectable.

The chosen slot survives the device's restarts: through graph rate trips 48 -> 96 -> 48 kHz (each a
restart of the JACK device, which prepares with one channel first) the full-rate slot stays
active, and the low-rate one names none at 96 kHz and plays again at 48 kHz; a host started again
from its saved state names the slot it chose.

Refused selections while a tone plays: slot 1 (full-rate taps) plays the tone 12 dB down at 96 kHz,
and slot 2 (no full-rate taps) is selected twenty times, 150 ms apart, each refused. A recorder
pinned to the loudspeakers measures the tone in 5 ms windows: none comes up to where the tone
without slot 1 would be, and the tone comes out at slot 1's level throughout. A take is taken again
only when it failed and the graph reported an xrun of the player, the recorder or the sink helper.

Usage: processor_host_slot_test.py --host zhp-processor-host --helper zolva-vad-sink --stubs DIR
"""

import json
import math
import os
import re
import sys
import time
import urllib.request
import xml.etree.ElementTree as ET

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "..", "endpoint"))
import peerkit as h  # noqa: E402
from peerkit import check  # noqa: E402
import endpoint_host_faults_client as calibration  # noqa: E402

ADDRESS = "10.234.0.1"
GRPC_PORT = 50071
REST_PORT = 8071
RATE = 96000


def seed_settings(session):
    path = os.path.join(session.env["XDG_CONFIG_HOME"], "Zolva", "Zolva_Harth_Processor.config")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    root = ET.Element("PROPERTIES")
    ET.SubElement(root, "VALUE", name="port", val=str(GRPC_PORT))
    ET.SubElement(root, "VALUE", name="restAPI", val=str(REST_PORT))
    ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)


def filtering_host(session, args):
    """The host started at 48 kHz on the test's settings, and the calibration tool's client with
    filtering switched on: (host, client, the utility messages)."""
    seed_settings(session)
    force_rate(session, 48000)
    host = h.ProcessorHost(session, args.host)
    host.started(rate=48000)
    client = calibration.Client(args.stubs, GRPC_PORT, ADDRESS)
    _, _, _, modes, _, _, _, util = calibration.messages()
    client.stub.SetOperationMode(modes.OperationMode(filtering_enabled=True), timeout=calibration.TIMEOUT)
    return host, client, util


def rest(path):
    with urllib.request.urlopen("http://%s:%d%s" % (ADDRESS, REST_PORT, path), timeout=10) as answer:
        return json.loads(answer.read() or b"null")


def started_at(host, rate, timeout=30):
    """The host's start report at `rate` (the JACK device restarts while it connects its ports)."""
    deadline = time.monotonic() + timeout
    while True:
        words = host.expect("started", max(1.0, deadline - time.monotonic())).split()
        if int(words[1]) == rate:
            return


class RefusedSlot(h.PeerTest):
    def test_a_refused_slot_leaves_every_reader_naming_the_slot_that_plays(self):
        args = h.args
        sys.path.insert(0, args.stubs)
        session = h.Session(keep=args.keep)
        changes = None
        try:
            host, client, util = filtering_host(session, args)
            from zio.endpoint import notification_info_pb2 as notes
            calibration.transfer_drfir(client, 1, "full rate", True)
            # Stored while the graph runs at 48 kHz, where it plays.
            calibration.transfer_drfir(client, 2, "low rate only", False)
            calibration.select_cases(client, [(1, "OK", "", 1)])
            force_rate(session, RATE)
            started_at(host, RATE)
            got = settled_slot(client, util, 1)
            check(got == 1, "at %d Hz slot 1 plays: GetActiveSlot %d" % (RATE, got))
            # At 96 kHz the transfer itself refuses such a slot, and stores nothing.
            calibration.transfer_drfir(client, 3, "low rate only", False, refused="full-rate channels")

            changes = calibration.Changes(client)
            changes.start()
            check(changes.first.wait(timeout=calibration.TIMEOUT), "the notification stream opens")
            before = len(changes.types)
            calibration.select_cases(client, [(2, "FAILED_PRECONDITION", "full-rate channels", 1)])
            check(rest("/api/active-slot") == {"index": 1}, "the REST API names the slot that plays: %s"
                  % rest("/api/active-slot"))
            # The refusal came before the selection was made: the active slot never changed, and
            # nothing is announced.
            time.sleep(1.5)
            check(notes.ACTIVE_SLOT_CHANGED not in changes.types[before:],
                  "the refusal announces no change of the active slot (heard %s)" % changes.types[before:])
            listed = rest("/api/list-slots") or []
            check(sorted(s["index"] for s in listed) == [1, 2], "the slot list keeps both slots: %s" % listed)
            # Still the slot that plays: selecting it again is no refusal.
            calibration.select_cases(client, [(1, "OK", "", 1)])
            host.send("quit")
            check(host.process.wait(timeout=20) == 0, "the host quits cleanly")
        finally:
            if changes is not None:
                changes.close()
            session.close()


def juce_blob(text):
    """The bytes of JUCE's MemoryBlock::toBase64Encoding text: the size, a dot, then six bits per
    character of its own alphabet, least significant first."""
    size, _, chars = text.partition(".")
    alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
    value = 0
    for i, c in enumerate(chars):
        value |= alphabet.index(c) << (6 * i)
    return (value & ((1 << (8 * int(size))) - 1)).to_bytes(int(size), "little")


def force_rate(session, rate):
    session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(rate)])


def settled_slot(client, util, want, timeout=15):
    """GetActiveSlot once it names `want` and still does a moment later (the device restarts while it
    connects its ports), or what it named last."""
    def active():
        return client.stub.GetActiveSlot(util.Void(), timeout=calibration.TIMEOUT).i
    deadline = time.monotonic() + timeout
    last = active()
    while time.monotonic() < deadline:
        if last == want:
            time.sleep(1.5)
            last = active()
            if last == want:
                break
        time.sleep(0.1)
        last = active()
    return last


class ChosenSlotSurvives(h.PeerTest):
    def test_the_chosen_slot_plays_again_after_rate_trips_and_restarts(self):
        args = h.args
        sys.path.insert(0, args.stubs)
        session = h.Session(keep=args.keep)
        try:
            host, client, util = filtering_host(session, args)
            calibration.transfer_drfir(client, 1, "full rate", True)
            calibration.transfer_drfir(client, 2, "low rate only", False)

            # A slot that plays at both rates is named through every trip; one that cannot play at
            # 96 kHz names none there and plays again at 48 kHz.
            for slot, at96 in ((1, 1), (2, -1)):
                calibration.select_cases(client, [(slot, "OK", "", slot)])
                for trip in range(3):
                    for rate, want in ((96000, at96), (48000, slot)):
                        force_rate(session, rate)
                        host.started(rate=rate)
                        got = settled_slot(client, util, want)
                        check(got == want, "slot %d, trip %d, at %d Hz: GetActiveSlot %d, wanted %d"
                              % (slot, trip, rate, got, want))
                        check(rest("/api/active-slot") == {"index": want}, "slot %d, trip %d, at %d Hz: the REST "
                              "API names %s" % (slot, trip, rate, rest("/api/active-slot")))

            # The saved state brings the chosen slot back at every start.
            calibration.select_cases(client, [(1, "OK", "", 1)])
            state = os.path.join(session.root, "state.bin")
            for start in range(5):
                host.send("state")
                with open(state, "wb") as f:
                    f.write(juce_blob(host.expect("state").split()[1]))
                host.send("quit")
                check(host.process.wait(timeout=20) == 0, "the host quits cleanly")
                client.channel.close()
                host = h.ProcessorHost(session, args.host, "--state", state)
                host.started(rate=48000)
                client = calibration.Client(args.stubs, GRPC_PORT, ADDRESS)
                got = settled_slot(client, util, 1)
                check(got == 1, "start %d: GetActiveSlot %d, wanted 1" % (start, got))
            host.send("quit")
            check(host.process.wait(timeout=20) == 0, "the host quits cleanly")
        finally:
            session.close()


# Refused selections while a tone plays: slot 1 plays the tone 12 dB down, so the tone without it
# stands out in any short window at the loudspeakers.
TONE_DBFS = -12.0
# Well inside the band the low-rate taps play at 96 kHz.
FREQUENCY = 200.0
FILTERED_GAIN = 0.25
VIRTUAL_DEVICE = "com.zolva.audio.vad_UID"
LOUDSPEAKERS = ["Test-Output:monitor_FL", "Test-Output:monitor_FR"]
REFUSALS = 20
SPACING_S = 0.15
# Tone before the first refusal and after the last.
LEAD_S = 1.0
TAIL_S = 1.0
WINDOW_S = 0.005
# A window this far above the filtered level is the tone (partly) without slot 1: it comes 12 dB up.
ABOVE_DB = 6.0
# The filtered level is where slot 1's gain puts the tone through the host's volume, within this.
WITHIN_DB = 2.0
TAKES = 5


def window_levels(x, first, last, rate):
    """dBFS (of a sine's peak) of each WINDOW_S window of x[first:last]."""
    n = int(WINDOW_S * rate)
    levels = []
    for at in range(first, last - n + 1, n):
        seg = x[at:at + n]
        rms = math.sqrt(sum(v * v for v in seg) / n)
        levels.append(20 * math.log10(rms * math.sqrt(2)) if rms > 0 else -math.inf)
    return levels


# The refused selections: a slot that cannot play at the rate (the device refuses it before the
# selection changes) and an empty one (the selection changes, its load finds nothing and it goes
# back to slot 1, which must play on all the while), each with the text its refusal gives.
REFUSED = [(2, "full-rate channels"), (4, "Slot index 4 not populated")]


def refusals_take(session, host, client, util, name, slot):
    """One take: the answers to the selections of slot made while the tone played, the capture at
    the loudspeakers (rate, channels), and what the graph reported of its own xruns (late cycles
    of the player, the recorder or the sink helper, the recorder's xruns)."""
    seconds = LEAD_S + REFUSALS * SPACING_S + TAIL_S
    tone = os.path.join(session.root, "tone.wav")
    if not os.path.exists(tone):
        h.write_tone(tone, seconds, FREQUENCY, TONE_DBFS, rate=RATE)
    recorded = os.path.join(session.root, name + ".wav")
    args = ["pw-jack", "jack_capture", "-f", "wav", "-b", "FLOAT", "-d", "%d" % (seconds + 3), "--no-stdin"]
    for port in LOUDSPEAKERS:
        args += ["-p", port]
    # The processor's own late cycles excuse nothing: they are its to keep.
    own = str(host.process.pid)
    graph = h.LateCycles(session, lambda pid, node: pid != own)
    recorder = session.start("jack_capture-" + name, h.realtime(args + [recorded]))
    time.sleep(0.7)
    player = session.start("pw-play-" + name, h.realtime(["pw-play", "--target", VIRTUAL_DEVICE, tone]))
    time.sleep(LEAD_S)
    answers = []
    for _ in range(REFUSALS):
        began = time.monotonic()
        answers.append(client.call("SetActiveSlot", util.Index(i=slot)))
        time.sleep(max(0.0, SPACING_S - (time.monotonic() - began)))
    try:
        player.wait(timeout=30)
        recorder.wait(timeout=30)
    finally:
        late = graph.stop()
    with open(os.path.join(session.root, "jack_capture-" + name + ".log"), errors="replace") as f:
        xruns = max([int(n) for n in re.findall(r"Xruns: (\d+)", f.read())] or [0])
    reported = (["%d late cycle(s) of the player, the recorder or the sink helper" % late] if late else []) + \
               (["%d xrun(s) the recorder heard" % xruns] if xruns else [])
    return answers, h.read_wav(recorded), reported


def judge_take(answers, capture, filtered, name, refusal):
    """The take's failures: a refusal answered otherwise, a window at the loudspeakers that the
    filtered slot did not make, or a tone that is not the filtered slot's."""
    failures = []
    wrong = [a for a in answers if a[0] != "FAILED_PRECONDITION" or refusal not in a[1]]
    if wrong:
        failures.append("%s: %d of %d refused selections answered otherwise: %s" % (name, len(wrong), len(answers),
                                                                                   wrong[:3]))
    rate, channels = capture
    if rate != RATE:
        failures.append("%s: recorded at %d Hz, not %d" % (name, rate, RATE))
        return failures
    played = LEAD_S + REFUSALS * SPACING_S + TAIL_S
    for channel, x in enumerate(channels):
        start = h.onset(x, 1e-4)
        end = next((i for i in range(len(x) - 1, -1, -1) if abs(x[i]) > 1e-4), None)
        if start is None or (end - start) / rate < played - 0.2:
            failures.append("%s, loudspeaker %d: the tone was not heard for its %.1f s (%s)"
                            % (name, channel, played, "none" if start is None else "%.2f s" % ((end - start) / rate)))
            continue
        # Past the tone's fade-in and short of its end: the refusals lie well inside.
        levels = window_levels(x, start + rate // 5, end - rate // 10, rate)
        steady = sorted(levels)[len(levels) // 2]
        loud = [(i, level) for i, level in enumerate(levels) if level > filtered + ABOVE_DB]
        print("%s, loudspeaker %d: %d windows of %.0f ms, median %.2f dBFS (slot 1's %.2f), the loudest %.2f dBFS"
              % (name, channel, len(levels), WINDOW_S * 1000, steady, filtered, max(levels)), flush=True)
        if abs(steady - filtered) > WITHIN_DB:
            failures.append("%s, loudspeaker %d: the tone comes out at %.2f dBFS, not slot 1's %.2f"
                            % (name, channel, steady, filtered))
        if loud:
            failures.append("%s, loudspeaker %d: %d window(s) of %.0f ms more than %.0f dB above slot 1's level "
                            "(the tone without it is %.0f dB up), the first %.3f s into the steady tone at %+.1f dB"
                            % (name, channel, len(loud), WINDOW_S * 1000, ABOVE_DB, -20 * math.log10(FILTERED_GAIN),
                               loud[0][0] * WINDOW_S, loud[0][1] - filtered))
    return failures


class RefusedSelectionsMidTone(h.PeerTest):
    def test_refused_selections_mid_tone_never_let_the_tone_past_the_playing_slot(self):
        h.require_tools("jack_capture", "pw-play")
        args = h.args
        sys.path.insert(0, args.stubs)
        session = h.Session(keep=args.keep)
        try:
            host, client, util = filtering_host(session, args)
            calibration.transfer_drfir(client, 1, "full rate, 12 dB down", True, gain=FILTERED_GAIN)
            # Passes the tone as it comes: were it to play for a moment, it would sound as none.
            calibration.transfer_drfir(client, 2, "low rate only", False)
            calibration.select_cases(client, [(1, "OK", "", 1)])
            force_rate(session, RATE)
            info = host.started(rate=RATE)
            got = settled_slot(client, util, 1)
            h.require(got == 1, "at %d Hz slot 1 plays: GetActiveSlot %d" % (RATE, got))
            h.wait_for(lambda: VIRTUAL_DEVICE in session.default_sink(), 10, "the virtual device as the default output")
            filtered = TONE_DBFS + 20 * math.log10(info["master_gain"] * info["dsp_gain"] * FILTERED_GAIN)
            for slot, refusal in REFUSED:
                def one(n, slot=slot, refusal=refusal):
                    name = "refusals-of-slot-%d-%d" % (slot, n)
                    answers, capture, reported = refusals_take(session, host, client, util, name, slot)
                    return judge_take(answers, capture, filtered, name, refusal), reported
                h.check_judged(one, lambda failures: [(False, failure) for failure in failures],
                               "the refusals' take of slot %d" % slot, attempts=TAKES)
            got = client.stub.GetActiveSlot(util.Void(), timeout=calibration.TIMEOUT).i
            check(got == 1, "after the refusals slot 1 plays: GetActiveSlot %d" % got)
            host.send("quit")
            check(host.process.wait(timeout=20) == 0, "the host quits cleanly")
        finally:
            session.close()


def prepare(args):
    h.require_tools("pw-metadata", "ip")
    h.enter_audio_session(args.helper)
    h.serving_address(ADDRESS)


if __name__ == "__main__":
    h.main(h.options("host", "helper", "stubs"), prepare)
