#!/usr/bin/python3
"""The filter loader against the program a user starts: the program under pw-jack on the private
PipeWire graph of the audio-test harness (a null sink "Test-Output" as the loudspeakers), on an
Xvfb display, in a network namespace of its own with one veth address where it announces itself.

- A table of corrections, each pair loaded into a slot and activated, then measured: a sweep
  played into the virtual device comes out at the loudspeakers with the WAV's response within
  0.5 dB (third octaves, 20 Hz to 20 kHz), delayed by what the loader reports (against the
  uncorrected path). At 48 kHz minimum- and mixed-phase corrections of 16384 taps (the device
  found by SSDP; --slot 2 lands in the device's slot of index 1, the window's second row), a
  4096-tap linear-phase one and a mixed-phase one that peaks 13.5 ms in (its bass part rings
  ahead); at 96 kHz a minimum-phase one and that mixed-phase one.
- A dry run for the device and one without a device write the same cells.
- Refusals (a rate no variant takes, a rate the device does not run now, more channels than
  loudspeakers, an empty and a hostile file, a slot the device does not have, a boost above
  +20 dB, a linear-phase correction whose peak lies beyond what the cells place, at 48 and at
  96 kHz): one line each naming why, and no slot changes.

Usage: filter_load_program_test.py --program zolva-harth-processor --helper zolva-vad-sink
                                   --loader zhp-filter-load --check zhp-response-check --stubs DIR
"""

import concurrent.futures
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "filter_load"))
import peerkit as h  # noqa: E402
from peerkit import check  # noqa: E402
import roomfilters as rf  # noqa: E402

# The options, filled in by peerkit.main().
ARGS = h.args
ADDRESS = "10.233.0.1"
SETUP = '<DEVICESETUP deviceType="JACK" audioOutputDeviceName="Test-Output" audioInputDeviceName=""/>'
PORTS = ["Zolva Virtual Device:monitor_FL", "Zolva Virtual Device:monitor_FR", "Test-Output:monitor_FL",
         "Test-Output:monitor_FR"]


def new_session():
    session = h.Session(keep=ARGS.keep)
    session.start_xvfb()
    home = os.path.join(session.root, "home")
    os.makedirs(home)
    session.env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    path = os.path.join(session.env["XDG_CONFIG_HOME"], "Zolva", "Zolva_Harth_Processor",
                        "ZolvaHarthProcessor.settings")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    root = ET.Element("PROPERTIES")
    ET.SubElement(root, "VALUE", name="audioSetup", val=SETUP)
    ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)
    return session


def grpc_port(session):
    log = os.path.join(session.env["HOME"], "Zolva", "logs", "ZolvaHarthProcessor", "ZolvaHarthProcessor.log")

    def port():
        try:
            found = re.findall(r"Started gRPC server on port (\d+)", open(log, errors="replace").read())
        except OSError:
            return None
        return int(found[-1]) if found else None
    return h.wait_for(port, 30, "the device server's port")


def xruns(log):
    try:
        found = [int(n) for n in re.findall(r"Xruns: (\d+)", open(log, errors="replace").read())]
    except OSError:
        return 0
    return max(found) if found else 0


def ring_realignments(session, windows):
    """How often the program re-aligned its read position in the virtual device's ring within the
    given wall-clock windows, by resynchronising or by a realignment: each time the path's latency
    jumps (the program logs it, as a graph logs an xrun)."""
    log = os.path.join(session.env["HOME"], "Zolva", "logs", "ZolvaHarthProcessor", "ZolvaHarthProcessor.log")
    try:
        text = open(log, errors="replace").read()
    except OSError:
        return 0
    count = 0
    moves = r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \w+ \[(?:updateRingBufferOffset\]|pullAudio\] Ring reader:)"
    for stamp in re.findall(moves, text, re.M):
        at = time.mktime(time.strptime(stamp[:19], "%Y-%m-%d %H:%M:%S")) + float(stamp[19:])
        count += any(a <= at <= b for a, b in windows)
    return count


def bands(lines):
    return {float(l.split()[1]): (float(l.split()[2]), float(l.split()[3])) for l in lines}


# How far a late cycle is placed from where it happened (the profiler's time line, a player's first
# cycle) and how long the path takes from the virtual device to the loudspeakers, at most.
PLACEMENT = 0.5


def late_while_measured(graph, player, lead, length, gap):
    """The late cycles (seconds from the player's first cycle, record) of any node while a part of
    the take that is measured played: the two sweeps, from a little before each to the tail that
    is measured after it. A late cycle elsewhere (before the first sweep, in the gap where filtering
    is switched on, after the second) drops or shifts nothing that is measured: the ring's
    realignments, which would move the path's latency, are judged on their own. Without the
    player's first cycle every late cycle counts."""
    start = graph.first_cycle(player)
    cycles = graph.late_cycles(every=True)
    if start is None:
        return [(c.at - graph.started, c) for c in cycles]
    parts = [(lead - 0.3, lead + length + 0.8), (lead + length + gap - 0.3, lead + 2 * length + gap + 0.8)]
    return [(c.at - start, c) for c in cycles
            if any(a - PLACEMENT <= c.at - start <= b + PLACEMENT for a, b in parts)]


def measure_switch(session, stub, rate, name, references, gain_from=None):
    """One recording of both monitors: the sweep through the uncorrected path, then filtering on and
    the same sweep through the correction. Per channel: the lag of each part (from the virtual
    device to the loudspeaker, at the measured response's peak) and the corrected response's
    deviation from the WAV's per third octave, against the uncorrected path's own response."""
    # One stream with both sweeps (a stream's start re-aligns the ring): the uncorrected sweep,
    # a gap in which filtering is switched on, the corrected sweep.
    lead, length, gap = 1.0, 4.0, 3.0
    sweep = rf.sweep(rate, length, lead=lead, tail=gap)
    both = sweep + rf.sweep(rate, length, lead=0.0, tail=1.5)
    played = os.path.join(session.root, name + "-sweeps.wav")
    rf.write_wav(played, rate, [both, both])
    recorded = os.path.join(session.root, name + "-capture.wav")
    args = ["pw-jack", "jack_capture", "-f", "wav", "-b", "FLOAT", "-d", "%d" % (len(both) // rate + 3), "--no-stdin"]
    for port in PORTS:
        args += ["-p", port]
    set_filtering(stub, False)
    time.sleep(0.5)
    # A cycle that any node of the take misses (the program, the sink helper, the player, the
    # recorder) while a sweep is measured shifts or drops a quantum between the two recorded paths,
    # and none of them says so: the graph's profiler does. The take's clients run at the graph's
    # real-time priority where the machine gives one, so a busy machine rarely makes them late.
    graph = h.LateCycles(session, lambda pid, node: True)
    recorder = session.start("jack_capture-" + name, h.realtime(args + [recorded]))
    time.sleep(1.0)
    began = time.time()
    player = session.start("pw-play-" + name, h.realtime(["pw-play", played]))
    time.sleep(lead + length + 1.0)
    set_filtering(stub, True)
    try:
        player.wait(timeout=60)
        recorder.wait(timeout=60)
    except subprocess.TimeoutExpired:
        player.kill()
        recorder.kill()
        raise AssertionError("%s: the sweeps did not finish playing within a minute" % name)
    finally:
        graph.stop()
    # What the graph reported of the take's cycles does not void it: a take is measured whatever
    # happened, and what disturbed it is returned beside the figures, so that a take whose figures
    # fail and that the graph disturbed earns another, and one that passes counts.
    disturbed = []
    late = late_while_measured(graph, player.pid, lead, length, gap)
    if late:
        disturbed.append("the graph reported a node of the take late in %d cycle(s) while a sweep played: %s" % (
            len(late), ", ".join("%r at %.2f s" % (cycle, at) for at, cycle in late[:6])))
    count = xruns(os.path.join(session.root, "jack_capture-" + name + ".log"))
    if count:
        # The recording itself lost samples: nothing in it can be measured.
        raise h.Unmeasurable("the graph reported %d xrun(s) while recording" % count)
    # Any re-alignment from the first sweep to the end of the second moves the path's latency
    # between the two measurements.
    realigned = ring_realignments(session, [(began + lead - 0.3, time.time() + 0.5)])
    if realigned:
        disturbed.append("the program re-aligned its ring %d time(s) during the sweeps" % realigned)
    onset = float(re.search(r"^input-onset ([0-9.]+)$", session.run(
        [ARGS.check, "--in", recorded + ":0", "--out", recorded + ":2"], timeout=120).stdout, re.M).group(1))
    first = "%.3f:%.3f" % (max(0.0, onset - 0.3), onset + length + 0.8)
    second = "%.3f:%.3f" % (onset + length + gap - 0.3, onset + 2 * length + gap + 0.8)
    # The six analyses of the recording run side by side: the test holds the machine alone while it
    # waits for them.
    jobs = []
    for channel in (0, 1):
        spec_in, spec_out = "%s:%d" % (recorded, channel), "%s:%d" % (recorded, channel + 2)
        jobs += [(spec_in, spec_out, None, first), (spec_in, spec_out, None, second),
                 (spec_in, spec_out, references[channel], second)]
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        done = list(pool.map(lambda job: rf.response_check(ARGS.check, session.run, job[0], job[1], job[2],
                                                           timeout=120, segment=job[3]), jobs))
    measured = []
    for channel in (0, 1):
        (plain_lag, _, _), (lag, _, _), (_, _, against) = done[3 * channel:3 * channel + 3]
        measured.append((plain_lag, lag, bands(against)))
    # The path's own gain (the program's output level) is taken out as the median difference: the
    # uncorrected path is no flat reference at the top octave above 48 kHz, where the device's
    # sub-sampling filters follow the loaded slot even while room correction is off. Taken from one
    # loudspeaker (gain_from) it holds for both: a correction's own level error then stays in.
    gains = []
    for _, _, wanted in measured:
        differences = sorted(wanted[f][0] - wanted[f][1] for f in wanted)
        gains.append(differences[len(differences) // 2])
    results = []
    for channel, (plain_lag, lag, wanted) in enumerate(measured):
        gain = gains[channel if gain_from is None else gain_from]
        deviation = {f: wanted[f][0] - wanted[f][1] - gain for f in wanted}
        print("%s channel %d: uncorrected lag %d, corrected lag %d\n%s" % (
            name, channel, plain_lag, lag, "\n".join("  %6.0f Hz %+.3f dB" % (f, d) for f, d in sorted(deviation.items()))),
            flush=True)
        results.append((plain_lag, lag, max(abs(d) for d in deviation.values())))
    return results, disturbed


def judged_take(session, stub, rate, name, references, verdicts, gain_from=None):
    """measure_switch's figures and their verdicts (results -> [(passed, what)]) of the take that
    counts by the peer kit's rule: only a take that the graph disturbed (a late cycle, a re-alignment
    it caused, an xrun) and whose figures fail earns another; figures None when no take of twelve
    could be measured."""
    return h.judged(lambda take: measure_switch(session, stub, rate, "%s-take%d" % (name, take), references,
                                                gain_from), verdicts, name, attempts=12)


def stub_for(session):
    sys.path.insert(0, ARGS.stubs)
    import grpc
    from zio.endpoint import endpoint_device_pb2_grpc as rpc
    channel = grpc.insecure_channel("%s:%d" % (ADDRESS, grpc_port(session)))
    grpc.channel_ready_future(channel).result(timeout=20)
    return rpc.EndpointDeviceStub(channel)


def slot_state(stub, slot):
    import grpc
    from zio.endpoint import utility_messages_pb2 as util
    try:
        info = stub.GetSlotInfo(util.Index(i=slot), timeout=10)
        return (info.name, info.creation_time)
    except grpc.RpcError as e:
        return ("error", str(e.code()))


def set_filtering(stub, on):
    from zio.endpoint import operation_mode_pb2 as mode
    stub.SetOperationMode(mode.OperationMode(gain_enabled=True, delay_enabled=True, filtering_enabled=on),
                          timeout=10)


def write_corrections(folder, rate, kinds, stem):
    """kinds: (kind, taps, bits) per loudspeaker."""
    files = []
    for kind, taps, bits in kinds:
        path = os.path.join(folder, "%s-%s-%d.wav" % (stem, kind, taps))
        rf.write_wav(path, rate, [rf.correction(rate, taps, kind)], bits=bits)
        files.append(path)
    return files


def load_and_measure(session, stub, rate, kinds, slot, name, discover):
    """Loads one correction per loudspeaker into `slot` (the window's numbering) and measures both."""
    files = write_corrections(session.root, rate, kinds, "rc%d-%d" % (rate, slot))
    set_filtering(stub, False)
    device = [] if discover else ["--device", "%s:%d" % (ADDRESS, grpc_port(session))]
    done = session.run([ARGS.loader, "--slot", str(slot), "--name", name] + device + files, timeout=120, check=False)
    print(done.stdout + done.stderr, flush=True)
    how = "found by SSDP" if discover else "at its address"
    what = "%d Hz, %s" % (rate, " and ".join("%s phase (%d taps)" % (k, t) for k, t, _ in kinds))
    if not check(done.returncode == 0 and "sent slot %d" % slot in done.stdout and "is the active slot" in done.stdout,
                 "%s: the loader sends slot %d to the device %s and activates it (%s)" % (
                     what, slot, how, done.stderr.strip())):
        return
    from zio.endpoint import utility_messages_pb2 as util
    check(h.wait_for(lambda: stub.GetActiveSlot(util.Void(), timeout=10).i == slot - 1, 10, "the slot to be active"),
          "%s: the window's slot %d (the device's index %d) is the active slot" % (what, slot, slot - 1))
    delay = rf.reported_delay(done.stdout)
    peaks = []
    for path in files:
        _, channels = h.read_wav(path)
        peaks.append(max(range(len(channels[0])), key=lambda i: abs(channels[0][i])))

    def verdicts(results):
        """(passed, what) per check of the figures."""
        found = []
        for channel, (kind, _, _) in enumerate(kinds):
            plain_lag, lag, worst = results[channel]
            found.append((worst <= 0.5, "%d Hz, %s phase: the loudspeaker plays the WAV's response within %.2f dB "
                          "(third octaves, 20 Hz to 20 kHz, the path's gain taken out)" % (rate, kind, worst)))
            added = lag - plain_lag - peaks[channel]
            found.append((delay is not None and added == delay[0], "%d Hz, %s phase: the correction (its peak at "
                          "sample %d) adds %d samples to the uncorrected path, the loader reported %s" % (
                              rate, kind, peaks[channel], added, delay)))
        return found
    _, found = judged_take(session, stub, rate, "rc%d" % rate, files, verdicts)
    for passed, what in found:
        check(passed, what)


def same_dry_runs(session, rate, kinds):
    """A dry run for the device and one without a device: the same cells, which the device plays."""
    files = write_corrections(session.root, rate, kinds, "dry%d" % rate)
    slots = []
    for device in (["--device", "%s:%d" % (ADDRESS, grpc_port(session))], []):
        slots.append(os.path.join(session.root, "dry%d-%d.slot" % (rate, len(device))))
        done = session.run([ARGS.loader, "--slot", "1", "--dry-run", slots[-1]] + device + files, timeout=120,
                           check=False)
        check(done.returncode == 0, "%d Hz: a dry run %s writes the slot (%s)" % (
            rate, "for the device" if device else "without a device", done.stderr.strip()))
    sys.path.insert(0, ARGS.stubs)
    from zio.endpoint import filter_slot_pb2 as fs
    cells = []
    for path in slots:
        slot = fs.FilterSlot()
        try:
            slot.ParseFromString(open(path, "rb").read())
        except OSError:
            return
        cells.append({k: v.SerializeToString(deterministic=True) for k, v in slot.sections.items()})
    check(cells[0] == cells[1], "%d Hz: the dry run without a device designs the cells the device gets" % rate)


def refusals(session, stub, rate):
    """Each refused load: one line naming why, and every slot and the active slot as they were."""
    folder = session.root
    paths = {}
    other = 48000 if rate == 96000 else 44100
    for name, fs, channels in (("r22050.wav", 22050, 1), ("three.wav", rate, 3), ("one.wav", rate, 1),
                               ("other.wav", other, 1)):
        paths[name] = os.path.join(folder, name)
        rf.write_wav(paths[name], fs, [rf.correction(max(fs, 32000), 2048, "minimum")] * channels)
    paths["boost.wav"] = os.path.join(folder, "boost.wav")
    rf.write_wav(paths["boost.wav"], rate, [[10 ** (26 / 20.0)] + [0.0] * 2047])
    paths["linear.wav"] = os.path.join(folder, "linear.wav")
    rf.write_wav(paths["linear.wav"], rate, [rf.correction(rate, 16384 * rate // 48000, "linear")])
    paths["empty.wav"] = os.path.join(folder, "empty.wav")
    open(paths["empty.wav"], "wb").close()
    hostile = bytearray(open(paths["one.wav"], "rb").read())
    hostile[16:20] = (0xFFFFFFF0).to_bytes(4, "little")  # the format chunk claims 4 GiB
    paths["hostile.wav"] = os.path.join(folder, "hostile.wav")
    open(paths["hostile.wav"], "wb").write(bytes(hostile))
    device = ["--device", "%s:%d" % (ADDRESS, grpc_port(session))]
    cases = [
        ("a rate no variant takes", 1, ["r22050.wav", "r22050.wav"], "22050 Hz; the device takes 44100, 48000"),
        ("a rate the device does not run now", 1, ["other.wav", "other.wav"],
         "the responses are at %d Hz, but the device runs at %d Hz" % (other, rate)),
        ("more channels than loudspeakers", 1, ["three.wav"], "3 responses for 2 loudspeakers"),
        ("an empty file", 1, ["empty.wav", "one.wav"], "empty.wav: the file is empty"),
        ("a hostile header", 1, ["hostile.wav", "one.wav"], "hostile.wav: the \"fmt \" chunk claims 4294967280 bytes"),
        ("a slot the device does not have", 9, ["one.wav", "one.wav"], "slot 9 does not exist: the device has slots 1 "
                                                                      "to 8"),
        ("a boost above +20 dB", 1, ["boost.wav", "one.wav"], "boost.wav boosts by +26.0 dB at every frequency, more "
                                                              "than the +20.0 dB this loader sends without --force"),
        # 170.7 ms in: beyond what the cells' full-rate taps reach at 48 kHz, and beyond the 50 ms that the
        # device's own band above 24 kHz may lag at 96 kHz.
        ("a linear-phase correction whose peak lies too late", 1, ["one.wav", "linear.wav"],
         ("linear.wav peaks at 170.7 ms" if rate == 96000 else "linear.wav: the device would play it more than the "
          "1.0 dB this loader allows off the WAV from 1587 Hz", "a shorter or minimum-phase export, its peak before ")),
    ]
    from zio.endpoint import utility_messages_pb2 as util
    before = [slot_state(stub, s) for s in range(8)]
    active = stub.GetActiveSlot(util.Void(), timeout=10).i
    for what, slot, names, says in cases:
        done = session.run([ARGS.loader, "--slot", str(slot), "--name", "Refused"] + device +
                           [paths[n] for n in names], timeout=60, check=False)
        lines = done.stderr.strip().splitlines()
        says = says if isinstance(says, tuple) else (says,)
        check(done.returncode == 1 and len(lines) == 1 and all(part in lines[0] for part in says) and
              not done.stdout.strip(),
              "%d Hz, %s: refused in one line (%r)" % (rate, what, done.stderr.strip()))
    check([slot_state(stub, s) for s in range(8)] == before and stub.GetActiveSlot(util.Void(), timeout=10).i == active,
          "after the refusals every slot and the active slot are as they were")


class FilterLoad(h.PeerTest):
    def test_a_wav_correction_reaches_the_loudspeakers_at_48_and_96_khz(self):
        session = new_session()
        try:
            # The ring reader's every move is a DEBUG record (INFO has a summary a minute).
            program = session.start("program", h.realtime(["pw-jack", ARGS.program]),
                                    env=dict(session.env, ZHP_LOG_LEVEL="DEBUG"))
            h.wait_for(lambda: "vad_UID" in session.default_sink(), 30, "the virtual device as the default output")
            stub = stub_for(session)
            for scenario in (lambda: load_and_measure(session, stub, 48000, [("minimum", 16384, 32), ("mixed", 16384, 24)],
                                                      2, "Lounge", True),
                             lambda: load_and_measure(session, stub, 48000, [("linear", 4096, 16), ("late", 16384, 32)],
                                                      3, "Lounge late", False),
                             lambda: same_dry_runs(session, 48000, [("linear", 4096, 32), ("late", 16384, 32)]),
                             lambda: refusals(session, stub, 48000)):
                try:
                    scenario()
                except AssertionError as e:
                    check(False, str(e))
            # The graph at 96 kHz: the program restarts its audio device at the new rate.
            session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", "96000"])
            log = os.path.join(session.env["HOME"], "Zolva", "logs", "ZolvaHarthProcessor", "ZolvaHarthProcessor.log")
            h.wait_for(lambda: "Sample rate now 96000" in open(log, errors="replace").read(), 30,
                       "the program to run at 96 kHz")
            time.sleep(3.0)
            for scenario in (lambda: load_and_measure(session, stub, 96000, [("minimum", 32768, 32), ("late", 32768, 24)],
                                                      4, "Lounge 96k", False),
                             lambda: refusals(session, stub, 96000)):
                try:
                    scenario()
                except AssertionError as e:
                    check(False, str(e))
            check(program.poll() is None, "the program still runs")
            h.stop(program)
        finally:
            session.close()


def prepare(args):
    h.require_tools("jack_capture", "pw-play", "pw-profiler", "pw-dump", "Xvfb", "ip")
    h.enter_audio_session(args.helper)
    h.serving_address(ADDRESS, multicast=True)


if __name__ == "__main__":
    h.main(h.options("program", "helper", "loader", "check", "stubs"), prepare)
