#!/usr/bin/python3
"""Output layouts on the loudspeakers, on a private PipeWire graph whose null sink "Test-Output" has
8 channels: zhp-processor-host as the program's holder runs it (under pw-jack), and the program a
new user starts.

Checked, each measured at the sink's monitor:
- with no setting and no saved state the processor host and the program play a tone on the 8
  outputs (the first two carry it);
- a channel order "R,L," stored for stereo survives a restart from the saved state and swaps the
  loudspeakers: a tone on the left input comes out on the right loudspeaker only;
- a saved custom layout of six speakers, restarted on a two-channel sink, falls back to a layout the
  sink can play, and the tone plays.

Usage: processor_host_layouts_test.py --host zhp-processor-host --program zolva-harth-processor
                                      --helper zolva-vad-sink
"""

import array
import math
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
from peerkit import check  # noqa: E402
from processor_host_e2e_test import capture, has_port  # noqa: E402

# The options, filled in by peerkit.main().
ARGS = h.args
STEREO = 32
CUSTOM = 33
SIX_SPEAKERS = ('{"inputInfo":[' + ",".join('{"name":"I%d"}' % i for i in range(6)) + '],"speakerInfo":[' +
                ",".join('{"name":"S%d","type":"FULLRANGE_SPEAKER","group_id":1,"associated_input":{"i":%d}}' % (i, i)
                         for i in range(6)) + '],"channelSet":"Custom"}')


def write_left_tone(path, seconds, rate):
    """A 1 kHz tone at -6 dBFS on the left channel of a stereo WAV, the right channel silent."""
    amplitude = 10 ** (-6.0 / 20.0)
    frames = int(seconds * rate)
    samples = array.array("h")
    for n in range(frames):
        samples.append(int(32767 * amplitude * math.sin(2 * math.pi * 1000.0 * n / rate)))
        samples.append(0)
    data = samples.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt ")
        f.write((16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (2).to_bytes(2, "little"))
        f.write(rate.to_bytes(4, "little") + (rate * 4).to_bytes(4, "little") + (4).to_bytes(2, "little"))
        f.write((16).to_bytes(2, "little") + b"data" + len(data).to_bytes(4, "little") + data)


def peaks_while_playing(session, sink, wav, ports, name, seconds=5):
    """Plays wav into the default output while jack_capture records `sink`'s monitor ports; the
    peak of each port's recording."""
    out = os.path.join(session.root, name + "-capture.wav")
    recorder = capture(session, seconds, out, ["%s:monitor_%s" % (sink, p) for p in ports])
    time.sleep(1.0)
    session.run(["pw-play", wav], timeout=30, check=False)
    recorder.wait(timeout=20)
    _, channels = h.read_wav(out)
    return [max((abs(v) for v in c), default=0.0) for c in channels]


def juce_base64_decode(text):
    """The framework's own base-64 form of a memory block: the size, ".", then six bits a character,
    least significant first."""
    size, chars = text.split(".", 1)
    table = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
    total = 0
    for i, c in enumerate(chars):
        total |= table.index(c) << (6 * i)
    return (total & ((1 << (8 * int(size))) - 1)).to_bytes(int(size), "little")


def saved_state(session, host):
    """The host's saved state, in a file for --state."""
    host.send("state")
    line = host.expect("state ")
    path = os.path.join(session.root, "state%d.bin" % len(os.listdir(session.root)))
    with open(path, "wb") as f:
        f.write(juce_base64_decode(line.split(" ", 1)[1]))
    return path


def quit_host(host, sig=None):
    """By "quit", or by `sig` as a session ends it; either way the host ends cleanly and soon."""
    if sig is None:
        host.send("quit")
    else:
        host.process.send_signal(sig)
    try:
        code = host.process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        host.process.kill()
        host.process.wait()
        code = "still running after 20 s"
    check(code == 0, "the host quits cleanly on %s (%s)" % ("quit" if sig is None else signal.Signals(sig).name, code))


def scenario_fresh_host(session):
    host = h.ProcessorHost(session, ARGS.host)
    info = host.started(outputs=8)
    h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
    tone = os.path.join(session.root, "fresh.wav")
    h.write_tone(tone, 2.0, 1000.0, -6.0, rate=info["rate"], channels=2)
    levels = peaks_while_playing(session, "Test-Output", tone, ["FL", "FR"], "fresh")
    check(levels[0] > 0.1 and levels[1] > 0.1,
          "a fresh processor host plays a tone on the 8-channel sink (peaks %s)" % ["%.3g" % v for v in levels])
    quit_host(host)


def scenario_channel_order(session):
    host = h.ProcessorHost(session, ARGS.host, "--set", "channelSet=%d" % STEREO)
    host.started(outputs=8)
    host.send("order R,L,")
    host.expect("ok")
    state = saved_state(session, host)
    quit_host(host)

    host = h.ProcessorHost(session, ARGS.host, "--state", state)
    info = host.started(outputs=8)
    h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
    tone = os.path.join(session.root, "left.wav")
    write_left_tone(tone, 2.0, info["rate"])
    # Taken again only when the swap does not show and the graph or the ring's reader counted a
    # dropout in the take: a swap that works now and then must fail here.
    def one(n):
        before = host.ring()
        peaks = peaks_while_playing(session, "Test-Output", tone, ["FL", "FR"], "order%d" % n)
        after = host.ring()
        grew = ["%d %s" % (after[k] - before[k], k) for k in ("xruns", "resyncs") if after[k] > before[k]]
        return peaks, grew
    h.check_judged(one, lambda peaks: [(peaks[1] > 0.1 and peaks[0] < 0.01, "after a restart the order R,L, puts the "
                                        "left input on the right loudspeaker (left %.3g, right %.3g)" % tuple(peaks))],
                   "the channel order's take", attempts=3)
    quit_host(host, signal.SIGTERM)


def scenario_unplayable_layout(session):
    document = os.path.join(session.root, "six.json")
    with open(document, "w") as f:
        f.write(SIX_SPEAKERS)
    host = h.ProcessorHost(session, ARGS.host)
    host.started(outputs=8)
    host.send("custom " + document)
    host.expect("ok")
    host.send("set channelSet %d" % CUSTOM)
    host.expect("ok")
    state = saved_state(session, host)
    quit_host(host)

    # The same state on a sink of two channels.
    session.run(["pw-cli", "create-node", "adapter",
                 "{ factory.name=support.null-audio-sink node.name=test_stereo node.description=Test-Stereo "
                 "media.class=Audio/Sink audio.position=[ FL FR ] object.linger=true }"])
    h.wait_for(lambda: has_port(session, "test_stereo", "monitor_FL"), 10, "the two-channel sink")
    host = h.ProcessorHost(session, ARGS.host, "--state", state, output="Test-Stereo")
    info = host.started(outputs=2)
    h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
    tone = os.path.join(session.root, "stereo.wav")
    h.write_tone(tone, 2.0, 1000.0, -6.0, rate=info["rate"], channels=2)
    levels = peaks_while_playing(session, "Test-Stereo", tone, ["FL", "FR"], "unplayable")
    check(levels[0] > 0.1 and levels[1] > 0.1,
          "a saved six-speaker layout restarted on two channels still plays (peaks %s)" % ["%.3g" % v for v in levels])
    quit_host(host)


def ring_device_name(session):
    with open("/dev/shm" + session.env["ZHP_VAD_SHM_NAME"], "rb") as f:
        f.seek(24)
        return f.read(64).split(b"\0", 1)[0].decode("utf-8", "replace")


def scenario_fresh_program(session):
    session.start_xvfb()
    program = session.start("program", ["pw-jack", ARGS.program])
    try:
        h.wait_for(lambda: ring_device_name(session) == "Test-Output", 20, "the ring to name Test-Output")
        h.wait_for(lambda: "vad_UID" in session.default_sink(), 20, "the virtual device as the default output")
        time.sleep(1.0)
        tone = os.path.join(session.root, "program.wav")
        h.write_tone(tone, 2.0)
        levels = peaks_while_playing(session, "Test-Output", tone, ["FL", "FR"], "program")
        check(levels[0] > 0.1 and levels[1] > 0.1,
              "a new user's program plays a tone on the 8-channel sink (peaks %s)" % ["%.3g" % v for v in levels])
    finally:
        h.stop(program, signal.SIGTERM, timeout=10)


class Layouts(h.PeerTest):
    """Each scenario in a session of its own, in this order."""

    def scenario(self, scenario):
        session = h.Session(keep=ARGS.keep)
        try:
            scenario(session)
        finally:
            session.close()

    def test_a_fresh_host(self):
        self.scenario(scenario_fresh_host)

    def test_b_fresh_program(self):
        self.scenario(scenario_fresh_program)

    def test_c_channel_order(self):
        self.scenario(scenario_channel_order)

    def test_d_unplayable_layout(self):
        self.scenario(scenario_unplayable_layout)


def prepare(args):
    h.require_tools("jack_capture", "pw-play", "pw-link", "Xvfb")
    h.enter_audio_session(args.helper, channels=8)


if __name__ == "__main__":
    h.main(h.options("host", "program", "helper"), prepare)
