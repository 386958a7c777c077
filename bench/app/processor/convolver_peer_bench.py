"""The processor's own cost beside a reference convolver doing the same job in the same graph.

    /usr/bin/python3 bench/app/processor/convolver_peer_bench.py --host build/tools/zhp-processor-host \
        --helper build/tools/zolva-vad-sink --stubs build/src/proto/python [--rounds 10] [--seconds 3]

--helper names the virtual device's helper program, or its server module (a .so, loaded into the
graph's server); --no-helper runs the graph without a virtual device (the player plays to the
loudspeakers, the processor reads an idle ring). --compare ROUNDS takes --helper and --module and
runs the three graphs one after the other, ROUNDS times in rotating order, short sessions each: the
module's cost is what the server spends beyond the graph without a device, as measured side by side
in the same rounds (jconvolver is charged nothing of the server's work for it).

Inside a private PipeWire graph (the audio tests' harness: a null sink as the loudspeakers and the
virtual device's helper, in a network namespace of its own), quantum 512 (or --quantum) at 48 kHz:
- jconvolver under pw-jack runs two convolutions of 16384 taps (decaying noise), 1 -> 1 and 2 -> 2;
- zhp-processor-host under pw-jack plays a DRFIR slot on two channels with the runtime's default
  limits (1024 low-rate taps, 1024 full-rate taps), filtering on, on the null sink;
- pw-play plays noise into the virtual device in the "playing" windows and nothing in the "idle" ones.
Rounds alternate playing and idle windows; in each window the CPU time (the scheduler's run time from /proc) of
jconvolver and of the processor host plus the sink helper is read over the same wall-clock span, so
both see the same machine load. Printed per window and as medians: CPU seconds per second of audio
of each side and their ratio (program + helper / jconvolver), and per thread of the program and the
helper the wake-ups per second (context switches from /proc) in idle and playing windows.
"""

import argparse
import array
import json
import math
import os
import random
import statistics
import shutil
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
import peerkit as h  # noqa: E402

RATE = 48000
TAPS = 16384


def write_wav(path, frames, channels, seed, decay):
    rng = random.Random(seed)
    data = array.array("h")
    for n in range(frames):
        envelope = math.exp(-decay * n / frames) if decay else 0.25
        for _ in range(channels):
            data.append(int(32767 * envelope * rng.uniform(-1.0, 1.0) * (1.0 if decay else 0.5)))
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())


def drfir_slot(path, stubs, taps):
    sys.path.insert(0, stubs)
    from zio.endpoint import filter_pb2 as filters
    from zio.endpoint import filter_slot_pb2 as slots
    from zio.endpoint import section_info_pb2 as sections
    rng = random.Random(5)
    slot = slots.FilterSlot()
    section = slot.sections[0]
    section.disposition = sections.SECTION_DISPOSITION_HARTH
    section.filter_type = filters.DUAL_RATE_FILTER
    matrix = section.rates[RATE]
    for c in range(2):
        cell = matrix.cells.add()
        cell.input_idx = c
        cell.output_idx = c
        cell.drfir.fir_lo.fir_taps.extend([0.5 * rng.uniform(-1, 1) * math.exp(-4.0 * n / taps) for n in range(taps)])
        cell.drfir.fir_hi.fir_taps.extend([0.2 * rng.uniform(-1, 1) * math.exp(-4.0 * n / taps) for n in range(taps)])
        cell.drfir.delay_hi = 52
    with open(path, "wb") as f:
        f.write(slot.SerializeToString())


def cpu_seconds(pid):
    """Time on the processor of a process's threads, from the scheduler's own accounting in
    nanoseconds (utime + stime come in clock ticks of 10 ms, too coarse for a few seconds of a
    process that runs a few per cent of the time); where the kernel keeps none, utime + stime."""
    total = 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
    except OSError:
        total = 0
    if total > 0:
        return total / 1e9
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_seconds(pid):
    """CPU seconds per thread (name/id) of a process."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")] + "/" + tid
        fields = text.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return out


def thread_wakeups(pid):
    """Context switches (voluntary + involuntary) per thread (name/id) of a process: how often
    each thread was put to sleep and woken."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in lines if ":" in line)
        name = fields.get("Name", "?").strip() + "/" + tid
        out[name] = int(fields.get("voluntary_ctxt_switches", 0)) + int(fields.get("nonvoluntary_ctxt_switches", 0))
    return out


def wakeup_rates(before, after, span):
    """Wake-ups per second of each thread alive at both ends of a window."""
    return {name: (after[name] - before.get(name, after[name])) / span for name in after}


def compare(args):
    """Sessions with the helper program, with the module, and without a device, in rotating order;
    each prints its medians on a "summary" line."""
    me = os.path.abspath(__file__)
    common = ["--host", args.host, "--stubs", args.stubs, "--rounds", str(args.session_rounds),
              "--seconds", str(args.seconds), "--quantum", str(args.quantum)]
    kinds = (("program", ["--helper", args.helper]), ("module", ["--helper", args.module]), ("none", ["--no-helper"]))
    found = {name: [] for name, _ in kinds}
    for r in range(args.compare):
        for i in range(len(kinds)):
            name, option = kinds[(i + r) % len(kinds)]
            run = subprocess.run([sys.executable, me] + common + option, capture_output=True, text=True, timeout=600)
            summary = [line for line in run.stdout.splitlines() if line.startswith("summary ")]
            if run.returncode != 0 or not summary:
                print("the %s session failed (%d):\n%s%s" % (name, run.returncode, run.stdout[-3000:], run.stderr[-3000:]))
                return 1
            found[name].append(json.loads(summary[-1][len("summary "):]))
            print("round %d %-7s %s" % (r, name, summary[-1][len("summary "):]), flush=True)

    def median(name, kind, what):
        return statistics.median(s[kind][what] for s in found[name])

    results = {}
    for kind in ("playing", "idle"):
        base = median("none", kind, "server")
        jconv = statistics.median(s[kind]["jconvolver"] for name in found for s in found[name])
        with_program = median("program", kind, "program") + median("program", kind, "helper") + \
            max(0.0, median("program", kind, "server") - base)
        with_module = median("module", kind, "program") + max(0.0, median("module", kind, "server") - base)
        results[kind] = (jconv, with_program, with_module)
        print("%s: jconvolver %.4f; with the helper program %.4f (server %+.4f beyond none); with the module %.4f "
              "(server %+.4f beyond none); ratios %.2f and %.2f" % (
                  kind, jconv, with_program, median("program", kind, "server") - base, with_module,
                  median("module", kind, "server") - base, with_program / jconv, with_module / jconv), flush=True)
    print("with the module: playing %.2f of jconvolver, idle / playing %.2f; with the helper program: playing %.2f, "
          "idle / playing %.2f" % (results["playing"][2] / results["playing"][0],
                                   results["idle"][2] / results["playing"][2],
                                   results["playing"][1] / results["playing"][0],
                                   results["idle"][1] / results["playing"][1]), flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--helper")
    parser.add_argument("--no-helper", action="store_true")
    parser.add_argument("--module", help="with --compare: the virtual device's server module")
    parser.add_argument("--compare", type=int, default=0, metavar="ROUNDS")
    parser.add_argument("--session-rounds", type=int, default=2, help="with --compare: rounds per session")
    parser.add_argument("--stubs", required=True)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--quantum", type=int, default=512)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    for tool in ("jconvolver", "pw-play", "pw-jack"):
        if shutil.which(tool) is None:
            h.skip(tool + " is missing (scripts/setup installs it)")
    if args.compare:
        if not args.helper or not args.module:
            parser.error("--compare needs --helper (the program) and --module")
        return compare(args)
    if bool(args.helper) == args.no_helper:
        parser.error("give --helper or --no-helper")
    h.enter_audio_session(None if args.no_helper else args.helper)
    server_pid = int(os.environ.get("ZHP_PIPEWIRE_PID", "0"))

    session = h.Session(keep=args.keep)
    folder = session.root
    try:
        session.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(args.quantum)])
        session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(RATE)])
        time.sleep(1.0)
        ir = os.path.join(folder, "ir.wav")
        write_wav(ir, TAPS, 1, 7, 4.0)
        noise = os.path.join(folder, "noise.wav")
        write_wav(noise, RATE * 4, 2, 9, 0.0)
        config = os.path.join(folder, "jconvolver.conf")
        with open(config, "w") as f:
            f.write("/convolver/new 2 2 %d %d 0.5\n" % (args.quantum, TAPS))
            f.write("/cd %s\n" % folder)
            f.write("/input/name 1 in1\n/input/name 2 in2\n")
            f.write("/output/name 1 out1 Test-Output:playback_FL\n/output/name 2 out2 Test-Output:playback_FR\n")
            f.write("/impulse/read 1 1 0.5 0 0 0 1 ir.wav\n/impulse/read 2 2 0.5 0 0 0 1 ir.wav\n")
        slot = os.path.join(folder, "drfir.slot")
        drfir_slot(slot, args.stubs, 1024)
        host = session.start("host", ["pw-jack", args.host, "device", "Test-Output", "--set", "channelSet=32",
                                      "--slot", slot], stdin=subprocess.PIPE, stdout=session.log("host"),
                             stderr=subprocess.STDOUT)
        # jconvolver leaves when the graph's period changes under it, as a JACK client opening
        # (the program's device) may make it do: it comes second.
        time.sleep(3.0)
        jconv = session.start("jconvolver", ["pw-jack", "jconvolver", config], stdout=session.log("jconvolver"),
                              stderr=subprocess.STDOUT)
        helper_pid = int(os.environ.get("ZHP_VAD_SINK_PID", "0"))
        time.sleep(3.0)  # jconvolver connected, the program's slot loaded and its cross-fade over
        helper_pid = helper_pid if helper_pid and os.path.exists("/proc/%d" % helper_pid) else 0
        for process, name in ((jconv, "jconvolver"), (host, "zhp-processor-host")):
            if process.poll() is not None:
                print("%s ended (%d); its log is in %s" % (name, process.returncode, folder), flush=True)
                return 1
        print("round kind     jconv  program  helper  server  ratio(program+helper/jconv)", flush=True)
        ratios = {"playing": [], "idle": []}
        costs = {"playing": [], "idle": []}
        # Per kind of window: each process's CPU seconds per second in each window.
        each = {kind: {"jconvolver": [], "program": [], "helper": [], "server": []} for kind in ("playing", "idle")}
        # Per thread and kind of window: the wake-ups per second seen in each window.
        wakeups = {"playing": {}, "idle": {}}
        for r in range(args.rounds):
            for kind in ("playing", "idle"):
                player = session.start("pw-play", ["pw-play", "--volume", "0.5", noise]) if kind == "playing" else None
                time.sleep(0.3)
                pids = [jconv.pid, host.pid] + ([helper_pid] if helper_pid else [])
                woken = [thread_wakeups(p) for p in pids[1:]]
                before = [cpu_seconds(p) for p in pids]
                server_before = cpu_seconds(server_pid) if server_pid else 0.0
                start = time.monotonic()
                time.sleep(args.seconds)
                after = [cpu_seconds(p) for p in pids]
                server_after = cpu_seconds(server_pid) if server_pid else 0.0
                span = time.monotonic() - start
                for label, pid, earlier in zip(("program", "helper"), pids[1:], woken):
                    for name, rate in wakeup_rates(earlier, thread_wakeups(pid), span).items():
                        wakeups[kind].setdefault(label + " " + name, []).append(rate)
                if player is not None:
                    h.stop(player)
                for process, name in ((jconv, "jconvolver"), (host, "zhp-processor-host")):
                    if process.poll() is not None:
                        print("%s ended (%d) in round %d; its log is in %s" % (name, process.returncode, r, folder),
                              flush=True)
                        return 1
                rates = [(a - b) / span for a, b in zip(after, before)]
                server = (server_after - server_before) / span
                program = rates[1] + (rates[2] if helper_pid else 0.0)
                ratio = program / rates[0] if rates[0] > 0 else float("inf")
                ratios[kind].append(ratio)
                costs[kind].append(program)
                for name, value in (("jconvolver", rates[0]), ("program", rates[1]),
                                    ("helper", rates[2] if helper_pid else 0.0), ("server", server)):
                    each[kind][name].append(value)
                print("%5d %-8s %6.3f  %6.3f  %6.3f  %6.3f  %5.2f" % (r, kind, rates[0], rates[1],
                                                                     rates[2] if helper_pid else 0.0, server, ratio),
                      flush=True)
        for pid, name in ((host.pid, "program"), (helper_pid, "helper")):
            if pid:
                busiest = sorted(thread_seconds(pid).items(), key=lambda t: -t[1])[:6]
                print("%s threads, CPU seconds since start: %s" % (
                    name, ", ".join("%s %.2f" % t for t in busiest)), flush=True)
        for kind in ("idle", "playing"):
            medians = sorted(((statistics.median(rates), name) for name, rates in wakeups[kind].items()),
                             reverse=True)
            print("wake-ups per second, %s (median over windows): total %.0f; %s" % (
                kind, sum(m for m, _ in medians), ", ".join("%s %.0f" % (name, m) for m, name in medians if m >= 0.5)),
                flush=True)
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print("median ratio playing %.2f (range %.2f-%.2f), idle %.2f (range %.2f-%.2f); idle / playing cost %.2f; "
              "load average %s" % (statistics.median(ratios["playing"]), min(ratios["playing"]),
                                   max(ratios["playing"]), statistics.median(ratios["idle"]), min(ratios["idle"]),
                                   max(ratios["idle"]), statistics.median(costs["idle"]) /
                                   max(1e-9, statistics.median(costs["playing"])), load), flush=True)
        print("summary " + json.dumps({kind: {name: statistics.median(v) for name, v in each[kind].items()}
                                       for kind in each}), flush=True)
        return 0
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
