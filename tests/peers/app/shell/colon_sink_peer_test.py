#!/usr/bin/python3
"""Loudspeakers whose name holds ':' (a Bluetooth headset names itself after its address) on the
private graph of program_peer_test.py: the headset is the default output at a first start; the
program offers it by its whole name and opens it, and when the headset leaves and comes back under
the same name (as one that reconnects), links to it again and plays at the level it played at
before. Chosen in the settings, its whole name is stored, opens it, and stays the stored choice.

Usage: colon_sink_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402
import graph_names_peer_test as gn  # noqa: E402

check = h.check
NAME = "AC:80:0A:2F:00:11 Kopfh\u00f6rer (A2DP Sink)"
NODE = "bt_headset"


def make_headset(session):
    session.run(["pw-cli", "create-node", "adapter",
                 "{ factory.name=support.null-audio-sink node.name=%s node.description=\"%s\" "
                 "media.class=Audio/Sink object.linger=true audio.position=[ FL FR ] }" % (NODE, NAME)])
    h.wait_for(lambda: NODE + ":playback_FL" in session.run(["pw-link", "-i"], check=False).stdout, 10,
               "the headset's ports")


def scenario(session):
    make_headset(session)
    session.run(["pw-metadata", "0", "default.configured.audio.sink", '{"name":"%s"}' % NODE, "Spa:String:JSON"])
    h.wait_for(lambda: NODE in session.default_sink(), 10, "the headset as the default output")
    program = p.launch(session)
    names = h.wait_for(lambda: program.poll() is not None or gn.offered(session), 15, "the offered outputs")
    h.require(program.poll() is None, "the program runs (it ended with %s:\n%s)"
              % (program.returncode, session.output_tail(program)))
    check(NAME in names, "the headset is offered by its whole name (%r)" % names)
    h.wait_for(lambda: p.ring_device_name(session) == NAME, 10, "the ring to name the headset")
    h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
    before = gn.take(session, NODE, gn.reaches("the headset"), require=True)

    for round_ in (1, 2):
        session.run(["pw-cli", "destroy", NODE], check=False)
        h.wait_for(lambda: not gn.linked(session, NODE), 5, "the headset to go")
        time.sleep(1.0)
        make_headset(session)
        began = time.monotonic()
        h.wait_for(lambda: gn.linked(session, NODE), 10, "round %d: the program's ports on the headset again" % round_)
        print("round %d: linked again after %.2f s" % (round_, time.monotonic() - began), flush=True)
        gn.take(session, NODE, gn.reaches("the headset again in round %d" % round_, before))
    check(program.poll() is None, "the program still runs")
    check(h.stop(program) == 0, "SIGTERM ends the program with 0")


def scenario_chosen(session):
    """The headset chosen in the settings dialog (a first start stores no choice): the stored name
    opens it, and it is still the stored choice after it left and came back."""
    session.run(["pw-metadata", "0", "default.configured.audio.sink", '{"name":"test_out"}', "Spa:String:JSON"])
    p.seed(session, {"audioSetup": '<DEVICESETUP deviceType="JACK" audioOutputDeviceName="%s" '
                     'audioInputDeviceName=""/>' % NAME})
    program = p.launch(session, "chosen")
    h.wait_for(lambda: program.poll() is not None or p.ring_device_name(session) == NAME, 15,
               "the ring to name the chosen headset")
    h.require(program.poll() is None, "the program runs with the headset chosen (%s)" % program.returncode)
    h.wait_for(lambda: gn.linked(session, NODE), 10, "the program's ports on the chosen headset")
    session.run(["pw-cli", "destroy", NODE], check=False)
    h.wait_for(lambda: not gn.linked(session, NODE), 5, "the headset to go")
    make_headset(session)
    h.wait_for(lambda: gn.linked(session, NODE), 10, "the program's ports on the chosen headset again")
    check(h.stop(program) == 0, "SIGTERM ends the program with 0")
    setup = (p.read_values(p.window_file(session)) or {}).get("audioSetup") or ""
    check('audioOutputDeviceName="%s"' % NAME in setup, "the stored set-up names the headset whole (%r)" % setup)


class ColonSink(h.PeerTest):
    def test_a_sink_named_with_colons_is_offered_whole_and_plays_again_when_it_returns(self):
        session = gn.new_session()
        try:
            scenario(session)
            scenario_chosen(session)
        finally:
            session.close()


def prepare(args):
    p.ARGS = args
    h.require_tools("Xvfb", "pw-link", "pw-record", "pw-play", "pw-metadata")
    h.enter_audio_session(args.helper)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper"), prepare)
