#!/usr/bin/python3
"""Whose cost is the sink helper's data thread? Second by second, on a private PipeWire graph (the
audio tests' harness), the scheduler's run time and wake-ups of the helper's real-time thread beside
those of PipeWire's own data thread, while noise plays into the virtual device and after it stops.

The helper's work per graph cycle is the same in every second (a quantum copied into the ring), so
its run time should stay flat. A second in which the helper's thread costs many times its usual
while its wake-ups stay the same is one of three things, told apart here:
- the helper's own work (it made up a long gap, wrote a long buffer): its log reports the gaps it
  made up with silence, printed at the end;
- the graph's or the machine's (kernel or hypervisor time billed to a real-time thread at a
  wake-up): PipeWire's data thread jumps in the same second by about as much;
- neither: the helper alone jumps while its log shows nothing; worth a profile (perf record -t).

Usage: sink_thread_cost.py --helper zolva-vad-sink [--seconds 40] [--play-at 4] [--play 8] [--quantum 512]
                           [--recorder]
--recorder keeps a recorder on the null sink, so that the null sink drives the graph as it does
when the processor plays on it (otherwise PipeWire's dummy driver runs the idle helper).
Exit status 0; the verdict is printed, not judged (machine time is not the program's to fix).
"""

import argparse
import array
import os
import random
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
import peerkit as h  # noqa: E402

JUMP = 4.0  # a second costing this many times the median is a jump
RATE = 48000


def run_time(pid, tid):
    """The thread's run time in nanoseconds and its wake-ups (time slices), from schedstat."""
    with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
        fields = f.read().split()
    return int(fields[0]), int(fields[2])


def realtime_threads(pid):
    """The threads of a process that run under a real-time policy (negative priority in stat)."""
    found = []
    for name in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, name)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        if int(fields[15]) < 0:
            found.append(int(name))
    return found


def write_noise(path, seconds):
    rng = random.Random(1)
    data = array.array("h", (int(8000 * rng.uniform(-1.0, 1.0)) for _ in range(int(seconds * RATE) * 2)))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--seconds", type=int, default=40)
    parser.add_argument("--play-at", type=int, default=4)
    parser.add_argument("--play", type=float, default=8.0)
    parser.add_argument("--quantum", type=int, default=512)
    parser.add_argument("--recorder", action="store_true")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    h.enter_audio_session(args.helper)

    session = h.Session(keep=args.keep)
    try:
        session.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(args.quantum)])
        if args.recorder:
            session.start("pw-record", ["pw-record", "--target", os.environ["ZHP_TEST_OUTPUT"], "/dev/null"])
        wav = os.path.join(session.root, "noise.wav")
        write_noise(wav, args.play)
        helper = int(os.environ["ZHP_VAD_SINK_PID"])
        server = int(subprocess.run(["pgrep", "-n", "-x", "pipewire"], capture_output=True, text=True).stdout)
        h.wait_for(lambda: realtime_threads(helper), 10, "the helper's real-time thread")
        time.sleep(1.0)
        threads = {"helper": (helper, realtime_threads(helper)[0]), "pipewire": (server, realtime_threads(server)[0])}
        rows = []
        last = {k: run_time(*t) for k, t in threads.items()}
        for second in range(1, args.seconds + 1):
            if second == args.play_at:
                session.start("pw-play", ["pw-play", "--target", "com.zolva.audio.vad_UID", wav])
            time.sleep(1.0)
            now = {k: run_time(*t) for k, t in threads.items()}
            row = {k: ((now[k][0] - last[k][0]) / 1e6, now[k][1] - last[k][1]) for k in threads}
            last = now
            rows.append(row)
            print("%3d %s  helper %6.1f ms %4d wake-ups  pipewire %6.1f ms %4d wake-ups"
                  % (second, "playing" if args.play_at <= second < args.play_at + args.play else "idle   ",
                     row["helper"][0], row["helper"][1], row["pipewire"][0], row["pipewire"][1]), flush=True)
        with open(os.path.join(os.environ["ZHP_AUDIO_SESSION_DIR"], "vad_sink.log")) as f:
            made_up = [line.strip() for line in f if "made up" in line]
    finally:
        session.close()

    usual = sorted(r["helper"][0] for r in rows)[len(rows) // 2]
    usual_server = sorted(r["pipewire"][0] for r in rows)[len(rows) // 2]
    jumps = [(i + 1, r) for i, r in enumerate(rows) if r["helper"][0] > JUMP * max(usual, 1.0)]
    shared = [s for s, r in jumps if r["pipewire"][0] > JUMP * max(usual_server, 1.0)]
    print("helper: median %.1f ms/s; %d seconds above %.0fx, %d of them with PipeWire's data thread above "
          "%.0fx its median (%.1f ms/s) in the same second" % (usual, len(jumps), JUMP, len(shared), JUMP, usual_server))
    print("helper's last report of gaps made up: %s" % (made_up[-1] if made_up else "none"))
    if jumps and len(shared) == len(jumps):
        print("verdict: the jumps are the graph's or the machine's, billed to both real-time threads")
    elif jumps:
        print("verdict: the helper jumped alone in seconds %s: profile it" % [s for s, _ in jumps if s not in shared])
    else:
        print("verdict: no jump")
    return 0


if __name__ == "__main__":
    sys.exit(main())
