#!/usr/bin/python3
"""What the program holds through changes of the graph, on the private graph of program_peer_test.py:

- its memory after 20 and after 100 changes of the graph's rate (48 <-> 96 kHz, each one waited
  out until the program prepared for it): the 80 changes between grow it by no more than a small
  constant (each rate change reopened the audio device with a JACK client of its own, whose ports
  PipeWire's JACK library keeps until the process ends: a third of a megabyte a change);
- its threads and descriptors after each of three restarts of the audio server (as
  server_restart_peer_test.py restarts it, the helper kept by scripts/keep-vad-sink): those after
  the second and the third equal those after the first (each restart left the connection to the
  server that went away behind: its threads, its event and poll descriptors).

The counts are read from /proc once they have settled (the same in five looks a fifth of a second
apart): a restart or a change starts and ends short-lived threads of its own.

Usage: resources_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
                              --keeper scripts/keep-vad-sink
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402
import graph_names_peer_test as gn  # noqa: E402
import server_restart_peer_test as restarts  # noqa: E402

check = h.check
RATES = (96000, 48000)
# Growth of the resident memory from the 20th to the 100th rate change that is still taken for the
# allocator's own slack (the leak grew it by 21 MB over those 80 changes).
GROWTH_BOUND_KB = 4096


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


def threads_and_descriptors(pid):
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


def settled(read, what, timeout=20):
    """read()'s value once five looks a fifth of a second apart agree."""
    seen = []

    def steady():
        seen.append(read())
        return seen[-1] if len(seen) >= 5 and all(v == seen[-1] for v in seen[-5:]) else None
    return h.wait_for(steady, timeout, what + " to settle", interval=0.2)


def change_rate(session, n):
    """The n-th change of the graph's rate, waited out until the program prepared for it."""
    rate = RATES[n % 2]
    mark = "Samplerate: %d" % rate
    before = session.program_log().count(mark)
    session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(rate)])
    h.wait_for(lambda: session.program_log().count(mark) > before, 30, "a prepare at %d Hz (change %d)" % (rate, n + 1))


def start_helper(session):
    helper = session.start("vad-sink", [h.args.helper, "-c", "2"])
    h.wait_for(lambda: "vad_UID" in session.run(["pw-cli", "ls", "Node"], check=False).stdout, 10,
               "the virtual device")
    return helper


def scenario_rate_changes(session):
    session.run(["pw-metadata", "-n", "settings", "0", "clock.allowed-rates", "[ 48000 96000 ]"])
    start_helper(session)
    program = p.launch(session)
    h.wait_for(lambda: program.poll() is not None or "Samplerate: 48000" in session.program_log(), 30,
               "the program's first prepare")
    h.require(program.poll() is None, "the program runs (it ended with %s:\n%s)"
              % (program.returncode, session.output_tail(program)))
    found = {}
    for n in range(100):
        change_rate(session, n)
        if n + 1 in (20, 100):
            # Each change done: allocations of the change itself that are freed again are let go.
            time.sleep(1.0)
            found[n + 1] = resident_kb(program.pid)
            print("resident after %d rate changes: %d kB" % (n + 1, found[n + 1]), flush=True)
    growth = found[100] - found[20]
    check(growth <= GROWTH_BOUND_KB, "the 80 rate changes after the 20th grow the program by at most %d kB (%d kB: "
          "%d kB after 20, %d kB after 100)" % (GROWTH_BOUND_KB, growth, found[20], found[100]))
    check(program.poll() is None, "the program still runs")
    check(h.stop(program, timeout=20) == 0, "SIGTERM ends the program with 0")
    session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"])


def scenario_server_restarts(session, started):
    helper = start_helper(session)
    program = p.launch(session)
    session.start("keep-vad-sink", [h.args.keeper, str(program.pid), str(helper.pid), h.args.helper, "-c", "2"])
    h.wait_for(lambda: program.poll() is not None or restarts.ring_name(session) == "Test-Output", 15,
               "the ring to name Test-Output")
    h.require(program.poll() is None, "the program runs (it ended with %s:\n%s)"
              % (program.returncode, session.output_tail(program)))
    h.wait_for(lambda: gn.linked(session, "test_out"), 15, "the program's ports on the loudspeakers")
    h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
    found = []
    for n in range(3):
        restarts.restart_server(session, started)
        h.wait_for(lambda: gn.linked(session, "test_out"), 20, "the program's ports on the loudspeakers again "
                   "after restart %d" % (n + 1))
        h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output again")
        if found:
            # Settled where the first restart left it, or on something else after a while.
            try:
                h.wait_for(lambda: threads_and_descriptors(program.pid) == found[0], 10,
                           "the threads and descriptors of the first restart")
            except AssertionError:
                pass
        found.append(settled(lambda: threads_and_descriptors(program.pid), "the threads and descriptors"))
        print("after restart %d: %d threads, %d descriptors" % ((n + 1,) + found[-1]), flush=True)
    for n in (1, 2):
        check(found[n] == found[0], "after restart %d the program holds the threads and descriptors it held after the "
              "first (%d and %d, then %d and %d)" % ((n + 1,) + found[0] + found[n]))
    check(program.poll() is None, "the program still runs")
    check(h.stop(program, timeout=20) == 0, "SIGTERM ends the program with 0")


class Resources(h.PeerTest):
    def test_rate_changes_leave_the_memory_of_a_program_that_saw_a_few(self):
        session = gn.new_session()
        try:
            scenario_rate_changes(session)
        finally:
            session.close()

    def test_server_restarts_leave_the_threads_and_descriptors_of_the_first(self):
        session = gn.new_session()
        started = []
        try:
            scenario_server_restarts(session, started)
        finally:
            session.close()
            for process in reversed(started):
                process.terminate()
                process.wait(timeout=10)


def prepare(args):
    p.ARGS = args
    args.module = None
    h.require_tools("Xvfb", "pw-link", "pw-metadata", "pipewire", "wireplumber")
    h.enter_audio_session(None)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper", "keeper"), prepare)
