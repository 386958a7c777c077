"""Wake-ups of the program's threads while it sits idle on silence, its window shown and then hidden.

    /usr/bin/python3 bench/app/shell/program_idle_wakeups.py --program build/bin/zolva-harth-processor \
        --helper build/tools/zolva-vad-sink [--seconds 5] [--tray] [--keep]

Inside a private PipeWire graph and network namespace (the audio tests' harness) and on a private
Xvfb display with a window manager's stand-in: the program starts with "closeMinimizeToTray" set,
settles, and is measured for --seconds with its window shown; WM_DELETE_WINDOW then hides it and it
is measured again (with --tray, a tray manager runs, so the hidden window's icon sits docked in
it, as on a desktop with a panel). Printed per state: the wake-ups per second of each thread (context switches from
/proc) and the program's CPU seconds per second.
"""

import argparse
import os
import signal
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tests", "peers", "app", "shell"))
sys.path.insert(0, os.path.join(here, "..", "processor"))
import peerkit as h  # noqa: E402
import window_peer_test as w  # noqa: E402
from convolver_peer_bench import cpu_seconds, thread_wakeups, wakeup_rates  # noqa: E402

ADDRESS = "10.237.0.1"
TITLE = "Zolva Harth Processor"


def main_window(session, timeout=20):
    def find():
        out = session.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE], check=False).stdout
        return (out.split() or [None])[0]
    return h.wait_for(find, timeout, "the window '%s'" % TITLE)


def measure(pid, seconds):
    before, cpu = thread_wakeups(pid), cpu_seconds(pid)
    start = time.monotonic()
    time.sleep(seconds)
    span = time.monotonic() - start
    rates = wakeup_rates(before, thread_wakeups(pid), span)
    return rates, (cpu_seconds(pid) - cpu) / span


def report(state, rates, cpu):
    busy = sorted(((r, n) for n, r in rates.items() if r >= 0.5), reverse=True)
    print("%s: CPU %.4f s/s, wake-ups per second total %.0f; %s" % (
        state, cpu, sum(rates.values()), ", ".join("%s %.1f" % (n, r) for r, n in busy)), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--tray", action="store_true", help="hide into a tray manager's tray (trayer)")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    h.enter_audio_session(args.helper)
    h.serving_address(ADDRESS)
    session = h.Session(keep=args.keep)
    try:
        session.start_xvfb()
        w.start_wm_stand_in(session)
        w.p.seed(session, {"closeMinimizeToTray": "1"})
        if args.tray:
            w.start_trayer(session, "trayer")
        program = session.start("program", ["pw-jack", args.program])
        window = main_window(session)
        time.sleep(3.0)
        report("shown", *measure(program.pid, args.seconds))
        if not w.send_delete_window(session, window):
            return 1
        # By its title: docked in a tray, the icon is a visible window of the program too.
        h.wait_for(lambda: not session.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
                                           check=False).stdout.split(), 10, "the window to hide")
        time.sleep(2.0)
        report("hidden", *measure(program.pid, args.seconds))
        code = h.stop(program, signal.SIGTERM, timeout=20)
        print("SIGTERM: ended with %d" % code, flush=True)
        return 0 if code == 0 else 1
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
