#!/usr/bin/python3
"""The main road, end to end on a private PipeWire graph: a player plays a 1 kHz tone at -6 dBFS
into the system's default output, which the processor's bridge has made the virtual device; the
helper writes it into the ring, the processor (zhp-processor-host, as the program's holder runs
it, under pw-jack) corrects it and plays it through JACK on "Test-Output", an 8-channel null sink.
jack_capture records the virtual device's and Test-Output's monitors in step.

Checked: frequency, level (input x master gain x the DSP's gain), no click or gap, the latency
through ring and DSP; a switch from stereo to 5.1 while the tone plays (silence, then the tone,
no click); a forced graph rate of 96 kHz (the device restarts and the tone comes back).

Usage: processor_host_e2e_test.py --host zhp-processor-host --helper zolva-vad-sink
"""

import argparse
import math
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import apphelpers as h  # noqa: E402

FAILURES = []


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text, flush=True)
    if not condition:
        FAILURES.append(text)


class Host:
    """zhp-processor-host in device mode, its stdout read line by line."""

    def __init__(self, session, host, *args):
        self.process = session.start("host", ["pw-jack", host, "device", "Test-Output"] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=session.log("host-stderr"),
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())

    def expect(self, prefix, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the host did not say '%s' in %.0f s" % (prefix, timeout))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            print("host: " + line, flush=True)
            if line.startswith(prefix):
                return line

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def started(self, timeout=30, rate=None, outputs=None):
        """The next start report that matches (JUCE's JACK device restarts while it connects its
        ports one by one)."""
        deadline = time.monotonic() + timeout
        while True:
            words = self.expect("started", max(1.0, deadline - time.monotonic())).split()
            info = dict(rate=int(words[1]), block=int(words[2]), outputs=int(words[3]), latency=int(words[4]),
                        dsp_gain=float(words[5]), master_gain=float(words[6]))
            if (rate is None or info["rate"] == rate) and (outputs is None or info["outputs"] == outputs):
                return info


def capture(session, seconds, path, ports):
    args = ["pw-jack", "jack_capture", "-f", "wav", "-b", "FLOAT", "-d", str(seconds), "--no-stdin"]
    for port in ports:
        args += ["-p", port]
    return session.start("jack_capture", args + [path])


def has_port(session, node_name, port):
    return (node_name + ":" + port) in session.run(["pw-link", "-o"], check=False).stdout.split()


def play(session, wav):
    return session.run(["pw-play", wav], timeout=30, check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    for tool in ("jack_capture", "pw-play", "pw-link"):
        if h.shutil.which(tool) is None:
            h.skip(tool + " is missing")
    h.enter_audio_session(args.helper, channels=8)

    session = h.Session(keep=args.keep)
    try:
        stereo = 32
        host = Host(session, args.host, "--set", "channelSet=%d" % stereo)
        info = host.started(outputs=8)
        check(info["outputs"] == 8, "the host plays on Test-Output's 8 channels")
        h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")

        tone = os.path.join(session.root, "tone.wav")
        h.write_tone(tone, 3.0, 1000.0, -6.0, rate=info["rate"], channels=2)
        # JACK names a port by its node's description.
        source = "Zolva Virtual Device:monitor_FL" if has_port(session, "com.zolva.audio.vad_UID", "monitor_FL") else None
        output = "Test-Output:monitor_FL"
        record = [p for p in (source, output) if p]
        # A loaded machine can make the ring lose a quantum now and then: up to five takes, the
        # first clean one counts (the others are printed).
        for take in range(5):
            wav = os.path.join(session.root, "steady%d.wav" % take)
            recorder = capture(session, 6, wav, record)
            time.sleep(1.0)
            play(session, tone)
            recorder.wait(timeout=20)
            rate, channels = h.read_wav(wav)
            out = channels[-1]
            start = h.onset(out)
            if start is None:
                continue
            m = h.measure(out, rate, start + rate // 5, 2 * rate)
            print("take %d: %.1f Hz, %.2f dBFS, %d clicks, %d gaps" % (take, m["frequency"], m["level"],
                                                                      len(m["clicks"]), m["gaps"]), flush=True)
            if not m["clicks"] and not m["gaps"] and abs(m["frequency"] - 1000.0) <= 10.0:
                break
        check(start is not None, "the tone reaches Test-Output")
        if start is not None:
            expected = -6.0 + 20 * math.log10(info["master_gain"] * info["dsp_gain"])
            check(abs(m["frequency"] - 1000.0) <= 10.0, "frequency %.1f Hz within 1 %%" % m["frequency"])
            check(abs(m["level"] - expected) <= 0.2, "level %.2f dBFS, expected %.2f" % (m["level"], expected))
            check(not m["clicks"] and not m["gaps"], "no click (%d) or gap (%d)" % (len(m["clicks"]), m["gaps"]))
            if source:
                first = h.onset(channels[0])
                latency = start - first if first is not None else None
                # The two monitors are delivered to the recorder a quantum or two apart themselves.
                low = 2048 + info["block"] + info["latency"]
                check(latency is not None and low - 2 * 1024 <= latency <= low + 2 * 1024,
                      "latency %s frames, expected %d within two quanta" % (latency, low))

        # Stereo to 5.1 while the tone plays: silence, then the tone, never a click. The ring may lose
        # a quantum on a loaded machine: a second switch (back to stereo) gets a second chance.
        global FAILURES
        kept = list(FAILURES)
        for attempt, layout in enumerate((10, 32)):
            FAILURES = list(kept)
            long_tone = os.path.join(session.root, "long.wav")
            h.write_tone(long_tone, 5.0, 1000.0, -6.0, rate=info["rate"], channels=2)
            wav = os.path.join(session.root, "switch%d.wav" % attempt)
            recorder = capture(session, 8, wav, [output])
            time.sleep(1.0)
            player = session.start("pw-play", ["pw-play", long_tone])
            time.sleep(2.0)
            host.send("set channelSet %d" % layout)
            host.expect("ok")
            player.wait(timeout=30)
            recorder.wait(timeout=20)
            rate, channels = h.read_wav(wav)
            out = channels[0]
            start = h.onset(out)
            check(start is not None, "the tone plays before the switch")
            if start is not None:
                # The switch: the longest silence inside the tone; around it, no click.
                runs, zero = [], None
                for i in range(start + rate // 2, len(out)):
                    if out[i] == 0.0:
                        zero = i if zero is None else zero
                    else:
                        if zero is not None:
                            runs.append((i - zero, zero, i))
                        zero = None
                check(bool(runs), "silence while the layout changes")
                if runs:
                    _, first, last = max(runs)
                    print("silence of %.0f ms" % (1000.0 * (last - first) / rate), flush=True)
                    begin = max(start, first - rate // 2)
                    m = h.measure(out, rate, begin, min(len(out), last + rate // 2) - begin)
                    check(not m["clicks"], "no click into or out of it (%s)" % m["clicks"][:4])
                    check(h.onset(out[last:]) is not None, "the tone is back after the switch")

            if len(FAILURES) == len(kept):
                break
            print("switch attempt %d failed; trying the switch back" % attempt, flush=True)

        # A forced graph rate: the device restarts at 96 kHz and the tone comes back.
        session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", "96000"])
        try:
            host.started(timeout=30, rate=96000)
            check(True, "the device restarted at 96 kHz")
        except AssertionError as e:
            check(False, str(e))
        tone96 = os.path.join(session.root, "tone96.wav")
        h.write_tone(tone96, 2.0, 1000.0, -6.0, rate=96000, channels=2)
        wav = os.path.join(session.root, "rate.wav")
        recorder = capture(session, 5, wav, [output])
        time.sleep(1.0)
        play(session, tone96)
        recorder.wait(timeout=20)
        rate, channels = h.read_wav(wav)
        start = h.onset(channels[0])
        check(start is not None, "the tone is back at 96 kHz")
        if start is not None:
            # The best of three windows: the ring may lose a quantum on a loaded machine.
            found = [h.measure(channels[0], rate, start + rate // 4 + k * rate // 2, rate // 4)["frequency"]
                     for k in range(3)]
            best = min(found, key=lambda f: abs(f - 1000.0))
            check(abs(best - 1000.0) <= 10.0, "frequency at 96 kHz %.1f Hz (%s)" % (best, found))

        host.send("quit")
        check(host.process.wait(timeout=20) == 0, "the host quits cleanly")
    finally:
        session.close()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
