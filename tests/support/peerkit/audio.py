"""Audio for peer tests: tones written as WAV files, captured WAV files read, the measurement
of a captured tone (frequency, level, clicks and gaps), and the graph's own account of late cycles."""

import array
import fcntl
import json
import math
import os
import re
import signal
import struct
import subprocess
import time

from .runner import check, time_left


def write_tone(path, seconds, frequency=1000.0, dbfs=-6.0, rate=48000, channels=2, lead=0.0):
    """A float WAV: `lead` seconds of silence, then the tone on every channel."""
    amplitude = 10 ** (dbfs / 20.0)
    samples = array.array("f")
    for n in range(int(lead * rate)):
        samples.extend([0.0] * channels)
    for n in range(int(seconds * rate)):
        value = amplitude * math.sin(2 * math.pi * frequency * n / rate)
        samples.extend([value] * channels)
    data = samples.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * channels * 4, channels * 4, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def endless_tone(session, name, argv, frequency=1000, dbfs=-6.0, rate=48000, channels=2):
    """A tone that plays until the caller stops the player it returns, however long a busy machine
    makes the take: pw-play (`argv`, which ends with its options: the target, properties) reads raw
    float samples from a pipe that a shell loop keeps full with one second of the tone (whole
    periods: `frequency` in whole hertz). The pipe holds a megabyte, seconds of sound: the writer, an
    ordinary process, has that long to be scheduled again. The writer ends with the player."""
    if frequency != int(frequency):
        raise ValueError("a tone looped by the second needs a frequency in whole hertz")
    amplitude = 10 ** (dbfs / 20.0)
    second = array.array("f")
    for n in range(rate):
        second.extend([amplitude * math.sin(2 * math.pi * frequency * n / rate)] * channels)
    path = os.path.join(session.root, "%s.f32" % name)
    with open(path, "wb") as f:
        f.write(second.tobytes())
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)
    except OSError:
        pass  # a smaller pipe where the system caps it: the writer wakes more often
    try:
        session.start(name + "-writer", ["sh", "-c", 'while cat "$0"; do :; done', path], stdout=write_end,
                      stderr=subprocess.DEVNULL)
        return session.start(name, list(argv) + ["--format", "f32", "--rate", str(rate), "--channels", str(channels),
                                                 "-"], stdin=read_end)
    finally:
        os.close(read_end)
        os.close(write_end)


def recording(path):
    """What a recorder (pw-record) that was stopped wrote, as read_wav() gives it, or None when it
    recorded nothing: a busy machine can keep a recorder from starting before it is stopped (no
    file, or a header without frames). Such a take was disturbed by the machine, not measured."""
    try:
        found = read_wav(path)
    except (OSError, struct.error, TypeError, AssertionError):
        return None
    return found if found[1] and len(found[1][0]) else None


def read_wav(path):
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise AssertionError(path + " is not a WAV file")
    pos, fmt, frames = 12, None, b""
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if size == 0xFFFFFFFF or pos + 8 + size > len(data):
            size = len(data) - pos - 8  # a recorder stopped before it fixed the sizes
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            tag, ch, rate, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if tag == 0xFFFE:
                tag = struct.unpack_from("<H", body, 24)[0]
            fmt = (tag, ch, rate, bits)
        elif cid == b"data":
            frames = body
        pos += 8 + size + (size & 1)
    tag, ch, rate, bits = fmt
    if tag == 3 and bits == 32:
        values = array.array("f", frames[:len(frames) // 4 * 4])
    elif tag == 1 and bits == 16:
        values = array.array("f", (v / 32768.0 for v in array.array("h", frames[:len(frames) // 2 * 2])))
    elif tag == 1 and bits == 32:
        values = array.array("f", (v / 2147483648.0 for v in array.array("i", frames[:len(frames) // 4 * 4])))
    elif tag == 1 and bits == 24:
        values = array.array("f")
        for i in range(0, len(frames) - 2, 3):
            v = int.from_bytes(frames[i:i + 3], "little", signed=True)
            values.append(v / 8388608.0)
    else:
        raise AssertionError("unsupported WAV format %r" % (fmt,))
    return rate, [values[c::ch] for c in range(ch)]


def onset(x, threshold=1e-3):
    for i, v in enumerate(x):
        if abs(v) > threshold:
            return i
    return None


def measure(x, rate, start, length):
    """Frequency (zero crossings), RMS level in dBFS, clicks (second differences a sine of that
    level cannot have) and gaps (64 or more samples of exact silence) of x[start:start+length]."""
    seg = x[start:start + length]
    if len(seg) < 16:
        raise AssertionError("segment too short")
    crossings = [i for i in range(1, len(seg)) if (seg[i - 1] < 0) != (seg[i] < 0)]
    if len(crossings) > 2:
        frequency = (len(crossings) - 1) / 2.0 / ((crossings[-1] - crossings[0]) / rate)
    else:
        frequency = 0.0
    rms = math.sqrt(sum(v * v for v in seg) / len(seg))
    level = 20 * math.log10(rms * math.sqrt(2)) if rms > 0 else -math.inf
    peak = max(abs(v) for v in seg)
    bound = peak * (2 * math.pi * max(frequency, 1.0) / rate) ** 2 * 3 + 1e-3
    clicks = [start + i for i in range(2, len(seg)) if abs(seg[i] - 2 * seg[i - 1] + seg[i - 2]) > bound]
    run = gaps = 0
    for v in seg:
        run = run + 1 if v == 0.0 else 0
        if run == 64:
            gaps += 1
    return dict(frequency=frequency, level=level, peak=peak, clicks=clicks, gaps=gaps)


class Unmeasurable(Exception):
    """Raised by a take when what the graph reported leaves nothing in it to measure (the recorder's
    own xruns: its recording lost samples). It counts as a take that failed and was disturbed."""


def judged(take, verdicts, what, attempts=6):
    """Takes until one counts, by one rule for every take: a take is judged by its figures. take(n)
    returns (figures, disturbed): disturbed names what the graph itself reported during the take
    (its late cycles, its xruns, a ring resynchronisation they caused), empty when nothing.
    verdicts(figures) is [(passed, what is checked)], or (passed, text, disturbance) where only the
    graph's report around that figure excuses it (a late cycle where that level was measured).

    A take whose verdicts all pass counts, disturbed or not. One that fails undisturbed counts too:
    a failure. Only a take that fails where the graph reported a disturbance earns another: up to
    `attempts` takes, and beyond them (up to three times as many) while the test's own time
    (time_left) holds another take as long as the longest so far: a busy machine's spoilt takes are
    no error of the program's. A take is never repeated to pass by chance. Returns the figures and
    verdicts of the take that counts (or of the last one) for the caller to check: once no time is
    left for another, the last disturbed take's failing verdicts fail the test."""
    figures, found = None, [(False, "%s: the graph disturbed each of %d takes so that none could be measured"
                             % (what, attempts))]
    n, longest = 0, 0.0
    while True:
        began = time.monotonic()
        try:
            figures, disturbed = take(n)
        except Unmeasurable as e:
            print("%s, take %d: %s: nothing to measure, taken again" % (what, n, e), flush=True)
        else:
            found = verdicts(figures)
            failing = [v for v in found if not v[0]]
            excuses = [v[2] if len(v) > 2 else "; ".join(disturbed) for v in failing]
            if not failing:
                if disturbed:
                    print("%s, take %d: %s; its figures pass all the same" % (what, n, "; ".join(disturbed)),
                          flush=True)
                return figures, found
            if not all(excuses):
                return figures, found
            print("%s, take %d: %s; the graph reported %s: taken again" % (
                what, n, "; ".join(v[1] for v in failing), "; ".join(sorted(set(excuses)))), flush=True)
        longest = max(longest, time.monotonic() - began)
        n += 1
        if n >= attempts:
            left = time_left()
            if left is None or left < 1.5 * longest or n >= 3 * attempts:
                break
            print("%s: %d takes disturbed; the test's time (%.0f s left) holds another" % (what, n, left), flush=True)
    print("%s: the graph disturbed each of %d takes and each failed: the last one is judged as it is"
          % (what, n), flush=True)
    return figures, found


def check_judged(take, verdicts, what, attempts=6):
    """judged(), each verdict of the take that counts checked; returns its figures."""
    figures, found = judged(take, verdicts, what, attempts)
    for verdict in found:
        check(verdict[0], verdict[1])
    return figures


def realtime(argv):
    """argv started at the private graph's real-time priority (SCHED_FIFO, which the audio-test
    harness found the machine gives and exports as ZHP_AUDIO_RT_PRIO): a take's player, recorder and
    the program, whose cycles a parallel build then cannot make late. As it is where there is none."""
    prio = os.environ.get("ZHP_AUDIO_RT_PRIO", "")
    return ["chrt", "-f", prio] + list(argv) if prio else list(argv)


def realtime_threads(pid):
    """How many threads of the process run with a real-time policy (SCHED_FIFO or SCHED_RR); None
    when the process is gone."""
    try:
        tasks = os.listdir("/proc/%s/task" % pid)
    except OSError:
        return None
    count = 0
    for tid in tasks:
        try:
            policy = os.sched_getscheduler(int(tid)) & ~getattr(os, "SCHED_RESET_ON_FORK", 0x40000000)
        except OSError:
            continue
        count += policy in (os.SCHED_FIFO, os.SCHED_RR)
    return count


_without_realtime = set()


def report_realtime(pids, names=None):
    """Says once per process, in the test's output, which clients of the graph run without any
    real-time thread: their cycles are the ones a busy machine can make late."""
    for pid in sorted(set(p for p in pids if p and p != "None")):
        if pid in _without_realtime:
            continue
        threads = realtime_threads(pid)
        if threads == 0:
            _without_realtime.add(pid)
            name = (names or {}).get(pid)
            if name is None:
                try:
                    with open("/proc/%s/comm" % pid) as f:
                        name = f.read().strip()
                except OSError:
                    name = "?"
            print("real-time scheduling: %s (process %s) has no real-time thread: a busy machine can make its "
                  "cycles late" % (name, pid), flush=True)


def graph_objects(text):
    """The objects of a `pw-dump` output. An object that goes while pw-dump collects the graph comes
    out first as an array of its own ({"id": N, "info": null}), before the whole graph's array: the
    arrays are read in order, a later record of an id replacing an earlier one and a null info
    removing it."""
    decoder = json.JSONDecoder()
    objects = {}
    at = 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at == len(text):
            return list(objects.values())
        records, at = decoder.raw_decode(text, at)
        for o in records:
            if o.get("info", True) is None:
                objects.pop(o["id"], None)
            else:
                objects[o["id"]] = o


class LateCycles:
    """PipeWire's profiler while a take runs: in every cycle it reports each node that did not finish
    in time. A node that misses a cycle (the program, the sink helper, or the player or recorder of
    the take) shifts or drops a quantum of the audio on its way without anyone else noticing: the
    graph's report of it is what earns a take another try. `watched(pid, name)` picks the nodes (by
    their client's process id, None for a node gone before the take ended, and their node name) that
    count; stop() prints every node's count and returns the watched nodes' late cycles (and keeps
    the names of the nodes it followed, by node id, in `names`)."""

    def __init__(self, session, watched):
        self.session = session
        self.watched = watched
        stamp = time.monotonic_ns()
        self.path = os.path.join(session.root, "profiler%d.log" % stamp)
        self.output = os.path.join(session.root, "pw-profiler-%d.log" % stamp)
        # It writes plot scripts beside itself: in the test's folder.
        self.started = time.monotonic()
        self.process = session.start("pw-profiler-%d" % stamp, ["pw-profiler", "-o", self.path], cwd=session.root)
        self.pids = self.nodes()
        report_realtime(self.pids.values())

    def nodes(self):
        """Node id -> process id of its client."""
        # Node names are whatever their makers gave, ill-formed UTF-8 included.
        objects = graph_objects(self.session.run(["pw-dump"], timeout=20, errors="replace").stdout)
        props = {o["id"]: (o.get("info") or {}).get("props", {}) for o in objects}
        found = {}
        for o in objects:
            if o.get("type", "").endswith(":Node"):
                client = props.get(props[o["id"]].get("client.id"), {})
                found[str(o["id"])] = str(client.get("application.process.id"))
        return found

    def stop(self):
        self.pids.update(self.nodes())
        report_realtime(self.pids.values())
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=10)
        # The profiler names every node it follows, those that came and went during the take too.
        with open(self.output, errors="replace") as f:
            names = dict(re.findall(r'logging follower (\d+) \("([^"]*)"\)', f.read()))
        late = {}
        with open(self.path) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                for i in range(4, len(fields) - 7, 8):
                    node = fields[i].strip()
                    if node and fields[i + 6].strip() != "3":
                        late[node] = late.get(node, 0) + 1
        self.names = names
        print("late cycles by node: %s" % {names.get(k, k): v for k, v in late.items()}, flush=True)
        return sum(v for k, v in late.items() if self.watched(self.pids.get(k), names.get(k)))

    def late_at(self, every=False):
        """After stop(): (time.monotonic(), node name) of each watched node's late cycles (with
        every, of every node's)."""
        return [(late.at, late.name) for late in self.late_cycles(every)]

    def late_cycles(self, every=False):
        """After stop(): each watched node's late cycles (with every, every node's), as LateCycle
        records in the order the profiler wrote them. The log has a line per cycle and no time: a
        cycle is placed by the measured periods of the lines before it (a cycle that ran late gets a
        second line of period 0), from the profiler's start (a few hundredths of a second early or
        late: place them by a known event when that matters)."""
        found = []
        at = self.started
        with open(self.path) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) < 4:
                    continue
                period = int(fields[0])
                for i in range(4, len(fields) - 7, 8):
                    node = fields[i].strip()
                    if not node or fields[i + 6].strip() == "3":
                        continue
                    name = self.names.get(node)
                    pid = self.pids.get(node)
                    if every or self.watched(pid, name):
                        signal_at, awake_at, finish_at = (int(fields[i + k]) for k in (1, 2, 3))
                        found.append(LateCycle(at, name or node, pid, int(fields[i + 6]), signal_at, awake_at,
                                               finish_at, period))
                at += period / 1e6
        return found

    def lives(self, name):
        """After stop(): (start, end) on the time line of late_cycles of each stretch of consecutive
        cycles that a node of that name took part in, in order: a short-lived client's node (a take's
        recorder) from its first cycle to its last. The time line loses every pause of the graph (a
        change of its rate): a late cycle is placed within a take by the take's own node, not by the
        clock of the test."""
        found = []
        at = self.started
        present = False
        with open(self.path) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) < 4:
                    continue
                nodes = [fields[i].strip() for i in range(4, len(fields) - 7, 8)]
                now = any(n and self.names.get(n) == name for n in nodes)
                # A cycle that ran late has a second line of period 0, with or without the node.
                if int(fields[0]) == 0 and present and not now:
                    continue
                if now and not present:
                    found.append([at, at])
                if now:
                    found[-1][1] = at
                present = now
                at += int(fields[0]) / 1e6
        return [tuple(life) for life in found]

    def first_cycle(self, pid):
        """After stop(): where (on the time line of late_cycles) a node of the process first took
        part in a cycle, None when none did: a player's first cycle is where its file began, which
        places a take's parts on the profiler's own time line."""
        at = self.started
        with open(self.path) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) < 4:
                    continue
                for i in range(4, len(fields) - 7, 8):
                    if fields[i].strip() and self.pids.get(fields[i].strip()) == str(pid):
                        return at
                at += int(fields[0]) / 1e6
        return None


class LateCycle:
    """One node that had not finished when its cycle ended: `status` 1 when it was signalled and had
    not woken, 2 when it had woken and was still at work (its own processing ran long). Times in
    microseconds from the driver's start of the cycle (0 when not reached)."""

    def __init__(self, at, name, pid, status, signal_at, awake_at, finish_at, period):
        self.at, self.name, self.pid, self.status = at, name, pid, status
        self.signal_at, self.awake_at, self.finish_at, self.period = signal_at, awake_at, finish_at, period

    @property
    def working(self):
        """It had woken and was still at its own work when the cycle ended."""
        return self.status == 2

    def __repr__(self):
        state = "still working" if self.working else "not woken" if self.status == 1 else "status %d" % self.status
        return "%s %s" % (self.name, state)
