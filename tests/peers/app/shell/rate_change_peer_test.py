#!/usr/bin/python3
"""The program through changes of the graph's rate (clock.allowed-rates [ 48000 96000 ] and
clock.force-rate, as a user's graph changes when a player of the other rate starts), on the private
PipeWire graph of the audio-test harness with eight loudspeakers ("Test-Output"), under Xvfb, signed
in to the fake account service, with the user's settings (the start volume, not 0 dB).

- The level at the loudspeakers: a 200 Hz tone at -12 dBFS played into the virtual device comes out
  at -12 dBFS plus the volume the device reports (GetSpeakerGain) within 0.2 dB, from a second after
  each change of the rate (both ways, several times), also after the volume was set over gRPC and
  after a layout change.
- Sound after any change: rounds of rate changes overlapped with sign-ins, sign-outs, layout
  changes, slot switches and second starts in a seeded random order; in every round the tone is at
  the loudspeakers a second after the round's last change.

Each level comes from a short recording of its own, pinned to the loudspeakers (node.dont-reconnect):
a recorder the session manager may move goes to the default output (the virtual device) when the
rate changes, and then records the tone before the program, at the level it was played.

Usage: rate_change_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
                                --auth-server cloud_fake_auth_server --stubs <python stubs>
                                [--rounds N] [--seed S]
"""

import math
import os
import random
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as h  # noqa: E402
import editor_audio_peer_test as ea  # noqa: E402
import editor_peer_test as ui  # noqa: E402

check = h.check
TONE_DBFS = -12.0
FREQUENCY = 200.0
RATES = (48000, 96000)
CHANNELS = 8
POSITIONS = "FL,FR,FC,LFE,RL,RR,SL,SR"
# The level is read over this window of the recording, from a second after a change.
SETTLE_S = 1.0
WINDOW_S = 0.5
# A recorder starts this long before its window, and stops this long after it.
LEAD_S = 0.3
TAIL_S = 0.15


class Program:
    """The program signed in, its gRPC stub and the tone into the virtual device, recorded at the
    loudspeakers from the start; times are placed in the recording by the tone's start."""

    def __init__(self, account):
        self.session = ea.new_session(*account)
        self.session.run(["pw-metadata", "-n", "settings", "0", "clock.allowed-rates", "[ %d %d ]" % RATES])
        self.program, self.window, self.origin = ea.launch(self.session)
        ea.sign_in(self.session, self.origin, ea.PASSWORD)
        h.wait_for(lambda: ea.main_panel_shows(self.session, self.origin), 30, "the main panel")
        h.wait_for(lambda: "vad_UID" in self.session.default_sink(), 15, "the virtual device as the default output")
        self.stub, self.messages = stub_for(self.session)
        self.rate = RATES[0]
        self.signed_in = True
        # The tone plays from the start to the end of the changes, however long a busy machine makes
        # them. The player and each recorder at the graph's real-time priority, as in every take: a
        # busy machine then cannot make their cycles late.
        self.player = h.endless_tone(self.session, "pw-play", h.realtime([
            "pw-play", "--target", "com.zolva.audio.vad_UID", "-P", "{ node.dont-reconnect = true }"]),
            FREQUENCY, TONE_DBFS)
        # A cycle that any node misses (the program, the sink helper, the player, the recorder) drops
        # or shifts a quantum on its way without any of them saying so: the graph's profiler does.
        self.graph = h.LateCycles(self.session, lambda pid, node: True)
        self.takes = 0
        self.windows = []
        # Per level, whether the virtual device's helper made up a skipped graph cycle with silence
        # while its recorder ran, and whether its recorder recorded less than its window.
        self.filled = []
        self.unrecorded = []

    def level_after(self, changed):
        """The tone's level (dBFS) at the first loudspeaker from SETTLE_S after `changed` (a
        time.monotonic()) for WINDOW_S, in a recording of its own: a long one loses the time the graph
        pauses at each change, and its times drift from the clock's."""
        self.takes += 1
        wav = os.path.join(self.session.root, "take%d.wav" % self.takes)
        time.sleep(max(0.0, changed + SETTLE_S - LEAD_S - time.monotonic()))
        gaps = helper_gaps()
        recorder = self.session.start("pw-record", h.realtime([
            "pw-record", "--target", "test_out", "-P", "{ stream.capture.sink = true node.dont-reconnect = true }",
            "--rate", "48000", "--channels", str(CHANNELS), "--channel-map", POSITIONS, "--format", "f32", wav]))
        time.sleep(LEAD_S + WINDOW_S + TAIL_S)
        stopped = time.monotonic()
        self.windows.append((stopped - TAIL_S - WINDOW_S, stopped - TAIL_S))
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)
        # The helper reports its gaps every tenth of a second.
        time.sleep(0.15)
        self.filled.append(helper_gaps() > gaps)
        found = h.recording(wav)
        rate, samples = (found[0], found[1][0]) if found else (48000, [])
        # The recorder's first frames come a little after its start, its last ones at its stop: the
        # window ends TAIL_S before the end (more than the graph's latency).
        first = max(0, len(samples) - int((WINDOW_S + TAIL_S) * rate))
        length = min(len(samples) - first, int(WINDOW_S * rate))
        # A recorder that a busy machine kept from starting before its stop (no file at all, or
        # less than the window) missed what it was to measure: the machine's, not the program's.
        self.unrecorded.append(length < int(WINDOW_S * rate))
        if self.unrecorded[-1]:
            print("level %d: its recorder recorded %d frames, less than its window" % (self.takes, len(samples)),
                  flush=True)
        if length < rate // 10:
            return -math.inf
        return h.measure(samples, rate, first, length)["level"]

    def switch_rate(self):
        self.rate = RATES[1] if self.rate == RATES[0] else RATES[0]
        self.session.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(self.rate)])

    def speaker_gain(self):
        return self.stub.GetSpeakerGain(self.messages.Void(), timeout=10).gain

    def outputs(self):
        return self.stub.GetSectionInfo(self.messages.Index(i=0), timeout=30).num_outputs

    def set_speaker_gain(self, db):
        from zio.endpoint import gain_info_pb2 as gains
        self.stub.SetSpeakerGain(gains.Gain(gain=db), timeout=10)

    def change_layout(self, key):
        """The layout box at the editor's top right, one entry up or down by the keyboard."""
        self.session.run(["xdotool", "windowactivate", "--sync", self.window], check=False)
        pid = h.desktop.window_pid(self.session, self.window)
        menu = h.desktop.open_menu(self.session, pid, self.origin[0] + 800 - 75, self.origin[1] + 10)
        time.sleep(h.desktop.MENU_GUARD_S)
        ui.key(self.session, key, "Return")
        h.wait_for(lambda: menu not in h.desktop.pid_windows(self.session, pid), 10, "the layout box to close")

    def sign_in_or_out(self):
        if self.signed_in:
            ui.choose(self.session, self.window, self.origin, "Log Out")
            h.wait_for(lambda: not ea.main_panel_shows(self.session, self.origin) or None, 15, "the login panel")
        else:
            ea.sign_in(self.session, self.origin, ea.PASSWORD)
            h.wait_for(lambda: ea.main_panel_shows(self.session, self.origin), 30, "the main panel")
        self.signed_in = not self.signed_in

    def second_start(self):
        """A second start hands its command line to this one and ends."""
        return self.session.start("second", ["pw-jack", h.args.program])

    def finish(self):
        """Stops the tone; for each level taken (in order), what the graph reported around it ("" when
        nothing): a late cycle of any node from its recorder's first cycle (LEAD_S before its window: a
        cycle the player or the virtual device missed reaches the loudspeakers up to a ring's length
        later) to a tenth of a second after its window, or a skipped cycle the virtual device's helper
        made up with silence while its recorder ran, or a recorder that recorded less than its window
        (the machine kept it from starting). The profiler's time line loses each pause of the
        graph at a change of its rate, more with every change: a level is placed on it by its own
        recorder's cycles, the window ending TAIL_S before the recorder's last one."""
        check(self.player.poll() is None, "the tone plays to the end of the changes")
        self.player.terminate()
        self.player.wait(timeout=10)
        self.graph.stop()
        late = [at for at, _ in self.graph.late_at(every=True)]
        recorders = self.graph.lives("pw-record")
        if len(recorders) == len(self.windows):
            around = [any(first <= at <= last - TAIL_S + 0.1 for at in late) for first, last in recorders]
        else:
            print("the profiler followed %d recorders for %d levels: their windows are placed by the test's clock"
                  % (len(recorders), len(self.windows)), flush=True)
            around = [any(a - LEAD_S <= at <= b + 0.1 for at in late) for a, b in self.windows]
        return ["its recorder recorded less than its window" if unrecorded else
                "a late cycle around it" if cycle else
                "the virtual device made up a skipped cycle with silence in it" if filled else ""
                for cycle, filled, unrecorded in zip(around, self.filled, self.unrecorded)]

    def close(self):
        try:
            check(h.stop(self.program, signal.SIGTERM, timeout=20) == 0, "the program quits")
        finally:
            self.session.close()


def helper_gaps():
    """How many skipped graph cycles the virtual device's helper has made up with silence so far (it
    reports each from the graph's clock)."""
    try:
        with open(os.path.join(os.environ.get("ZHP_AUDIO_SESSION_DIR", ""), "vad_sink.log"), errors="replace") as f:
            counts = re.findall(r"skipped graph cycles made up with silence: (\d+) gaps", f.read())
    except OSError:
        return 0
    return int(counts[-1]) if counts else 0


def late_around(take):
    """A take of levels, and whether the graph reported a disturbance around any of them."""
    return take, sorted(set(d for d in take[1] if d))


def stub_for(session):
    sys.path.insert(0, h.args.stubs)
    import grpc
    from zio.endpoint import endpoint_device_pb2_grpc as rpc
    from zio.endpoint import utility_messages_pb2 as util
    channel = grpc.insecure_channel("%s:%d" % (ea.ADDRESS, ea.grpc_port(session)))
    grpc.channel_ready_future(channel).result(timeout=20)
    return rpc.EndpointDeviceStub(channel), util


def account():
    server = subprocess.Popen([h.args.auth_server, ea.EMAIL, ea.PASSWORD], stdout=subprocess.PIPE,
                              stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return server, h.account_service_address(server)


def volume_take(address):
    """One take: per change (what, the level a second after it, the volume reported), and per level
    what the graph reported around it."""
    program = Program(address)
    try:
        found = [("the start", program.level_after(time.monotonic()), program.speaker_gain())]
        steps = ["rate"] * 4 + ["volume", "rate", "rate", "layout", "rate", "rate"]
        for step in steps:
            if step == "rate":
                program.switch_rate()
            elif step == "volume":
                program.set_speaker_gain(-20.0)
            else:
                outputs = program.outputs()
                program.change_layout("Up")
                check(ui.waited(lambda: program.outputs() != outputs, 10, "the layout"),
                      "the layout changes (%d outputs before)" % outputs)
            changed = time.monotonic()
            found.append(("%s (%d Hz)" % (step, program.rate), program.level_after(changed), program.speaker_gain()))
            time.sleep(0.5)
        return found, program.finish()
    finally:
        program.close()


def rounds_take(address, rounds, seed):
    """The rounds in one session: per round its changes, the rate it ends at and the level a second
    after its last change, the volume reported; and per round what the graph reported around its
    level."""
    rng = random.Random(seed)
    program = Program(address)
    seconds = []
    try:
        from zio.endpoint import utility_messages_pb2 as util
        import grpc
        for slot in (0, 1):
            ea.upload(program.stub, ea_messages(), slot, "Slot %d" % (slot + 1))
        time.sleep(1.0)
        log = []
        for n in range(rounds):
            # A rate change and one to three other changes, overlapping in a random order with
            # random pauses (the graph's restart takes a few hundred milliseconds).
            kinds = ["rate"] + [rng.choice(["rate", "account", "layout", "slot", "second"])
                                for _ in range(rng.randint(1, 3))]
            rng.shuffle(kinds)
            done = []
            for kind in kinds:
                if kind == "rate":
                    program.switch_rate()
                elif kind == "account":
                    program.sign_in_or_out()
                elif kind == "layout":
                    if not program.signed_in:
                        program.sign_in_or_out()
                        done.append("account")
                    program.change_layout(rng.choice(["Up", "Down"]))
                elif kind == "slot":
                    try:
                        program.stub.SetActiveSlot(util.Index(i=rng.randint(0, 1)), timeout=10)
                    except grpc.RpcError as e:
                        # Each layout has a store of its own: the slots were uploaded to the first.
                        kind = "slot (%s)" % e.code().name
                else:
                    seconds.append(program.second_start())
                done.append(kind)
                time.sleep(rng.uniform(0.0, 0.4))
            last = time.monotonic()
            log.append((done, program.rate, program.level_after(last), program.speaker_gain()))
        for second in seconds:
            check(second.wait(timeout=20) == 0, "a second start ends with 0 once it handed over")
        return log, program.finish()
    finally:
        program.close()


def ea_messages():
    from zio.endpoint import filter_pb2, filter_slot_info_pb2, utility_messages_pb2
    return filter_pb2, filter_slot_info_pb2, utility_messages_pb2


class RateChanges(h.PeerTest):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.address = account()

    @classmethod
    def tearDownClass(cls):
        h.stop_account_service(cls.server)

    def test_the_loudspeakers_play_at_the_reported_volume_after_every_change(self):
        # Taken again only when every level that was off was off where the graph reported a disturbance.
        def verdicts(take):
            found, disturbed = take
            return [(abs(level - (TONE_DBFS + reported)) <= 0.2,
                     "a second after %s: %.2f dBFS at the loudspeakers, the reported volume %.1f dB gives %.2f"
                     % (what, level, reported, TONE_DBFS + reported), late)
                    for (what, level, reported), late in zip(found, disturbed)]
        h.check_judged(lambda n: late_around(volume_take(self.address)), verdicts, "the volume's take", attempts=3)

    def test_sound_comes_back_within_a_second_of_every_change(self):
        rounds, seed = int(h.args.rounds), int(h.args.seed)
        print("%d rounds, seed %d" % (rounds, seed), flush=True)
        # Taken again (once) only when every round that was off was off where the graph reported a
        # disturbance.
        def verdicts(take):
            log, disturbed = take
            # Within 1 dB: the uploaded slots (one tap in each band) shape the tone's level by a few tenths.
            return [(abs(level - (TONE_DBFS + reported)) <= 1.0,
                     "round %d (%s, ends at %d Hz): %.1f dBFS a second after its last change (%.1f expected)"
                     % (n, " ".join(done), rate, level, TONE_DBFS + reported), late)
                    for n, ((done, rate, level, reported), late) in enumerate(zip(log, disturbed))]
        h.check_judged(lambda n: late_around(rounds_take(self.address, rounds, seed)), verdicts, "the rounds' take",
                       attempts=2)


def prepare(args):
    h.require_tools("xdotool", "import", "Xvfb", "pw-record", "pw-play", "pw-metadata")
    h.enter_audio_session(args.helper, channels=CHANNELS)
    h.serving_address(ea.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper", "auth-server", "stubs", rounds=30, seed=78), prepare)
