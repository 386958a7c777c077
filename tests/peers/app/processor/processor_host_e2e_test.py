#!/usr/bin/python3
"""The main road, end to end on a private PipeWire graph: a player plays a 1 kHz tone at -6 dBFS
into the system's default output, which the processor's bridge has made the virtual device; the
helper writes it into the ring, the processor (zhp-processor-host, as the program's holder runs
it, under pw-jack) corrects it and plays it through JACK on "Test-Output", an 8-channel null sink.
jack_capture records the virtual device's and Test-Output's monitors in step.

Checked: frequency, level (-6 dBFS through the master gain's -12.5 dB start value), no click or
gap, the latency through ring and device; a switch from stereo to 5.1 while the tone plays
(silence, then the tone, no click or gap); a forced graph rate of 96 kHz (the device restarts and
the tone comes back whole). A take whose checks fail is repeated only when the host reports that
the graph had an xrun, ran a cycle without the processor (a late pull of its ring reader) or the
ring a resynchronisation while it ran, the graph's profiler a node late, or the virtual device's
monitor shows that the player handed it silence there; a repeated switch goes the same way again.

Usage: processor_host_e2e_test.py --host zhp-processor-host --helper zolva-vad-sink
"""

import argparse
import math
import os
import shutil
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as kit  # noqa: E402

check = kit.check
STEREO = 32
SURROUND = 10
# The tone's -6 dBFS through the master gain's start value (-12.5 dB) and the DSP's gain (0 dB).
LEVEL = -6.0 - 12.5
# A fade spans one block of the program's at most (the graph's quantum).
EDGE = 1024
# The ring's fixed delay between the helper's writing and the processor's reading.
RING_LATENCY = 2048
# Takes of one measurement at most; another only for a dropout the host reported.
ATTEMPTS = 3
# From the player's end (it leaves once the graph has taken its last buffer) to the tone's end at
# the loudspeakers: the ring's distance and the device's block, a few hundredths of a second.
TONE_END_DELAY = 0.05
# A dropout counts for a measured span from this long before it (the time a sample takes from the
# ring to the monitor, and the error of placing the span in time) to this long after it (the
# host's reports come up to a twentieth of a second late).
BEFORE_SPAN = 0.03
AFTER_SPAN = 0.1
# The longest a sample takes through the ring and the device at either rate (2,048 frames and two
# blocks of 1,024 at 48 kHz), and more.
RING_TIME = 0.1
# How far after the tone's return from a switch a late cycle placed by the profiler may still be the
# restart's own (it places cycles a few hundredths of a second off).
SWITCH_PLACEMENT = 0.1


def capture(session, seconds, path, ports):
    # The recorder and the players at the graph's real-time priority, as in every take: a busy
    # machine late to wake them hands the graph silence that no late cycle of the program names.
    args = kit.realtime(["pw-jack", "jack_capture", "-f", "wav", "-b", "FLOAT", "-d", str(seconds), "--no-stdin"])
    for port in ports:
        args += ["-p", port]
    return session.start("jack_capture", args + [path])


def has_port(session, node_name, port):
    return (node_name + ":" + port) in session.run(["pw-link", "-o"], check=False).stdout.split()


def play(session, wav):
    return session.run(kit.realtime(["pw-play", wav]), timeout=30, check=False)


def gaps_at(out, rate, begin, stop, start):
    """Where the gaps (64 or more samples of exact silence) in out[begin:stop] are, in seconds after
    `start`, and how long: ", at 1.23 s for 1024 samples", or nothing without one."""
    found, run = [], 0
    for i in range(begin, stop):
        run = run + 1 if out[i] == 0.0 else 0
        if run == 64:
            found.append(i - 63)
    lengths = []
    for first in found:
        end = first
        while end < len(out) and out[end] == 0.0:
            end += 1
        lengths.append("at %.3f s for %d samples" % ((first - start) / rate, end - first))
    return (", " + ", ".join(lengths)) if lengths else ""


def upstream_silence(rate, channels, spans):
    """Silence (64 samples or more) that the player handed the virtual device inside the measured
    spans of Test-Output's recording (the last channel), placed on the virtual device's monitor (the
    first) by the two tones' onsets. A cycle in which the player was not ready reaches the virtual
    device as an empty buffer, which no late cycle names: the program plays that silence on, and the
    take was disturbed before it."""
    source, out = channels[0], channels[-1]
    a, b = kit.onset(source), kit.onset(out)
    if a is None or b is None:
        return []
    found = []
    for first, last, _ in spans:
        lo, hi = max(0, first - (b - a)), max(0, last - (b - a))
        gaps = kit.measure(source, rate, lo, hi - lo)["gaps"] if hi - lo >= 16 else 0
        if gaps:
            found.append("the player handed the virtual device %d stretch(es) of silence" % gaps)
    return found


def wakeups(pid, tid):
    """The voluntary context switches of one thread so far: each is a wake-up after a sleep."""
    with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split(":")[1])
    raise AssertionError("no voluntary_ctxt_switches for thread %d of %d" % (tid, pid))


class Ticker:
    """A thread of this process that wakes every 10 ms while it lives: what the machine lets a
    thread do in a span, for a count measured beside it."""

    def __init__(self):
        self.stopped = threading.Event()
        self.tid = None
        started = threading.Event()

        def run():
            self.tid = threading.get_native_id()
            started.set()
            while not self.stopped.wait(0.01):
                pass
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        started.wait()

    def close(self):
        self.stopped.set()
        self.thread.join()


def switch_silence(out, rate):
    """The tone's onset and end, and the longest silence inside it (where a layout switch restarts
    the device): (start, end, first, last), or None without a tone or a silence."""
    start = kit.onset(out)
    if start is None:
        return None
    end = len(out) - (kit.onset(out[::-1]) or 0)
    runs, zero = [], None
    for i in range(start + rate // 2, end):
        if out[i] == 0.0:
            zero = i if zero is None else zero
        else:
            if zero is not None:
                runs.append((i - zero, zero, i))
            zero = None
    if not runs:
        return None
    _, first, last = max(runs)
    return start, end, first, last


class MainRoad(kit.PeerTest):
    """One host for the whole road; the tests run in the order of their names (the forced rate
    last)."""

    @classmethod
    def setUpClass(cls):
        cls.session = session = kit.Session(keep=kit.args.keep)
        try:
            cls.host = kit.ProcessorHost(session, kit.args.host, "--set", "channelSet=%d" % STEREO)
            cls.info = cls.host.started(outputs=8)
            kit.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
            # JACK names a port by its node's description.
            cls.source = ("Zolva Virtual Device:monitor_FL"
                          if has_port(session, "com.zolva.audio.vad_UID", "monitor_FL") else None)
            cls.output = "Test-Output:monitor_FL"
        except BaseException:
            session.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def take(self, name, tone, seconds, ports, spans, verdicts, switch=None, again=None):
        """Records `ports` for `seconds` while `tone` plays; with switch, runs it two seconds into the
        tone. spans(rate, channels) names what the caller measures: (first, last, anchor) sample
        ranges of Test-Output's recording, each placed in time by its anchor: "end", the tone's end,
        or "switch", the switch itself (the silence it makes begins at `last`). verdicts(rate,
        channels) judges the take; it is checked, and the recording returned. Taken again (after
        again()) only when a verdict failed and the host reported an xrun of the graph, a late pull
        or a resynchronisation of the ring inside a measured span, or the graph's profiler a node late
        in one; what they report outside the spans changes nothing that is measured."""
        session = self.session

        def one(n):
            if n > 0 and again is not None:
                again()
            wav = os.path.join(session.root, "%s%d.wav" % (name, n))
            # Every node of the take is on the tone's way: the player, the sink helper, the
            # processor, the loudspeakers and the recorder.
            graph = kit.LateCycles(session, lambda pid, node: True)
            ring_before = self.host.ring()
            recorder = capture(session, seconds, wav, ports)
            time.sleep(1.0)
            switched = restarted = None
            began = time.monotonic()
            if switch is None:
                play(session, tone)
            else:
                player = session.start("pw-play", kit.realtime(["pw-play", tone]))
                time.sleep(2.0)
                switched = time.monotonic()
                switch()
                restarted = time.monotonic()
                player.wait(timeout=30)
            ended = time.monotonic()
            recorder.wait(timeout=20)
            graph.stop()
            self.reader = self.reader_in_take(ring_before, self.host.ring(), began, ended)
            print("%s take %d: %s" % (name, n, self.reader), flush=True)
            rate, channels = kit.read_wav(wav)
            windows = []
            for first, last, anchor in spans(rate, channels):
                if anchor == "end":
                    out = channels[-1]  # Test-Output's monitor is recorded last
                    at, sample = ended + TONE_END_DELAY, len(out) - (kit.onset(out[::-1]) or 0)
                    windows.append((at - (sample - first) / rate - BEFORE_SPAN,
                                    at - (sample - last) / rate + AFTER_SPAN))
                else:
                    # Up to the switch itself: what the host reports after it is the switch's own
                    # restart.
                    windows.append((switched - (last - first) / rate - BEFORE_SPAN, switched))
            dropouts = self.host.dropouts(windows)
            # A late cycle while the tone plays: the profiler places a cycle only by summing the
            # periods before it, a tenth of a second off when busy and further after a forced rate
            # change (a click 1.19 s in went with late cycles placed outside its window), so the
            # whole tone counts, from a ring's length before it.
            # Except the switch's own: the graph changes while the processor's device restarts
            # (the device's node is often reported late in that cycle), and what is heard there is
            # the switch's silence and the tone's return, which the caller measures.
            # The restart ends where the tone comes back: the first measured span after the switch.
            after = [a + BEFORE_SPAN for a, _ in windows if switched is not None and a >= switched]
            returned = min(after) if after else restarted

            def at_switch(at):
                return switched is not None and switched <= at <= returned + SWITCH_PLACEMENT
            late = ["%s late" % node for at, node in graph.late_at()
                    if began - RING_TIME <= at <= ended + 0.5 and not at_switch(at)]
            restart = ["%s at %.2f" % (node, at - began) for at, node in graph.late_at() if at_switch(at)]
            if restart:
                print("%s take %d: late at the switch's restart, measured all the same: %s" % (name, n, restart),
                      flush=True)
            reported = ["%s at %.2f" % (line, at - began) for at, line in self.host.events
                        if began - 1.0 <= at <= ended + 1.0]
            print("%s take %d: measured %s s, the host reported %s s from the player's start; late in them: %s"
                  % (name, n, ["%.2f-%.2f" % (a - began, b - began) for a, b in windows], reported, late), flush=True)
            dropouts += sorted(set(late))
            if len(ports) > 1 and ports[0] == self.source:
                dropouts += upstream_silence(rate, channels, spans(rate, channels))
            return (rate, channels), dropouts
        return kit.check_judged(one, lambda figures: verdicts(*figures), name, attempts=ATTEMPTS)

    def ports(self):
        """What a take records: the virtual device's monitor (what the player handed the program)
        where the graph offers it, and Test-Output's, last."""
        return [p for p in (self.source, self.output) if p]

    def reader_in_take(self, before, after, began, ended):
        """What the ring's reader did while a take played, named for a check's message: its late
        pulls (cycles without one), its moves back to its distance, the pulls that came up to frames
        the writer had not written yet (silence), its resynchronisations, and the device's xruns."""
        def grew(key):
            return after[key] - before[key]
        events = ["%s at %.2f s" % (line, at - began) for at, line in self.host.reader_events(began - 0.5, ended + 0.5)]
        return ("the reader in the take: %d late pulls, %d realignments, %d pulls that reached the writer, "
                "%d resyncs, %d xruns, distance %d -> %d (working %d)%s"
                % (grew("late"), grew("realigns"), grew("caught"), grew("resyncs"), grew("xruns"), before["distance"],
                   after["distance"], after["working"], (": " + ", ".join(events)) if events else ""))

    def test_0_the_hosts_message_thread_sleeps_while_nothing_plays(self):
        # The host's message loop is its main thread; one that looks for work now and then wakes
        # far more often than a thread that sleeps 10 ms at a time.
        pid = self.host.process.pid
        ticker = Ticker()
        try:
            host_before, ticker_before = wakeups(pid, pid), wakeups(os.getpid(), ticker.tid)
            time.sleep(2.0)
            host_woke = wakeups(pid, pid) - host_before
            ticker_woke = wakeups(os.getpid(), ticker.tid) - ticker_before
        finally:
            ticker.close()
        print("in 2 s the host's message thread woke %d times, a 10 ms ticker %d" % (host_woke, ticker_woke),
              flush=True)
        check(host_woke * 4 < ticker_woke, "the host's message thread sleeps while nothing plays (woke %d times "
              "in 2 s, a 10 ms ticker %d)" % (host_woke, ticker_woke))

    def test_a_steady_tone_reaches_the_loudspeakers_whole_at_the_gains_level(self):
        info = self.info
        check(info["outputs"] == 8, "the host plays on Test-Output's 8 channels")
        tone = os.path.join(self.session.root, "tone.wav")
        # Long enough that a block dropped every few seconds falls into the measured 3.5 s.
        kit.write_tone(tone, 4.0, 1000.0, -6.0, rate=info["rate"], channels=2)
        def measured(rate, channels):
            start = kit.onset(channels[-1])
            return [] if start is None else [(start + rate // 5, start + rate // 5 + 7 * rate // 2, "end")]
        def verdicts(rate, channels):
            out = channels[-1]
            start = kit.onset(out)
            if start is None:
                return [(False, "the tone reaches Test-Output")]
            (begin, stop, _), = measured(rate, channels)
            m = kit.measure(out, rate, begin, stop - begin)
            found = [(abs(m["frequency"] - 1000.0) <= 10.0, "frequency %.1f Hz within 1 %%" % m["frequency"]),
                     (abs(m["level"] - LEVEL) <= 0.2, "level %.2f dBFS, expected %.2f" % (m["level"], LEVEL)),
                     (not m["clicks"] and not m["gaps"], "no click (%d) or gap (%d); %s"
                      % (len(m["clicks"]), m["gaps"], self.reader))]
            if self.source:
                first = kit.onset(channels[0])
                latency = start - first if first is not None else None
                # The ring's 2,048 frames and the device's block; with no slot the room correction is
                # bypassed and adds nothing. The two monitors reach the recorder a quantum or two
                # apart. The ring's writer and reader are not linked in the graph, so either may run
                # first in a cycle: with the reader first, the ring holds a quantum more (4257 frames
                # measured as a rule here, 5281 in about one run in twenty).
                low = RING_LATENCY + info["block"]
                found.append((latency is not None and low - 2 * 1024 <= latency <= low + 3 * 1024,
                              "latency %s frames, expected %d, from two quanta less to three more" % (latency, low)))
            return found
        self.take("steady", tone, 7, self.ports(), measured, verdicts)

    def test_b_a_switch_from_stereo_to_surround_is_silence_then_the_tone_without_a_click(self):
        # A take the graph disturbed is switched back and taken again in the same direction.
        def layout(channel_set):
            self.host.send("set channelSet %d" % channel_set)
            self.host.expect("ok")
        tone = os.path.join(self.session.root, "long.wav")
        kit.write_tone(tone, 5.0, 1000.0, -6.0, rate=self.info["rate"], channels=2)
        def measured(rate, channels):
            found = switch_silence(channels[-1], rate)
            if found is None:
                return []
            start, end, first, last = found
            # Each span reaches two samples into the silence: the step into it and out of it is
            # part of what is measured.
            return [(start + rate // 5, first + 2, "switch"), (last - 2, end - rate // 20, "end")]
        def verdicts(rate, channels):
            out = channels[-1]
            if kit.onset(out) is None:
                return [(False, "the tone plays before the switch")]
            found = switch_silence(out, rate)
            if found is None:
                return [(False, "silence while the layout changes")]
            start, end, first, last = found
            print("silence of %.0f ms" % (1000.0 * (last - first) / rate), flush=True)
            judged = [(kit.onset(out[last:]) is not None, "the tone is back after the switch")]
            for what, (begin, stop, _) in zip(("before", "after"), measured(rate, channels)):
                judged.append((stop - begin >= rate // 10, "tone enough %s the switch to measure (%d frames)"
                               % (what, stop - begin)))
                if stop - begin >= rate // 10:
                    m = kit.measure(out, rate, begin, stop - begin)
                    judged.append((not m["clicks"] and not m["gaps"], "no click (%s) or gap (%d) %s the switch; %s"
                                   % (m["clicks"][:4], m["gaps"], what, self.reader)))
            # The switch fades out into its silence and in out of it: no step at either edge larger
            # than the sine's own largest (a cut mid-waveform steps up to the tone's amplitude).
            peak = max(abs(v) for v in out[max(start, first - rate // 2):first - EDGE])
            own = peak * 2 * math.pi * 1000.0 / rate
            for what, edge in (("into", out[first - EDGE:first + 1]), ("out of", out[last - 1:last + EDGE])):
                step = max(abs(b - a) for a, b in zip(edge, edge[1:]))
                judged.append((step <= 1.5 * own, "the step %s the switch's silence is %.2fx the sine's own"
                               % (what, step / own)))
            return judged
        self.take("switch", tone, 8, self.ports(), measured, verdicts, lambda: layout(SURROUND),
                  lambda: layout(STEREO))

    def test_c_a_forced_graph_rate_restarts_the_device_and_the_tone_comes_back_whole(self):
        self.session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", "96000"])
        self.host.started(timeout=30, rate=96000)
        tone = os.path.join(self.session.root, "tone96.wav")
        kit.write_tone(tone, 2.0, 1000.0, -6.0, rate=96000, channels=2)
        def measured(rate, channels):
            start = kit.onset(channels[-1])
            return [] if start is None else [(start + rate // 4, start + rate // 4 + rate, "end")]
        def verdicts(rate, channels):
            start = kit.onset(channels[-1])
            if start is None:
                return [(False, "the tone is back at 96 kHz")]
            (begin, stop, _), = measured(rate, channels)
            m = kit.measure(channels[-1], rate, begin, stop - begin)
            return [(abs(m["frequency"] - 1000.0) <= 10.0 and abs(m["level"] - LEVEL) <= 0.2,
                     "at 96 kHz %.1f Hz, %.2f dBFS" % (m["frequency"], m["level"])),
                    (not m["clicks"] and not m["gaps"], "at 96 kHz no click (%d, the first %.3f s in) or gap (%d%s); %s"
                     % (len(m["clicks"]), (m["clicks"][0] - start) / rate if m["clicks"] else 0, m["gaps"],
                        gaps_at(channels[-1], rate, begin, stop, start), self.reader))]
        self.take("rate", tone, 5, self.ports(), measured, verdicts)

    def test_c_then_a_stalled_processor_is_reported_when_it_runs_again(self):
        # Stopped for half a second, the processor finds the ring's writer far ahead: its reader
        # counts the missed pulls (and moves back to its distance, or resynchronises where the stall
        # outlasted what the ring holds), and the host says so as it happens, not at some later look.
        before = {line for _, line in list(self.host.events)}
        os.kill(self.host.process.pid, signal.SIGSTOP)
        time.sleep(0.5)
        resumed = time.monotonic()
        os.kill(self.host.process.pid, signal.SIGCONT)
        deadline = resumed + 2.0
        reported = []
        while not reported and time.monotonic() < deadline:
            time.sleep(0.02)
            reported = [(at - resumed, line) for at, line in list(self.host.events)
                        if at >= resumed and line.startswith(("late ", "resync ")) and line not in before]
        check(bool(reported) and reported[0][0] <= 0.5,
              "a stall of the processor is reported within 0.5 s of its end (%s)"
              % ["%s at %.3f s" % (line, at) for at, line in reported])

    def test_d_the_host_quits_cleanly(self):
        self.host.send("quit")
        check(self.host.process.wait(timeout=20) == 0, "the host quits cleanly")


def prepare(args):
    for tool in ("jack_capture", "pw-play", "pw-link", "pw-profiler", "pw-dump"):
        if shutil.which(tool) is None:
            kit.skip(tool + " is missing")
    kit.enter_audio_session(args.helper, channels=8)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--keep", action="store_true")
    kit.main(parser, prepare)
