#!/usr/bin/python3
"""The processor between two raw files (zhp-processor-host file mode): the input goes through a
private ring into the processor block by block, as the sink helper and an audio device would feed
it. No audio server is needed.

Checked: a 1 kHz tone at -6 dBFS comes out at the input level times the master gain and the DSP's
gain, at the same frequency, without click or gap, the ring's 2,048 + B frames late plus at most the
DSP's reported latency (with no slot the room correction is bypassed, and the bypass is the shorter
path); channels the description has no input for stay silent; a 5.1 layout on 8 outputs carries the
tone on its first two channels only. With no setting and no saved state the tone plays on 4, 8
and 12 outputs; a "dspGain" the runtime cannot take (1e30) is refused and the tone plays at the
default level. With a DRFIR slot whose low-rate filter passes the bass, bass
noise comes out the ring's 2,048 + B frames plus the reported latency late, within a few frames:
the latency the processor reports is the one the corrected signal has.

Usage: processor_host_file_test.py --host zhp-processor-host --stubs PYTHON_STUBS
"""

import argparse
import array
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as kit  # noqa: E402

check = kit.check
RATE = 48000
BLOCK = 512
# Silence before the tone: longer than the processor's quiet start after a prepare.
LEAD = RATE // 2
# The tone's -6 dBFS through the master gain's start value (-12.5 dB) and the DSP's gain (0 dB).
LEVEL = -6.0 - 12.5
# A file-mode run takes a few seconds; one that hangs fails with what the host said last.
FILE_RUN_SECONDS = 30


def write_raw(path, seconds, channels, lead):
    amplitude = 10 ** (-6.0 / 20.0)
    samples = array.array("f", [0.0] * (lead * channels))
    for n in range(int(seconds * RATE)):
        value = amplitude * math.sin(2 * math.pi * 1000.0 * n / RATE)
        samples.extend([value] * channels)
    with open(path, "wb") as f:
        samples.tofile(f)


def read_raw(path, channels):
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    return [samples[c::channels] for c in range(channels)]


def write_bass_noise(path, seconds, channels, lead):
    """Noise below about 300 Hz (white noise through two one-pole low-passes), at about -20 dBFS:
    inside the DRFIR's low-rate band, and without the periods of a tone that would make its delay
    ambiguous."""
    rng = random.Random(7)
    a = math.exp(-2 * math.pi * 300.0 / RATE)
    y1 = y2 = 0.0
    samples = array.array("f", [0.0] * (lead * channels))
    for n in range(int(seconds * RATE)):
        y1 = (1 - a) * rng.uniform(-1.0, 1.0) + a * y1
        y2 = (1 - a) * y1 + a * y2
        samples.extend([1.5 * y2] * channels)
    with open(path, "wb") as f:
        samples.tofile(f)
    return samples[lead * channels::channels]


def drfir_bass_slot(path, stubs, taps):
    """A DRFIR slot on two channels: the low-rate filter a unit impulse (the bass passes as it is),
    the full-rate filter silent."""
    sys.path.insert(0, stubs)
    from zio.endpoint import filter_pb2 as filters
    from zio.endpoint import filter_slot_pb2 as slots
    from zio.endpoint import section_info_pb2 as sections
    slot = slots.FilterSlot()
    section = slot.sections[0]
    section.disposition = sections.SECTION_DISPOSITION_HARTH
    section.filter_type = filters.DUAL_RATE_FILTER
    matrix = section.rates[RATE]
    for c in range(2):
        cell = matrix.cells.add()
        cell.input_idx = c
        cell.output_idx = c
        cell.drfir.fir_lo.fir_taps.extend([1.0] + [0.0] * (taps - 1))
        cell.drfir.fir_hi.fir_taps.extend([0.0] * taps)
        cell.drfir.delay_hi = 52
    with open(path, "wb") as f:
        f.write(slot.SerializeToString())


def best_lag(source, out, low, high, length):
    """The lag in [low, high] where out matches source best (normalised cross-correlation over
    `length` samples), and that correlation."""
    best = (None, -2.0)
    energy = math.sqrt(sum(v * v for v in source[:length]))
    for lag in range(low, high + 1):
        seg = out[lag:lag + length]
        norm = math.sqrt(sum(v * v for v in seg)) * energy
        if norm > 0:
            r = sum(a * b for a, b in zip(source, seg)) / norm
            if r > best[1]:
                best = (lag, r)
    return best


def run_host(host, folder, name, outputs, *extra, source_writer=None):
    source = os.path.join(folder, name + ".in")
    target = os.path.join(folder, name + ".out")
    if source_writer is None:
        write_raw(source, 1.0, 2, lead=LEAD)
    else:
        source_writer(source)
    env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"),
               XDG_RUNTIME_DIR=folder, ZHP_VAD_SHM_NAME="/zhp-file-test-%d-%s" % (os.getpid(), name),
               PIPEWIRE_RUNTIME_DIR=os.path.join(folder, "no-pipewire"))
    env.pop("DISPLAY", None)
    try:
        result = subprocess.run([host, "file", source, target, "--channels", str(outputs), "--rate", str(RATE),
                                 "--block", str(BLOCK), "--in-channels", "2"] + list(extra), env=env,
                                capture_output=True, text=True, timeout=FILE_RUN_SECONDS, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        said = "".join(part.decode(errors="replace") if isinstance(part, bytes) else part
                       for part in (e.stdout or "", e.stderr or ""))
        raise AssertionError("the host did not finish %s within %d s; its last output:\n%s"
                             % (name, FILE_RUN_SECONDS, "\n".join(said.splitlines()[-20:])))
    finally:
        subprocess.run(["rm", "-f", "/dev/shm" + env["ZHP_VAD_SHM_NAME"]], check=False)
    if result.returncode != 0:
        print(result.stdout + result.stderr)
        raise AssertionError("the host failed (%d)" % result.returncode)
    words = next(line for line in result.stdout.splitlines() if line.startswith("started")).split()
    info = dict(latency=int(words[4]), dsp_gain=float(words[5]), master_gain=float(words[6]))
    return info, read_raw(target, outputs)


class FileModeHost(kit.PeerTest):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zhp-file-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_a_tone_comes_out_late_by_the_ring_at_the_level_of_the_gains(self):
        info, out = run_host(kit.args.host, self.folder, "stereo", 2, "--set", "channelSet=32")
        start = kit.onset(out[0])
        kit.require(start is not None, "the tone comes out")
        # The ring delays by exactly 2048 + B frames; the DSP by at most the latency it reports (a
        # room correction that is bypassed for want of a filter delays less).
        delay = start - LEAD
        ring = 2048 + BLOCK
        check(ring <= delay <= ring + info["latency"], "it comes %d frames late (the ring's %d, then at most the "
              "DSP's reported %d)" % (delay, ring, info["latency"]))
        m = kit.measure(out[0], RATE, start + RATE // 10, RATE // 2)
        check(abs(m["frequency"] - 1000.0) <= 10.0, "frequency %.1f Hz" % m["frequency"])
        check(abs(m["level"] - LEVEL) <= 0.2, "level %.2f dBFS, expected %.2f" % (m["level"], LEVEL))
        check(not m["clicks"] and not m["gaps"], "no click (%d) or gap (%d)" % (len(m["clicks"]), m["gaps"]))
        right = kit.measure(out[1], RATE, start + RATE // 10, RATE // 2)
        check(abs(right["level"] - m["level"]) <= 0.05, "both channels alike")

    def test_with_a_drfir_slot_the_bass_comes_the_reported_latency_late(self):
        slot = os.path.join(self.folder, "drfir.slot")
        drfir_bass_slot(slot, kit.args.stubs, 1024)
        noise = []
        info, out = run_host(kit.args.host, self.folder, "drfir", 2, "--set", "channelSet=32", "--slot", slot,
                             source_writer=lambda path: noise.extend(write_bass_noise(path, 1.0, 2, LEAD)))
        ring = 2048 + BLOCK
        expected = LEAD + ring + info["latency"]
        # Past the cross-fade into the slot's filter: compare from 0.3 s into the noise on.
        skip = int(0.3 * RATE)
        for c in range(2):
            lag, r = best_lag(noise[skip:], out[c], expected + skip - 64, expected + skip + 64, RATE // 4)
            delay = lag - skip - LEAD if lag is not None else None
            check(lag is not None and r > 0.95 and abs(delay - ring - info["latency"]) <= 4,
                  "channel %d: with the DRFIR slot the bass comes %s frames late (correlation %.3f), the ring's %d "
                  "plus the reported %d" % (c, delay, r, ring, info["latency"]))

    def test_a_new_users_processor_plays_stereo_on_every_device(self):
        # No setting and no saved state: stereo on the first two outputs, whatever the device has.
        for outputs in (4, 8, 12):
            fresh = tempfile.mkdtemp(prefix="fresh%d-" % outputs, dir=self.folder)
            info, out = run_host(kit.args.host, fresh, "fresh", outputs)
            levels = [max((abs(v) for v in channel), default=0.0) for channel in out]
            check(levels[0] > 0.1 and levels[1] > 0.1, "default settings on %d outputs: the tone plays (%s)" %
                  (outputs, ["%.3g" % level for level in levels]))

    def test_a_dsp_gain_the_runtime_cannot_take_is_refused(self):
        gain = tempfile.mkdtemp(prefix="gain-", dir=self.folder)
        settings = os.path.join(gain, "config", "Zolva", "Zolva_Harth_Processor.config")
        os.makedirs(os.path.dirname(settings), exist_ok=True)
        with open(settings, "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n'
                    '  <VALUE name="dspGain" val="1e30"/>\n</PROPERTIES>\n')
        info, out = run_host(kit.args.host, gain, "gain", 2, "--set", "channelSet=32")
        check(info["dsp_gain"] == 1.0, "dspGain 1e30 refused: the DSP's gain is %g" % info["dsp_gain"])
        start = kit.onset(out[0])
        kit.require(start is not None, "with dspGain 1e30 the tone comes out")
        m = kit.measure(out[0], RATE, start + RATE // 10, RATE // 2)
        check(abs(m["level"] - LEVEL) <= 0.2, "at %.2f dBFS, expected %.2f" % (m["level"], LEVEL))

    def test_surround_on_eight_outputs_carries_the_tone_on_the_first_two(self):
        info, out = run_host(kit.args.host, self.folder, "surround", 8, "--set", "channelSet=10")
        levels = [max((abs(v) for v in channel), default=0.0) for channel in out]
        check(levels[0] > 0.01 and levels[1] > 0.01, "5.1 on 8 outputs: the tone on the first two channels")
        check(all(level == 0.0 for level in levels[2:]), "and silence on the others (%s)" %
              ["%.3g" % level for level in levels[2:]])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--stubs", required=True)
    kit.main(parser, prepare=lambda args: kit.enter_private_network())
