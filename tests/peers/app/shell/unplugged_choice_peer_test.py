#!/usr/bin/python3
"""The user's own output unplugged while the program runs, on the private graph of the audio-test
harness with the virtual device's helper, or with the server's module: the user's headphones
("low_out", ranked below the loudspeakers) are the configured default when the program starts, and
they leave during the run. Whatever ends the program (SIGTERM, as its Quit; a closed terminal under
scripts/run; kill -9, where the module gives the default back), afterwards the headphones are still
the configured default (the user's choice, as without the program) and the effective default is a
sink that is there; plugged in again, they are the default output once more. The same when they
were unplugged before the program started.

Usage: unplugged_choice_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink --run scripts/run
       unplugged_choice_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
                                     --module libpipewire-module-zolva-vad-sink.so
"""

import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402
import terminal_hangup_peer_test as th  # noqa: E402

check = h.check
VAD = "com.zolva.audio.vad_UID"
USER = "low_out"
LOUDSPEAKERS = "test_out"


def present(session, name):
    return ('node.name = "%s"' % name) in session.run(["pw-cli", "ls", "Node"], check=False, timeout=30).stdout


def plug(session):
    session.run(["pw-cli", "create-node", "adapter",
                 "{ factory.name=support.null-audio-sink node.name=%s node.description=Low-Output "
                 "media.class=Audio/Sink audio.position=[ FL FR ] priority.session=500 object.linger=true }" % USER])
    h.wait_for(lambda: present(session, USER), 10, "the headphones in the graph")


def unplug(session):
    session.run(["pw-cli", "destroy", USER], check=False)
    h.wait_for(lambda: not present(session, USER), 10, "the headphones to leave the graph")


def by_sigterm(session, started):
    check(h.stop(started) == 0, "SIGTERM ends the program with 0")


def by_kill(session, started):
    started.kill()
    started.wait()
    # The module's two looks a second apart.
    h.wait_for(lambda: VAD not in th.defaults(session), 10, "the module to give the default output back")


def start_program(session):
    program = p.launch(session)
    h.wait_for(lambda: program.poll() is not None or th.defaults(session) == (VAD, VAD), 15,
               "the virtual device as the default output")
    h.require(program.poll() is None, "the program runs (%s)" % program.returncode)
    return program


def start_under_run(session):
    return th.started(session, th.run_tree(session), "run")


def by_closed_terminal(session, terminal):
    terminal.hang_up()
    check(terminal.end() is not None, "the closed terminal ends scripts/run")


def road(name, start, end, away_from_the_start=False):
    session = p.new_session()
    started = None
    try:
        session.run(["pw-metadata", "0", "default.configured.audio.sink", json.dumps({"name": LOUDSPEAKERS}),
                     "Spa:String:JSON"])
        plug(session)
        session.run(["pw-metadata", "0", "default.configured.audio.sink", json.dumps({"name": USER}),
                     "Spa:String:JSON"])
        h.wait_for(lambda: th.defaults(session) == (USER, USER), 10, "the headphones as the user's default output")
        if away_from_the_start:
            unplug(session)
            h.wait_for(lambda: th.defaults(session) == (USER, LOUDSPEAKERS), 10, "the loudspeakers playing meanwhile")
        started = start(session)
        if not away_from_the_start:
            # The program plays on the headphones before they leave.
            h.wait_for(lambda: p.ring_device_name(session) == "Low-Output", 15,
                       "the program playing on the headphones")
            unplug(session)
        end(session, started)
        after = th.defaults(session)
        check(after[0] == USER, "%s: the headphones are still the configured default (configured, effective: %s)"
              % (name, after,))
        check(after[1] == LOUDSPEAKERS, "%s: the effective default is the loudspeakers, which are there "
              "(configured, effective: %s)" % (name, after,))
        # Three looks of the module, and the session manager's answer to the program's leaving: the
        # choice stays.
        time.sleep(3.0)
        later = th.defaults(session)
        check(later == (USER, LOUDSPEAKERS), "%s: three seconds later the same (configured, effective: %s)"
              % (name, later,))
        plug(session)
        try:
            h.wait_for(lambda: th.defaults(session) == (USER, USER), 10, "the headphones as the default output again")
            check(True, "%s: plugged in again, the headphones are the default output" % name)
        except AssertionError as e:
            check(False, "%s: %s (configured, effective: %s)" % (name, e, th.defaults(session)))
    finally:
        if isinstance(started, th.Terminal) and started.run.poll() is None:
            os.killpg(started.run.pid, signal.SIGKILL)
            started.run.wait()
        session.close()
        put_back(session)


def put_back(session):
    """The graph as the harness made it for the next road: the loudspeakers the default, the headphones
    gone (once the session manager has suspended them: it crashes when a device it is about to suspend
    goes first)."""
    session.run(["pw-metadata", "0", "default.configured.audio.sink", json.dumps({"name": LOUDSPEAKERS}),
                 "Spa:String:JSON"], check=False)
    if present(session, USER):
        h.wait_for(lambda: 'state: "suspended"' in session.run(["pw-cli", "info", USER], check=False).stdout, 15,
                   "the headphones to be suspended")
        unplug(session)
    h.wait_for(lambda: th.defaults(session) == (LOUDSPEAKERS, LOUDSPEAKERS), 10, "the loudspeakers as the default")


class UnpluggedChoice(h.PeerTest):
    def test_sigterm(self):
        road("SIGTERM", start_program, by_sigterm)

    def test_sigterm_with_the_headphones_away_from_the_start(self):
        road("SIGTERM, away from the start", start_program, by_sigterm, away_from_the_start=True)

    def test_a_closed_terminal_or_kill_9(self):
        if h.args.module:
            road("kill -9", start_program, by_kill)
        else:
            road("a closed terminal", start_under_run, by_closed_terminal)


def prepare(args):
    p.ARGS = args
    h.require_tools("Xvfb", "pw-metadata", "pw-cli", "pw-jack")
    h.enter_audio_session(args.module or args.helper)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper", run=None, module=None), prepare)
