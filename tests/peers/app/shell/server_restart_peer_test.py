#!/usr/bin/python3
"""The audio server restarted under the running program (pipewire and wireplumber ended and started
again, as `systemctl --user restart pipewire` does), on the private graph of program_peer_test.py:
within seconds of the server being back the program plays through the virtual device to the
loudspeakers again, at the level it played at before, its log says once that the server went
away, and at the quit it hands the default output back to the loudspeakers. The virtual device comes from the helper, kept by scripts/keep-vad-sink as scripts/run keeps
it (started again once the server answers), or from the server's module (--module).

Usage: server_restart_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
                                   --keeper scripts/keep-vad-sink [--module module.so]
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402
import graph_names_peer_test as gn  # noqa: E402

check = h.check
WENT_AWAY = "The audio server went away"


def ring_name(session):
    """The output the ring names; empty before the helper made the ring."""
    try:
        return p.ring_device_name(session)
    except OSError:
        return ""


def ours(name):
    """The processes called `name` of this graph (its runtime folder), never another's."""
    mark = ("XDG_RUNTIME_DIR=" + os.environ["XDG_RUNTIME_DIR"]).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if f.read().strip() != name:
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def restart_server(session, started):
    """Ends this graph's session manager and server, and starts them again as the harness did: the
    loudspeakers (a null sink made by hand here) are made again once the server runs."""
    for name in ("wireplumber", "pipewire"):
        for pid in ours(name):
            os.kill(pid, signal.SIGTERM)
        h.wait_for(lambda: not ours(name), 10, name + " to end")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(os.environ["HOME"], ".config"))
    if h.args.module:
        modules = subprocess.run(["pkg-config", "--variable=moduledir", "libpipewire-0.3"], capture_output=True,
                                 text=True).stdout.strip() or "/usr/lib/x86_64-linux-gnu/pipewire-0.3"
        env["PIPEWIRE_MODULE_DIR"] = os.path.dirname(os.path.abspath(h.args.module)) + ":" + modules
    folder = os.environ["ZHP_AUDIO_SESSION_DIR"]
    with open(os.path.join(folder, "pipewire-again.log"), "ab") as log:
        started.append(subprocess.Popen(["pipewire"], env=env, stdout=log, stderr=subprocess.STDOUT))
    h.wait_for(lambda: session.run(["pw-cli", "info", "0"], check=False).returncode == 0, 10, "pipewire again")
    with open(os.path.join(folder, "wireplumber-again.log"), "ab") as log:
        started.append(subprocess.Popen(["wireplumber"], stdout=log, stderr=subprocess.STDOUT))
    h.wait_for(lambda: "clock.rate" in session.run(["pw-metadata", "-n", "settings", "0"], check=False).stdout,
               10, "the graph's settings again")
    session.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", "1024"])
    session.recreate_test_output()
    return time.monotonic()


def scenario(session, started):
    # As scripts/run starts them: the helper, then the program, then the helper's keeper.
    keeper = helper = None
    if not h.args.module:
        helper = session.start("vad-sink", [h.args.helper, "-c", "2"])
        h.wait_for(lambda: "vad_UID" in session.run(["pw-cli", "ls", "Node"], check=False).stdout, 10,
                   "the virtual device")
    program = p.launch(session)
    if helper is not None:
        keeper = session.start("keep-vad-sink", [h.args.keeper, str(program.pid), str(helper.pid), h.args.helper,
                                                 "-c", "2"])
    h.wait_for(lambda: program.poll() is not None or ring_name(session) == "Test-Output", 15,
               "the ring to name Test-Output")
    h.require(program.poll() is None, "the program runs (it ended with %s:\n%s)"
              % (program.returncode, session.output_tail(program)))
    h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
    before = gn.take(session, "test_out", gn.reaches("the loudspeakers before the restart"), require=True)

    back = restart_server(session, started)
    try:
        h.wait_for(lambda: gn.linked(session, "test_out"), 20, "the program's ports on the loudspeakers again")
        h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output again")
    except AssertionError as e:
        check(False, "%s; the program's log ends:\n%s" % (e, "\n".join(session.program_log().splitlines()[-15:])))
        raise
    took = time.monotonic() - back
    print("linked again %.2f s after the server was back" % took, flush=True)
    check(took < 10, "the program plays again within seconds of the server being back (%.2f s)" % took)
    gn.take(session, "test_out", gn.reaches("the loudspeakers after the restart", before))
    said = session.program_log().count(WENT_AWAY)
    check(said == 1, "the log says once that the server went away (%d times)" % said)
    check(program.poll() is None, "the program still runs")
    check(h.stop(program) == 0, "SIGTERM ends the program with 0")
    default = session.default_sink()
    check("test_out" in default, "the default output is handed back to the loudspeakers at the quit (%s)"
          % " ".join(default.split()))
    if keeper is not None:
        h.wait_for(lambda: keeper.poll() is not None, 10, "keep-vad-sink to end with the program")
        check(not ours("zolva-vad-sink"), "the helper ends with its keeper")


class ServerRestart(h.PeerTest):
    def test_the_program_plays_again_after_the_audio_server_restarted(self):
        session = gn.new_session()
        started = []
        try:
            scenario(session, started)
        finally:
            for process in reversed(started):
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
            session.close()


def prepare(args):
    p.ARGS = args
    h.require_tools("Xvfb", "pw-link", "pw-record", "pw-play", "pw-metadata", "pipewire", "wireplumber")
    h.enter_audio_session(args.module if args.module else None)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper", "keeper", module=None), prepare)
