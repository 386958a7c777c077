#!/usr/bin/python3
"""The ring reader's latency through stalls, end to end on a private PipeWire graph: a player plays a
tone into the virtual device, the sink helper writes it into the ring, the processor reads it and
plays it on "Test-Output". jack_capture records the virtual device's monitor and Test-Output's in
step. The processor is zhp-processor-host under pw-jack, as the program's holder runs it (--host),
or the program itself under Xvfb (--program; its log's "Ring reader:" records give its counts).

While the tone plays, the processor is stopped (SIGSTOP, SIGCONT) five times for 25 ms, then for
60 ms and 150 ms, and the player for 100 ms. After each stall:
- the latency from the virtual device to the loudspeakers is back at what it was at the start
  within a second (measured from the tone's phase at both ends: a quantum more or less is a third
  of a cycle or more at the tone's frequency, at either rate, up to eight quanta);
- the silence around it, all of it, is no longer than the stall plus a quantum: the graph's own
  (while the processor is stopped the graph drops its cycles, and the sink helper makes up the
  cycles the held-up graph skipped with silence, which the reader skips where it lies) and the
  reader's;
- the ring's reader did not resynchronise;
- each stall of the processor longer than a cycle and a half shows as a late pull of the reader (the
  host's "ring" report, or the program's log).
With --steady SECONDS the tone plays that long without stalls instead, and the latency has to stay
within a quantum of its start for 95 % of the time, and be back at it within a second of any move
(a look that is off alone, between looks at the start's latency, is a cycle the graph dropped or
played late inside it, not a latency); with --build-jobs N a parallel build of N compilers runs all
the while (the machine as a developer's, building while listening).

A take whose checks fail is taken again only for an xrun the graph reported: any the host reported
in the take, or a check of a stall that failed where PipeWire's profiler names, around that stall and besides the stall
itself, a node that the machine did not wake in time (the sink helper, the player, the recorder, or the
processor: a recorder that misses cycles cuts the recording, not the sound). A processor that was
woken and was still at its own work when a cycle ended excuses nothing, nor do the nodes late with it:
its late cycles are printed, and the checks judge the take as it is. Still at its work in the cycles
right after one it was not woken for, it is catching up with the machine's late wake.

Usage: processor_stalls_test.py (--host zhp-processor-host | --program zolva-harth-processor)
                                --helper zolva-vad-sink [--rate 96000] [--steady 120 [--build-jobs 8]]
"""

import argparse
import cmath
import math
import os
import re
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
import peerkit as h  # noqa: E402
from peerkit import check  # noqa: E402
import program_peer_test as p  # noqa: E402

# A quantum of 1,024 frames, one to eight times, moves the tone's phase by at least 0.11 of a cycle
# at 48 and at 96 kHz.
FREQUENCY = 1052.1
QUANTUM = 1024
STALLS = [("processor", 0.025)] * 5 + [("processor", 0.060), ("processor", 0.150), ("player", 0.100)]
# Between stalls: the second the latency has to come back in, and a little more.
SETTLE = 1.3
# The phase is read over this long a window, this long after a stall's end.
WINDOW = 0.05
BACK_WITHIN = 1.0
# A phase that moved less than this many samples of the tone's period is the same latency.
SAME = 2.0
# Below this a sample is silence (the tone's samples near a zero crossing are a few, never more).
QUIET = 1e-3
ATTEMPTS = 3
# The sink helper's node.
VIRTUAL_DEVICE = "com.zolva.audio.vad_UID"


def capture(session, seconds, path, ports, realtime=False):
    args = ["pw-jack", "jack_capture", "-f", "wav", "-b", "FLOAT", "-d", str(seconds), "--no-stdin"]
    for port in ports:
        args += ["-p", port]
    args.append(path)
    return session.start("jack_capture", h.realtime(args) if realtime else args)


def phase(x, start, length, rate):
    """The tone's phase in x[start:start+length] (radians, against the sample index)."""
    w = 2 * math.pi * FREQUENCY / rate
    acc = 0j
    for n in range(max(start, 0), min(start + length, len(x))):
        acc += x[n] * cmath.exp(-1j * w * n)
    return cmath.phase(acc) if abs(acc) > 1e-6 else None


def latency_mod(inp, out, start, length, rate):
    """The delay from inp to out at x[start:], modulo the tone's period, in samples."""
    a, b = phase(inp, start, length, rate), phase(out, start, length, rate)
    if a is None or b is None:
        return None
    period = rate / FREQUENCY
    return (-(b - a) / (2 * math.pi) * period) % period


def moved(now, then, rate):
    """Samples the delay moved, folded into half a period either way."""
    period = rate / FREQUENCY
    return ((now - then + period / 2) % period) - period / 2


def silent_stretches(x, rate):
    """The samples of x inside runs of silence longer than a millisecond (a set of indices)."""
    marked, run = set(), 0
    for i, v in enumerate(list(x) + [1.0]):
        if abs(v) < QUIET:
            run += 1
            continue
        if run > max(8, rate // 1000):
            marked.update(range(i - run, i))
        run = 0
    return marked


def silences(x, first, last, rate, inherited=frozenset(), delay=0):
    """The runs of silent samples in x[first:last] longer than a millisecond, as (length, cut, start): cut
    when the tone is cut off at both ends rather than faded (the graph dropping whole cycles of a
    client it found late; the reader's own silences fade out before them). Samples whose index less
    `delay` is in `inherited` are not counted: that silence came in with the audio."""
    found, run = [], 0
    edge = max(8, rate // 1000)  # the last millisecond before the silence
    for i in range(max(first, 0), min(last, len(x))):
        if abs(x[i]) < QUIET and i - delay not in inherited:
            run += 1
            continue
        if run > edge:
            start = i - run
            peak = max(abs(v) for v in x[max(start - rate // 100, 0):start] or [0.0])
            before = max(abs(v) for v in x[max(start - edge, 0):start] or [0.0])
            after = max(abs(v) for v in x[i:i + edge] or [0.0])
            found.append((run, peak > 0 and before > 0.5 * peak and after > 0.5 * peak, start))
        run = 0
    return found


class HostProcessor:
    """zhp-processor-host: its counts from its "ring" report, its xruns as it reports them."""

    def __init__(self, session, args):
        self.session = session
        self.host = h.ProcessorHost(session, args.host, "--set", "channelSet=32")
        self.host.started(timeout=30)

    def pid(self):
        return self.host.process.pid

    def counts(self):
        ring = self.host.ring()
        return dict(late=ring.get("late", 0), resyncs=ring["resyncs"], realigns=ring["realigns"])

    def xruns(self, begin, end):
        return [line for at, line in list(self.host.events) if line.startswith("xrun ") and begin <= at <= end]

    def reader_events(self, begin, end):
        return self.host.reader_events(begin, end)

    def at_rate(self, rate):
        self.session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(rate)])
        self.host.started(timeout=30, rate=rate)

    def close(self):
        self.host.send("quit")
        check(self.host.process.wait(timeout=20) == 0, "the host quits cleanly")


class Program:
    """The program a user starts: its counts from the last "Ring reader:" record of its log (written
    at DEBUG by the bridge's own thread whenever one of them moved); it reports no xruns."""

    RECORD = re.compile(r"(?:Ring reader|in all): (\d+) late pulls, (\d+) resyncs, (\d+) realigns")

    def __init__(self, session, args):
        self.session = session
        p.seed(session, {"audioSetup": '<DEVICESETUP deviceType="JACK" audioOutputDeviceName="Test-Output" '
                                       'audioInputDeviceName=""/>'})
        session.env["ZHP_LOG_LEVEL"] = "DEBUG"
        self.process = p.launch(session)
        p.main_window(session, self.process)
        h.wait_for(lambda: p.ring_device_name(session) == "Test-Output", 15, "the ring to name Test-Output")

    def pid(self):
        return self.process.pid

    def counts(self):
        time.sleep(0.3)  # the bridge's thread looks ten times a second
        found = self.RECORD.findall(self.session.program_log())
        late, resyncs, realigns = (int(v) for v in found[-1]) if found else (0, 0, 0)
        return dict(late=late, resyncs=resyncs, realigns=realigns)

    def xruns(self, begin, end):
        return []

    def reader_events(self, begin, end):
        return []

    def at_rate(self, rate):
        self.session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(rate)])
        # The program's device restarts at the new rate; its ring starts over behind the writer.
        time.sleep(3.0)

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        check(self.process.wait(timeout=20) == 0, "the program quits with 0")


def has_port(session, node_name, port):
    return (node_name + ":" + port) in session.run(["pw-link", "-o"], check=False).stdout.split()


# A translation unit that keeps a compiler busy for a few seconds.
BUILD_SOURCE = r'''
#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
template <int N> struct Work {
  static std::string run(const std::string& s) {
    std::map<std::string, std::vector<int>> m;
    std::regex r("([a-z]+)([0-9]*)");
    for (std::sregex_iterator i(s.begin(), s.end(), r), e; i != e; ++i) m[(*i)[1]].push_back(N);
    std::ostringstream out;
    for (auto& [k, v] : m) out << k << std::count(v.begin(), v.end(), N);
    return out.str() + Work<N - 1>::run(s);
  }
};
template <> struct Work<0> { static std::string run(const std::string&) { return {}; } };
std::string work(const std::string& s) { return Work<24>::run(s); }
'''


class ParallelBuild:
    """`jobs` compilers at once, each compiling again as soon as it is done, until stop()."""

    def __init__(self, session, jobs):
        self.processes = []
        if jobs <= 0:
            return
        source = os.path.join(session.root, "build_load.cpp")
        with open(source, "w") as f:
            f.write(BUILD_SOURCE)
        compiler = shutil.which("g++") or shutil.which("c++")
        h.require(compiler is not None, "a C++ compiler for the parallel build")
        loop = 'while :; do "$0" -O2 -std=c++17 -c "$1" -o /dev/null || exit 1; done'
        for _ in range(jobs):
            self.processes.append(session.start("build_load", ["sh", "-c", loop, compiler, source],
                                                start_new_session=True))

    def stop(self):
        for process in self.processes:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait(timeout=10)
        self.processes = []


def take(session, processor, rate, n, steady, jobs=0):
    """One take: (findings, the xruns the graph reported in it). The tone plays, the stalls are made,
    and what was heard is measured."""
    # Each stall takes its length, the settling and two looks at the counts (the program's take a
    # few tenths of a second): the tone lasts beyond the last stall's second.
    seconds = steady if steady else 3.0 + (SETTLE + 0.8) * len(STALLS) + 2.0
    wav = os.path.join(session.root, "tone%d.wav" % n)
    h.write_tone(wav, seconds, FREQUENCY, -6.0, rate=rate, channels=2)
    out = os.path.join(session.root, "stalls%d-%d.wav" % (rate, n))
    # A steady play runs beside a parallel build: its player and recorder run at the graph's real-time
    # priority, so that the build cannot hold them back (the stalls' takes stop them on purpose).
    recorder = capture(session, seconds + 3, out, ["Zolva Virtual Device:monitor_FL", "Test-Output:monitor_FL"],
                       realtime=bool(steady))
    graph = None if steady else h.LateCycles(session, lambda pid, name: True)
    time.sleep(1.0)
    first = processor.counts()
    began = time.monotonic()
    play = ["pw-play", "--target", VIRTUAL_DEVICE, wav]
    player = session.start("pw-play", h.realtime(play) if steady else play)
    stalls = []
    if steady:
        build = ParallelBuild(session, jobs)
        try:
            player.wait(timeout=seconds + 30)
            print("load average at the end of the play: %.1f %.1f %.1f" % os.getloadavg(), flush=True)
        finally:
            build.stop()
    else:
        time.sleep(3.0)
        for who, length in STALLS:
            pid = processor.pid() if who == "processor" else player.pid
            before = processor.counts()
            stopped = time.monotonic()
            os.kill(pid, signal.SIGSTOP)
            time.sleep(length)
            os.kill(pid, signal.SIGCONT)
            resumed = time.monotonic()
            time.sleep(SETTLE - 0.3)
            stalls.append((who, length, stopped, resumed, before, processor.counts()))
        player.wait(timeout=30)
    ended = time.monotonic()
    recorder.wait(timeout=30)
    last = processor.counts()
    xruns = processor.xruns(began - 0.5, ended + 0.5)
    own_late, graph_late = graph_report(graph, processor, stalls, began, ended) if graph else ([], [])
    if own_late:
        print("%d Hz take %d: the processor was still at its own work when a cycle ended, outside the stalls, "
              "at %s s" % (rate, n, ", ".join("%.2f" % (at - began) for at, _ in own_late)), flush=True)
    recorded, (inp, outp) = h.read_wav(out)
    start_in, start_out = h.onset(inp), h.onset(outp)
    print("%d Hz take %d: the reader's counts %s -> %s; xruns %s; the graph's late cycles besides the stalls' %s"
          % (rate, n, first, last, xruns, ["%s at %.2f s" % (cycles, at - began) for at, cycles in graph_late]),
          flush=True)
    if start_in is None or start_out is None:
        return ["the tone reaches the virtual device (%s) and Test-Output (%s)" % (start_in, start_out)], xruns
    length = int(WINDOW * recorded)
    base_at = start_out + recorded // 2
    base = latency_mod(inp, outp, base_at, length, recorded)
    print("%d Hz take %d: latency at the start %d samples (onsets), %.1f modulo the tone's period"
          % (rate, n, start_out - start_in, base), flush=True)
    failures = []

    def at_sample(t):
        # The player's start is the tone's onset at the virtual device, to a few cycles: the graph's
        # own silences fall at the loudspeakers when they happen, the reader's a latency later.
        return start_in + int((t - began) * recorded)

    if steady:
        # Every tenth of a second: the delay against the start's, folded into a period.
        looks = []
        seen = {}
        for s in range(base_at, start_out + int((seconds - 0.5) * recorded), recorded // 10):
            now = latency_mod(inp, outp, s, length, recorded)
            if now is not None:
                d = moved(now, base, recorded)
                looks.append(((s - start_out) / recorded, d))
                seen[round(d)] = seen.get(round(d), 0) + 1
        total = len(looks)
        # A quantum more or less moves the phase by a ninth of a period or more: anything beyond the
        # same latency is off by a quantum or more. A latency the reader moved holds: the looks in a
        # row after it are off by the same amount. A look off on its own is no latency: a cycle that
        # the graph dropped or played late inside the look's window (a processor or a player woken
        # late on a loaded machine) mixes two phases into one that lies anywhere, and the look after
        # it is back.
        off = [abs(d) > SAME for _, d in looks]
        held = [False] * total
        for i in range(1, total):
            if off[i] and off[i - 1] and abs(moved(looks[i][1], looks[i - 1][1], recorded)) <= SAME:
                held[i] = held[i - 1] = True
        longest = run = 0
        for i in range(total):
            run = run + 1 if held[i] and i > 0 and held[i - 1] else (1 if held[i] else 0)
            longest = max(longest, run)
        print("%d Hz take %d: the latency was off its start in %d of %d looks, held off in %d, for at most %d "
              "looks in a row (moves seen, in samples of a period: %s)"
              % (rate, n, sum(off), total, sum(held), longest, sorted(seen.items())), flush=True)
        failed = len(failures)
        if total == 0 or sum(held) > 0.05 * total:
            failures.append("the latency stays at its start for 95 %% of %d s (held off in %d of %d looks)"
                            % (steady, sum(held), total))
        # As after a stall: a latency the reader moved is back within a second.
        if longest >= 10:
            failures.append("the latency is back at its start within a second (held off for %d looks in a row)"
                            % longest)
        if len(failures) > failed:
            # Where it moved, and what the reader did around then.
            print("looks off (seconds into the play, samples of a period): %s"
                  % ", ".join("%.1f:%.1f%s" % (at, d, " held" if held[i] else "")
                              for i, (at, d) in enumerate(looks) if off[i])[:4000], flush=True)
            print("the reader's events (seconds from the player's start): %s"
                  % ", ".join("%.2f %s" % (at - began, line) for at, line in processor.reader_events(began, ended)[:60]),
                  flush=True)
        if last["resyncs"] != first["resyncs"]:
            failures.append("no resynchronisation in a steady play (%s -> %s)" % (first, last))
        return failures, xruns

    quiet_in = silent_stretches(inp[start_in:], recorded)
    quiet_in = {i + start_in for i in quiet_in}
    for k, (who, pause, stopped, resumed, before, after) in enumerate(stalls):
        what = "%s stopped %.0f ms" % (who, 1000 * pause)
        paused = resumed - stopped
        # Silence around the stall, up to 0.6 s after it, that the virtual device's input did not
        # have. All of it counts, the graph's own (it drops the cycles of a client it found late,
        # cutting the tone off hard: marked "cut") and the reader's. The stall's times are the test's,
        # mapped onto the recording from the player's start (within a tenth of a second: the player
        # takes a while to sound); the stalls are a second apart.
        end = resumed + 0.6 if k + 1 == len(stalls) else min(resumed + 0.6, stalls[k + 1][2] - 0.4)
        runs = silences(outp, at_sample(stopped - 0.4), at_sample(end), recorded, quiet_in, start_out - start_in)
        silence = sum(n for n, _, _ in runs)
        allowed = paused * recorded + QUANTUM
        # Looks every 50 ms up to a second after the stall: the latency has to be back at its start
        # by then (a look can fall on a later late cycle of a loaded graph that the reader is still
        # making good, a tenth of a second at most; a latency that stayed moved is off in every look).
        looks = [latency_mod(inp, outp, at_sample(resumed + 0.5 + k * 0.05), length, recorded) for k in range(11)]
        moves = [moved(now, base, recorded) for now in looks if now is not None]
        back = [m for m in moves if abs(m) <= SAME]
        d = back[-1] if back else (moves[-1] if moves else None)
        heard = ["%.1f%s at %+.0f" % (1000.0 * n / recorded, " cut" if cut else "",
                                      1000.0 * (at - at_sample(stopped)) / recorded) for n, cut, at in runs]
        # What the graph saw around the stall besides the stall itself, from the stop, in ms.
        nearby = ["%s at %+.0f" % (cycles, 1000.0 * (at - stopped)) for at, cycles in own_late + graph_late
                  if stopped - 0.4 <= at <= end]
        # Nodes after a processor that ran long are late because of it: those excuse nothing.
        excused = [at for at, _ in graph_late
                   if stopped - 0.4 <= at <= end and all(abs(at - mine) > 0.03 for mine, _ in own_late)]
        failed = len(failures)
        print("%d Hz: %s (%.1f ms at %.3f s): silences %s ms (allowed %.1f in all); latency a second after it moved "
              "%s samples of a period; the reader's counts %s -> %s; late cycles besides the stall's %s"
              % (rate, what, 1000 * paused, stopped - began, heard, 1000.0 * allowed / recorded,
                 "?" if d is None else "%.1f" % d, before, after, nearby or "none"), flush=True)
        if silence > allowed:
            failures.append("%s: %.1f ms of silence, longer than the stall and a quantum (%.1f ms)"
                            % (what, 1000.0 * silence / recorded, 1000.0 * allowed / recorded))
        if not back:
            failures.append("%s: the latency is back at its start within a second after it (moved %s samples of a "
                            "period in the looks from half a second to a second after it)"
                            % (what, ["%.1f" % m for m in moves]))
        # A stop longer than a cycle and a half always takes a cycle's pull away; a shorter one does
        # when it falls where it stretches the time between two pulls that far.
        if who == "processor" and paused * recorded > 1.5 * QUANTUM and after["late"] <= before["late"]:
            failures.append("%s: the reader counts the stall as a late pull (%s -> %s)" % (what, before, after))
        if after["resyncs"] != before["resyncs"]:
            failures.append("%s: no resynchronisation (%s -> %s)" % (what, before, after))
        if len(failures) > failed and excused:
            xruns.append("%s: the graph's own late cycles around it" % what)
    return failures, xruns


def graph_report(graph, processor, stalls, began, ended):
    """The graph's late cycles in the take outside the stalls made, grouped into runs of cycles:
    (the processor's own, where it was still at its work when the cycle ended; every other), each a
    list of (time.monotonic(), what). The profile is placed by the stops of the processor: its first
    late cycle at each (a short stop the graph did not notice places nothing)."""
    graph.stop()
    late = graph.late_cycles(every=True)
    own = str(processor.pid())
    shifts = []
    for who, _, stopped, resumed, _, _ in stalls:
        near = [c.at for c in late if who == "processor" and c.pid == own and stopped - 0.3 < c.at < resumed + 0.3]
        if near:
            shifts.append(min(near) - stopped)
    shift = sorted(shifts)[len(shifts) // 2] if shifts else 0.0
    print("the graph's profile placed by %d stops of the processor: %+.3f s" % (len(shifts), shift), flush=True)
    # A stall's own late cycles, until the stopped node has caught up (a few cycles): the stopped
    # node's and those of the nodes it feeds (the recorder records the loudspeakers' and the virtual
    # device's monitors; the player feeds the virtual device). Any other node late then was late on
    # its own: nothing in the graph waits for a stopped processor but what it feeds.
    def fed(who, c):
        if c.name == "jack_capture":
            return True
        return c.pid == own if who == "processor" else c.name in ("pw-play", VIRTUAL_DEVICE)

    made = [(who, stopped - 0.05, resumed + 0.1) for who, _, stopped, resumed, _, _ in stalls]
    own_late, graph_late = [], []
    last = {}
    not_woken = None
    for c in late:
        at = c.at - shift
        if not began <= at <= ended or any(a <= at <= b and fed(who, c) for who, a, b in made):
            continue
        mine = c.pid == own
        if mine and not c.working:
            not_woken = at
        # Still at its work in the cycles right after one the machine did not wake it for, the
        # processor is catching up with that late wake, not running long of its own.
        catching_up = mine and c.working and not_woken is not None and at - not_woken < 2.5 * QUANTUM / 48000.0
        runs = own_late if mine and c.working and not catching_up else graph_late
        # A node's late cycles less than two cycles apart are one run (a late cycle has two lines).
        run = last.get(repr(c))
        if run is not None and run in runs and at - run[3] < 2.5 * QUANTUM / 48000.0:
            run[1] += 1 if at > run[3] else 0
            run[3] = at
        else:
            last[repr(c)] = [at, 1, repr(c), at]
            runs.append(last[repr(c)])
    return ([(at, "%s x%d" % (what, count)) for at, count, what, _ in runs] for runs in (own_late, graph_late))


class Stalls(h.PeerTest):
    def test_the_latency_comes_back_after_every_stall(self):
        args = h.args
        session = p.new_session() if args.program else h.Session(keep=args.keep)
        try:
            processor = (Program if args.program else HostProcessor)(session, args)
            h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
            time.sleep(1.0)
            if args.rate != 48000:
                processor.at_rate(args.rate)
                h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
                time.sleep(1.0)
            h.require(has_port(session, VIRTUAL_DEVICE, "monitor_FL"),
                      "the virtual device has a monitor port to record")
            h.check_judged(lambda n: take(session, processor, args.rate, n, args.steady, args.build_jobs),
                           lambda failures: [(False, failure) for failure in failures], "the stalls' take",
                           attempts=ATTEMPTS)
            processor.close()
        finally:
            session.close()


def prepare(args):
    p.ARGS = args
    for tool in ("jack_capture", "pw-play", "pw-link", "pw-metadata"):
        if shutil.which(tool) is None:
            h.skip(tool + " is missing")
    if args.program:
        h.require_tools("xdotool", "Xvfb")
        h.enter_audio_session(args.helper)
        h.serving_address(p.ADDRESS)
    else:
        h.enter_audio_session(args.helper, channels=2, vad_channels=2)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--host")
    which.add_argument("--program")
    parser.add_argument("--helper", required=True)
    parser.add_argument("--rate", type=int, default=48000)
    parser.add_argument("--steady", type=float, default=0.0, help="play this many seconds without stalls")
    parser.add_argument("--build-jobs", type=int, default=0, help="compilers building all through a steady play")
    parser.add_argument("--keep", action="store_true")
    h.main(parser, prepare)
