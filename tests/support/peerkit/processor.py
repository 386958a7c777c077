"""The processor host (zhp-processor-host) in device mode, driven from outside: started under
pw-jack on a sink of the private graph, told commands on its stdin, its answers read on stdout."""

import queue
import subprocess
import threading
import time


class ProcessorHost:
    """zhp-processor-host in device mode on `output`, its stdout read line by line. The xruns, ring
    resynchronisations, late pulls and realignments of the ring's reader it reports as they happen
    ("xrun N", "resync N", "late N", "realign N") are kept in `events` with the time they came; every
    other line is for expect()."""

    def __init__(self, session, host, *args, output="Test-Output"):
        self.process = session.start("host", ["pw-jack", host, "device", output] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=session.log("host-stderr"),
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        self.events = []  # (time.monotonic(), "xrun N", "resync N", "late N" or "realign N")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            line = line.strip()
            if line.startswith(("xrun ", "resync ", "late ", "realign ")):
                # Noted with the time it came: a dropout counts only while a tone is measured.
                self.events.append((time.monotonic(), line))
                print("host: " + line, flush=True)
            else:
                self.lines.put(line)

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
        """The next start report that matches (the JACK device restarts while it connects its
        ports one by one)."""
        deadline = time.monotonic() + timeout
        while True:
            words = self.expect("started", max(1.0, deadline - time.monotonic())).split()
            info = dict(rate=int(words[1]), block=int(words[2]), outputs=int(words[3]), latency=int(words[4]),
                        dsp_gain=float(words[5]), master_gain=float(words[6]))
            if (rate is None or info["rate"] == rate) and (outputs is None or info["outputs"] == outputs):
                return info

    def dropouts(self, windows):
        """The xruns, late pulls and ring resynchronisations the host reported inside any of the
        (from, to) windows of time.monotonic(). A late pull is a cycle the graph ran without the
        processor (its pull came a cycle and a half after the one before): that cycle's sound never
        reached the loudspeakers, and the graph's profiler, which places cycles by summing their
        periods, can put it outside the window after a change of the graph's rate."""
        return [line for at, line in list(self.events)
                if line.startswith(("xrun ", "late ", "resync ")) and any(a <= at <= b for a, b in windows)]

    def reader_events(self, begin, end):
        """The ring reader's late pulls and realignments the host reported between `begin` and `end`
        (time.monotonic()), as (time, line)."""
        return [(at, line) for at, line in list(self.events)
                if line.startswith(("late ", "realign ")) and begin <= at <= end]

    def ring(self):
        """What the ring's reader did so far, and the device's xruns, as a dict of ints."""
        self.send("ring")
        words = self.expect("ring").split()[1:]
        if words == ["none"]:
            raise AssertionError("the host has no bridge to the ring")
        return {k: int(v) for k, v in (w.split("=") for w in words)}
