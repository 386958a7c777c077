#!/usr/bin/python3
"""The default output given back at the quit after the loudspeakers left and returned, on the private
graph of program_peer_test.py: a headset is the default output when the program starts; it leaves
(as a Bluetooth headset that reconnects or switches its profile), another sink ("placeholder") takes
the node id it had, and the headset comes back under a new id. At the quit the default output is the
headset again, never the sink that holds its old id; when the headset is still away at the quit, the
default is the session manager's own choice (the loudspeakers), never the virtual device, and never
the placeholder.

Usage: previous_default_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink TEST
(each scenario in a graph of its own: TEST names one of the two tests)
"""

import json
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402
import graph_names_peer_test as gn  # noqa: E402

check = h.check
HEADSET = "headset_a2dp"
PLACEHOLDER = "placeholder"
VAD = "com.zolva.audio.vad_UID"
# A freed id goes to a later object, the last freed first: placeholders are made until one holds it.
PLACEHOLDER_TRIES = 20
graph_used = False


def make_sink(session, name, description):
    """Makes a sink; its id, once the graph lists it (beside any others of that name)."""
    before = set(node_ids(session, name))
    session.run(["pw-cli", "create-node", "adapter",
                 "{ factory.name=support.null-audio-sink node.name=%s node.description=\"%s\" "
                 "media.class=Audio/Sink object.linger=true audio.position=[ FL FR ] }" % (name, description)])
    return h.wait_for(lambda: min(set(node_ids(session, name)) - before, default=None), 10, "the sink " + name)


def node_ids(session, name):
    found = []
    for o in h.audio.graph_objects(session.run(["pw-dump"], timeout=20, errors="replace").stdout):
        props = (o.get("info") or {}).get("props", {})
        if o.get("type", "").endswith(":Node") and props.get("node.name") == name:
            found.append(o["id"])
    return found


def node_id(session, name):
    found = node_ids(session, name)
    return found[0] if found else None


def effective_default(session):
    return " ".join(session.run(["pw-metadata", "0", "default.audio.sink"], check=False).stdout.split())


def placeholder_on(session, old):
    """A sink that holds the id `old`; its id, or None when no new sink got it. The placeholders that
    did not get it stay: each holds an id freed after the old one (the headset's ports and links, a
    client's), and removing it would free that id again ahead of the old one."""
    for attempt in range(PLACEHOLDER_TRIES):
        made = make_sink(session, PLACEHOLDER, "Placeholder")
        print("placeholder %d: id %s (the headset had %s)" % (attempt, made, old), flush=True)
        if made == old:
            return made
    return None


def default_output_records(session):
    """The program's records of the default output, for a failure's message: which device it took
    and gave back, and when."""
    records = [line for line in session.program_log().splitlines()
               if re.search(r"setOutputDevice|VADImpl|releaseResources|is back|Quit", line)]
    return "".join("\n  " + line for line in records[-20:])


def scenario(session, returns):
    # Each scenario leaves sinks behind and the default output as its quit left it, and taking them
    # away one after another has crashed the session manager: the next one needs a graph of its own.
    global graph_used
    if graph_used:
        h.skip("each scenario runs in a graph of its own: name one test")
    graph_used = True
    name = "the headset back" if returns else "the headset still away"
    make_sink(session, HEADSET, "Headset")
    session.run(["pw-metadata", "0", "default.configured.audio.sink", json.dumps({"name": HEADSET}),
                 "Spa:String:JSON"])
    h.wait_for(lambda: HEADSET in session.default_sink(), 10, "the headset as the default output")
    program = p.launch(session)
    h.wait_for(lambda: program.poll() is not None or p.ring_device_name(session) == "Headset", 15,
               "the ring to name the headset")
    h.require(program.poll() is None, "%s: the program runs (%s:\n%s)"
              % (name, program.returncode, session.output_tail(program)))
    h.wait_for(lambda: VAD in session.default_sink(), 10, "the virtual device as the default output")
    h.wait_for(lambda: gn.linked(session, HEADSET), 10, "the program's ports on the headset")
    old = node_id(session, HEADSET)

    # The program is held while the headset goes and another sink takes its id: its own reaction
    # (links to the loudspeakers) would otherwise take freed ids too, the old one among them now and
    # then. It sees the removal and the new sink under the old id together when it goes on.
    program.send_signal(signal.SIGSTOP)
    try:
        session.run(["pw-cli", "destroy", HEADSET], check=False)
        h.wait_for(lambda: node_id(session, HEADSET) is None, 10, "the headset to go")
        holder = placeholder_on(session, old)
    finally:
        program.send_signal(signal.SIGCONT)
    h.require(holder == old, "%s: another sink holds the headset's old id %s" % (name, old))
    if returns:
        new = make_sink(session, HEADSET, "Headset")
        check(new != old, "%s: the headset is back under a new id (%s, was %s)" % (name, new, old))
        h.wait_for(lambda: gn.linked(session, HEADSET), 10, "the program's ports on the headset again")

    check(h.stop(program) == 0, "%s: SIGTERM ends the program with 0" % name)
    configured = " ".join(session.default_sink().split())
    if returns:
        check('"%s"' % HEADSET in configured, "%s: the default output is the headset again (%s)%s"
              % (name, configured, default_output_records(session)))
    else:
        check(VAD not in configured and PLACEHOLDER not in configured,
              "%s: the virtual device and the placeholder are not the configured default (%s)" % (name, configured))
        h.wait_for(lambda: "test_out" in effective_default(session), 10, "the session manager's choice")
        check(True, "%s: the session manager chose the loudspeakers (%s)" % (name, effective_default(session)))
    check(PLACEHOLDER not in effective_default(session), "%s: the default output is not the placeholder (%s)"
          % (name, effective_default(session)))
    check("Release VAD error" not in session.program_log(), "%s: the release reports no error" % name)


class PreviousDefault(h.PeerTest):
    def test_the_headset_back_under_a_new_id_is_the_default_again_after_the_quit(self):
        session = gn.new_session()
        try:
            scenario(session, True)
        finally:
            session.close()

    def test_the_headset_still_away_at_the_quit_leaves_the_choice_to_the_session_manager(self):
        session = gn.new_session()
        try:
            scenario(session, False)
        finally:
            session.close()


def prepare(args):
    p.ARGS = args
    h.require_tools("Xvfb", "pw-link", "pw-metadata", "pw-dump")
    h.enter_audio_session(args.helper)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper"), prepare)
