"""How long scripts/run takes, with everything installed and built, from its start to the program's:
its lock, the look for a running program, the set-up's check of the packages, the build that finds
nothing to do, the virtual device's helper and the local account service.

    /usr/bin/python3 bench/app/shell/run_start.py [--build build] [--runs 10] [--warmup 1] [--keep]

Inside a private PipeWire graph without a virtual device (scripts/run starts the helper it built) and
a network namespace with loopback only (the account service listens there), in the manner of a
command-line benchmark: --warmup runs first, not counted (the first makes the account service's
authority), then --runs measured runs, each from the moment scripts/run is started to the moment it
starts the program, which a stand-in for pw-jack first on PATH notes and ends at once (scripts/run
then stops the helper and the service as it does when the program ends). Refuses to measure a build
that has work left (build it with scripts/build first), and a set-up that would install (its
apt-get and sudo are stand-ins that refuse). The goal is a mean under 3 s; a machine busy with other
work spreads the runs well beyond it (the build's look at the tree and each program's start slow down
most).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.normpath(os.path.join(here, "..", "..", ".."))
sys.path.insert(0, os.path.join(top, "tests", "support"))
import peerkit as h  # noqa: E402

GOAL_S = 3.0
# Steps ninja runs at every build by design (the globbed folders, the commit): not work left.
ALWAYS_RUN = ("Re-checking globbed directories", "Re-running CMake", "Reading the commit")


def work_left(build):
    # A dry run cannot look at the globbed folders, so it always plans a configure: the real check
    # runs first (it configures only when a folder changed), and the planned configure is then none.
    subprocess.run(["ninja", "-C", build, "build.ninja"], capture_output=True)
    out = subprocess.run(["ninja", "-C", build, "-n"], capture_output=True, text=True).stdout
    steps = [line for line in out.splitlines() if line.startswith("[")]
    return [line for line in steps if not any(step in line for step in ALWAYS_RUN)]


def stand_in(path, text):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text + "\n")
    os.chmod(path, 0o755)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(top, "build"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    if not os.environ.get("ZHP_AUDIO_SESSION_DIR"):
        left = work_left(build)
        if left:
            sys.exit("run_start: the build in %s has %d steps left (%s ...): build everything first (scripts/build)"
                     % (build, len(left), left[0]))
        h.enter_audio_session(None)  # does not return: runs this again inside the graph
    h.enter_private_network()

    root = tempfile.mkdtemp(prefix="run-start-", dir=os.environ.get("ZHP_AUDIO_SESSION_DIR"))
    try:
        fakes = os.path.join(root, "fakes")
        os.makedirs(fakes)
        started = os.path.join(root, "program-started")
        stand_in(os.path.join(fakes, "pw-jack"), "date +%%s.%%N > '%s'" % started)
        for tool in ("apt-get", "sudo"):
            stand_in(os.path.join(fakes, tool), "echo '%s refused by the benchmark' >&2; exit 100" % tool)
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZOLVA_CONNECT_") and k != "ZOLVA_CA_OVERRIDE"}
        # The display is never reached: the program's stand-in ends at once.
        env.update(PATH=fakes + ":" + env.get("PATH", "/usr/bin:/bin"), DISPLAY=":4093", ZHP_BUILD_DIR=build,
                   XDG_CONFIG_HOME=os.path.join(root, "config"), TMPDIR=root)
        times = []
        for run in range(args.warmup + args.runs):
            if os.path.exists(started):
                os.remove(started)
            log = os.path.join(root, "run-%d.log" % run)
            began = time.time()
            with open(log, "w") as out:
                code = subprocess.run([os.path.join(top, "scripts", "run")], env=env, stdout=out,
                                      stderr=subprocess.STDOUT, timeout=600).returncode
            if code != 0 or not os.path.exists(started):
                sys.exit("run_start: scripts/run ended with %d before the program's start:\n%s"
                         % (code, open(log, errors="replace").read()[-2000:]))
            took = float(open(started).read()) - began
            if run >= args.warmup:
                times.append(took)
            print("%s %d: %.3f s" % ("warm-up" if run < args.warmup else "run", run + 1, took), flush=True)
        mean = statistics.mean(times)
        spread = statistics.stdev(times) if len(times) > 1 else 0.0
        print("scripts/run to the program's start, %d runs: mean %.3f s +- %.3f s, range %.3f ... %.3f s "
              "(goal: a mean under %.0f s: %s)" % (len(times), mean, spread, min(times), max(times), GOAL_S,
                                                  "met" if mean < GOAL_S else "NOT met"), flush=True)
    finally:
        if args.keep:
            print("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
