#!/usr/bin/python3
"""The program among names in ill-formed UTF-8: any client of the user's graph may name a node as it
likes. A second null sink whose description is overlong UTF-8 stands beside the loudspeakers (the
private graph of program_peer_test.py); the program lists it with replacement characters and plays
to the loudspeakers, and once chosen (as a stored set-up names it) plays to it, connected by the
bytes the graph gave.

Usage: graph_names_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
"""

import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402

check = h.check
# "<" forty times, each in its overlong two-byte form.
DESCRIPTION = b"Evil" + b"\xc0\xbc" * 40
NODE = "extra_sink"
OFFERED = re.compile(r"Audio outputs offered: (.*)")
# How much of a take's start the graph may hold back from a recorder that started in time: its first
# quanta, at the largest quantum the tests run.
RECORDER_LATENCY_S = 0.2


def add_odd_sink(session):
    session.run([b"pw-cli", b"create-node", b"adapter",
                 b"{ factory.name=support.null-audio-sink node.name=" + NODE.encode() + b" node.description=\"" +
                 DESCRIPTION + b"\" media.class=Audio/Sink object.linger=true audio.position=[ FL FR ] }"])
    def listed():
        return NODE + ":playback_FL" in session.run(["pw-link", "-i"], check=False, errors="replace").stdout
    h.wait_for(listed, 10, "the odd sink's ports")


def odd_name(name):
    return name.startswith("Evil\ufffd") and set(name[4:]) == {"\ufffd"}


def offered(session):
    """The outputs the program's last scan offered, as its log names them."""
    lists = OFFERED.findall(session.program_log())
    return lists[-1].split(" | ") if lists else None


def linked(session, sink, sides=("FL", "FR")):
    """Each of the sink's inputs (both, or its one MONO input) is fed by the program's client."""
    out = session.run(["pw-link", "-l"], check=False, errors="replace").stdout
    return all(re.search(r"%s:playback_%s\s*\n\s*\|<-\s*JUCEJack" % (sink, side), out) for side in sides)


def take(session, sink, verdicts, require=False, rate=48000, mono=False):
    """A 1 kHz tone played into the default output (the virtual device), recorded at `sink` once the
    program feeds it, and measured on its longest stretch without a gap; verdicts(measure) are
    checked (with require, the first that fails ends the test) and the measure returned. The graph
    reports a node late (the program, the sink helper, the player or the recorder: a late node drops
    a quantum and nothing else says so); a take whose verdicts fail where it did is taken again."""
    h.wait_for(lambda: linked(session, sink, ("MONO",) if mono else ("FL", "FR")), 10,
               "the program's ports linked to " + sink)

    def one(attempt):
        graph = h.LateCycles(session, lambda pid, node: True)
        try:
            measured = record(session, sink, attempt, rate, mono)
        finally:
            late = graph.stop()
        return measured, ["%d late cycle(s) of a node of the take" % late] if late else []
    measured, found = h.judged(one, verdicts, "the take at " + sink)
    for verdict in found:
        (h.require if require else check)(verdict[0], verdict[1])
    return measured


def reaches(where, before=None):
    """The verdicts on a take's measure: the tone reaches `where` at 1 kHz and, given the measure
    of an earlier take, at the level it played at then."""
    def verdicts(m):
        found = [(m is not None and abs(m["frequency"] - 1000) < 10,
                  "the tone reaches %s at 1 kHz (%s)" % (where, m and round(m["frequency"], 1)))]
        if m is not None and before is not None:
            found.append((abs(m["level"] - before["level"]) < 0.5, "the tone at %s plays at the level it played at "
                          "before (%.2f dBFS, then %.2f dBFS)" % (where, before["level"], m["level"])))
        return found
    return verdicts


def record(session, sink, attempt, rate=48000, mono=False):
    tone = os.path.join(session.root, "tone.wav")
    h.write_tone(tone, 1.5)
    wav = os.path.join(session.root, "out-%s-%d.wav" % (sink, attempt))
    recorder = session.start("pw-record-" + sink, ["pw-record", "--target", sink, "-P",
                                                   "{ stream.capture.sink = true }", "--rate", str(rate),
                                                   "--channels", "1" if mono else "2", "--format", "f32", wav])
    time.sleep(0.8)
    played = time.monotonic()
    session.run(["pw-play", tone], check=False, timeout=30)
    time.sleep(0.5)
    stopped = time.monotonic()
    recorder.send_signal(signal.SIGINT)
    recorder.wait(timeout=10)
    found = h.recording(wav)
    # A recorder keeps every frame from its start to its stop: one holding less than the time from
    # the player's start (less the graph's latency) began after the tone did, kept from starting by
    # a busy machine. What it missed is the machine's, not the program's.
    covered = len(found[1][0]) / found[0] if found else 0.0
    if covered < stopped - played - RECORDER_LATENCY_S:
        raise h.Unmeasurable("the recorder recorded %.2f s of the %.2f s from the tone's start to its stop"
                             % (covered, stopped - played))
    return longest_run(found[1][0], found[0])


def longest_run(x, rate):
    """The measure of the longest stretch of the take without a gap (64 samples of exact silence), from
    50 ms into it, for at most half a second; None when no stretch lasts a quarter of a second. The
    player drops a quantum now and then on a loaded machine, and the graph does not count that as
    late: what is measured here is where the tone goes, and gaps are the stall tests' to count."""
    best, begin, run = (0, 0), None, 0
    for i, v in enumerate(x):
        run = run + 1 if v == 0.0 else 0
        if run == 0 and begin is None:
            begin = i
        if run >= 64 and begin is not None:
            end = i - run + 1
            best = max(best, (end - begin, begin))
            begin = None
    if begin is not None:
        best = max(best, (len(x) - begin, begin))
    length, begin = best
    if length < rate // 4:
        return None
    return h.measure(x, rate, begin + rate // 20, min(length - rate // 20, rate // 2))


def new_session():
    session = p.new_session()
    # The program's log of this session only.
    session.env["HOME"] = os.path.join(session.root, "home")
    os.makedirs(session.env["HOME"])
    return session


def scenario(session):
    add_odd_sink(session)
    program = p.launch(session)
    names = h.wait_for(lambda: program.poll() is not None or offered(session), 15, "the offered outputs")
    h.require(program.poll() is None, "the program runs beside the odd sink (it ended with %s:\n%s)"
              % (program.returncode, session.output_tail(program)))
    odd = [n for n in names if n.startswith("Evil")]
    check(len(odd) == 1 and odd_name(odd[0]),
          "the odd sink is offered once, its overlong bytes as replacement characters (%r)" % names)
    check("Test-Output" in names, "the loudspeakers are offered (%r)" % names)

    h.wait_for(lambda: p.ring_device_name(session) == "Test-Output", 10, "the ring to name Test-Output")
    h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
    take(session, "test_out", reaches("the loudspeakers"))
    check(program.poll() is None, "the program still runs after the take")
    check(h.stop(program) == 0, "SIGTERM ends the program with 0")
    return odd[0] if len(odd) == 1 else None


def scenario_chosen(session, name):
    # The set-up the settings dialog stores when the user picks the odd sink.
    p.seed(session, {"audioSetup": '<DEVICESETUP deviceType="JACK" audioOutputDeviceName="%s" '
                     'audioInputDeviceName=""/>' % name})
    program = p.launch(session, "chosen")
    # The ring holds the name's first 64 bytes.
    h.wait_for(lambda: program.poll() is not None or odd_name(p.ring_device_name(session)), 15,
               "the ring to name the odd sink")
    h.require(program.poll() is None, "the program runs with the odd sink chosen (%s)" % program.returncode)
    h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
    take(session, NODE, reaches("the chosen odd sink"))
    check(h.stop(program) == 0, "SIGTERM ends the program with 0")


class GraphNames(h.PeerTest):
    def test_a_node_named_in_overlong_utf8_is_listed_as_replacement_characters_and_both_sinks_play(self):
        session = new_session()
        try:
            name = scenario(session)
            h.require(name is not None, "the odd sink's name is known")
            scenario_chosen(session, name)
        finally:
            session.close()


def prepare(args):
    p.ARGS = args
    h.require_tools("Xvfb", "pw-link", "pw-record", "pw-play")
    h.enter_audio_session(args.helper)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper"), prepare)
