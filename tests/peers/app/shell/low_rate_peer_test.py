#!/usr/bin/python3
"""The program on a graph that runs below the lowest rate the room correction runs at (a headset in
its call profile: 16 kHz), on the private graph of program_peer_test.py, measured at the loudspeakers:

- started on a graph at 16 kHz: the tone played into the default output (the virtual device) reaches
  the loudspeakers at 1 kHz, at the level the same program plays it at 48 kHz without a slot (the
  set volume, uncorrected); its log and its terminal say once why the sound is uncorrected;
- the loudspeakers (a headset, the default output) leave and come back as a mono sink with the graph
  at 16 kHz, as a headset that switches to its call profile does: the tone reaches the mono headset,
  at the level the stereo one played it at.

Usage: low_rate_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402
import graph_names_peer_test as gn  # noqa: E402

check = h.check
LOW_RATE = 16000
# The rates named are those the program's filters are built at: not 32, 64 and 128 kHz, where their
# partitions at the runtime's block are too many.
RUNS = "(it runs at 32500 to 48000, 64500 to 96000 and 128500 to 192000 Hz)"
WHY = ("The audio device runs at 16000 Hz, a rate the room correction cannot run at %s: the sound plays "
       "uncorrected, at the set volume" % RUNS)
WHY_64 = ("The audio device runs at 64000 Hz, a rate the room correction's filters cannot be built at %s: the "
          "sound plays uncorrected, at the set volume" % RUNS)
HEADSET = "hfp_headset"


def force_rate(session, rate):
    session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(rate)])


def told(session, program):
    """How often the log says why the sound is uncorrected, and whether the terminal does."""
    log = session.program_log().count(WHY)
    with open(program.output_path, errors="replace") as f:
        terminal = WHY in f.read()
    return log, terminal


def scenario_start_at_16khz(session):
    force_rate(session, LOW_RATE)
    program = p.launch(session)
    h.wait_for(lambda: program.poll() is not None or p.ring_device_name(session) == "Test-Output", 15,
               "the ring to name Test-Output")
    h.require(program.poll() is None, "the program runs at 16 kHz (it ended with %s:\n%s)"
              % (program.returncode, session.output_tail(program)))
    h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
    low = gn.take(session, "test_out", gn.reaches("the loudspeakers with the graph at 16 kHz from the start"))
    log, terminal = told(session, program)
    check(log == 1, "the log says once why the sound plays uncorrected at 16 kHz (%d times)" % log)
    check(terminal, "the terminal says why the sound plays uncorrected at 16 kHz")

    force_rate(session, 48000)
    h.wait_for(lambda: "Samplerate: 48000" in session.program_log(), 10, "a prepare at 48 kHz")
    gn.take(session, "test_out", gn.reaches("the loudspeakers at 48 kHz, as at 16 kHz from the start", low))
    check(program.poll() is None, "the program still runs")

    # Inside the runtime's bands where the filters cannot be built: said in the user's terms.
    force_rate(session, 64000)
    try:
        h.wait_for(lambda: WHY_64 in session.program_log(), 10, "the log to say why at 64 kHz")
        check(True, "the log says why the sound plays uncorrected at 64 kHz, naming the rates that run")
    except AssertionError as e:
        check(False, "%s (it says: %s)" % (e, [line for line in session.program_log().splitlines()
                                              if "64000 Hz" in line][-3:]))
    # Nothing the user did, nor the runtime's own words: warnings and errors are the one above.
    said = [line for line in session.program_log().splitlines()
            if ("WARNING" in line or "ERROR" in line) and "The audio device runs at" not in line]
    if said:
        lines = session.program_log().splitlines()
        at = lines.index(said[0])
        print("before the first:\n  " + "\n  ".join(lines[max(0, at - 12):at + 3]), flush=True)
    check(not said, "no other warning or error from the start to 64 kHz (%s)" % said[:4])
    check(h.stop(program) == 0, "SIGTERM ends the program with 0")


def make_headset(session, mono):
    positions = "MONO" if mono else "FL FR"
    session.run(["pw-cli", "create-node", "adapter",
                 "{ factory.name=support.null-audio-sink node.name=%s node.description=\"Headset\" "
                 "media.class=Audio/Sink object.linger=true audio.position=[ %s ] }" % (HEADSET, positions)])
    port = HEADSET + (":playback_MONO" if mono else ":playback_FL")
    h.wait_for(lambda: port in session.run(["pw-link", "-i"], check=False).stdout, 10, "the headset's ports")


def scenario_mono_headset_after_replug(session):
    force_rate(session, 48000)
    make_headset(session, mono=False)
    session.run(["pw-metadata", "0", "default.configured.audio.sink", '{"name":"%s"}' % HEADSET, "Spa:String:JSON"])
    h.wait_for(lambda: HEADSET in session.default_sink(), 10, "the headset as the default output")
    program = p.launch(session, "headset")
    h.wait_for(lambda: program.poll() is not None or p.ring_device_name(session) == "Headset", 15,
               "the ring to name the headset")
    h.require(program.poll() is None, "the program runs (it ended with %s:\n%s)"
              % (program.returncode, session.output_tail(program)))
    h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
    stereo = gn.take(session, HEADSET, gn.reaches("the stereo headset at 48 kHz"))

    # The headset switches to its call profile: it leaves, and comes back with one channel at 16 kHz.
    session.run(["pw-cli", "destroy", HEADSET], check=False)
    h.wait_for(lambda: not gn.linked(session, HEADSET), 5, "the headset to go")
    force_rate(session, LOW_RATE)
    make_headset(session, mono=True)
    h.wait_for(lambda: gn.linked(session, HEADSET, ("MONO",)), 15, "the program's port on the mono headset")
    gn.take(session, HEADSET, gn.reaches("the mono headset at 16 kHz after the replug", stereo), rate=LOW_RATE,
            mono=True)
    check(program.poll() is None, "the program still runs")
    check(h.stop(program) == 0, "SIGTERM ends the program with 0")


class LowRate(h.PeerTest):
    def test_the_program_plays_at_16_khz_from_its_start_and_on_a_mono_headset_back_at_16_khz(self):
        session = gn.new_session()
        try:
            scenario_start_at_16khz(session)
            scenario_mono_headset_after_replug(session)
        finally:
            session.close()


def prepare(args):
    p.ARGS = args
    h.require_tools("Xvfb", "pw-link", "pw-record", "pw-play", "pw-metadata", "pw-profiler")
    h.enter_audio_session(args.helper)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper"), prepare)
