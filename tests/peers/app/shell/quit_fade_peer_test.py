#!/usr/bin/python3
"""Quitting while sound plays ends with a fade, whichever way the user quits: SIGTERM (a session's
end), SIGHUP (its terminal closed), the X server gone (a logout), the window's close (WM_DELETE_WINDOW as a window manager sends it), the menu's Quit and the
tray menu's Quit. The program runs under Xvfb on the private PipeWire graph (see
program_peer_test.py); a 250 Hz tone plays into the virtual device and the loudspeakers ("Test-Output")
are recorded. The last stretch of the tone before the silence may step no further from sample to
sample than 1.5 times the sine's own largest step: a cut mid-waveform steps up to its amplitude.
Signing in, out and in again while the tone plays holds the same rule for every silence inside the
tone, into it and out of it (the sign-in prepares the DSP again for the account).

Usage: quit_fade_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
                             --auth-server cloud_fake_auth_server [--only ROAD]
"""

import argparse
import math
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import editor_audio_peer_test as ea  # noqa: E402
import editor_peer_test as ui  # noqa: E402
import program_peer_test as p  # noqa: E402
import window_peer_test as w  # noqa: E402

check = p.check
SETUP = '<DEVICESETUP deviceType="JACK" audioOutputDeviceName="Test-Output" audioInputDeviceName=""/>'
FREQUENCY = 250.0
BLOCK = 1024  # the graph's quantum
SKIPPED = []
ACCOUNT = None  # (address, authority) of the fake account service: the menu is reached signed in


def quit_by_signal(session, program, window):
    program.send_signal(signal.SIGTERM)


def quit_by_hang_up(session, program, window):
    program.send_signal(signal.SIGHUP)


def quit_by_lost_display(session, program, window):
    xvfb = [process for process in session.processes if process.args[0] == "Xvfb"]
    if len(xvfb) != 1:
        raise AssertionError("the display's server is not known")
    xvfb[0].terminate()


def quit_by_close(session, program, window):
    if not w.send_delete_window(session, window):
        raise AssertionError("WM_DELETE_WINDOW could not be sent")


def quit_by_menu(session, program, window):
    x, y, _, _ = p.geometry(session, window)
    ui.choose(session, window, (x, y), "Quit")


def quit_by_tray(session, program, window):
    tray = session.tray
    icons = h.wait_for(lambda: [i for i in w.viewable_windows(session, under=tray) if i[1] == program.pid], 10,
                       "the icon in the tray")
    known = set(p.visible_windows(session, program))
    ix, iy, iw, ih = p.geometry(session, str(icons[0][0]))
    session.run(["xdotool", "mousemove", str(ix + iw // 2), str(iy + ih // 2), "click", "1"])
    menu = h.wait_for(lambda: w.menu_window(session, program, known), 10, "the tray menu")
    mx, my, mw, mh = p.geometry(session, menu)
    session.run(["xdotool", "mousemove", str(mx + mw // 2), str(my + mh - 14)])  # Quit, the last item
    time.sleep(0.3)
    session.run(["xdotool", "click", "1"])


def prepare_display(session, road):
    """The close needs a window manager's atoms, the tray a tray manager, before the program maps."""
    if road == "close":
        w.start_wm_stand_in(session)
    if road == "tray":
        session.start("trayer", ["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "64",
                                 "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false"])
        h.wait_for(lambda: w.tray_owned(session), 10, "trayer to own the tray")
        session.tray = h.wait_for(lambda: (session.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"],
                                                       check=False).stdout.split() or [None])[0], 10, "trayer's window")


def record_while_playing(session, seconds):
    """Starts recording the loudspeakers, then a tone of `seconds` into the virtual device by name
    and never moved: once the program has gone the policy would move it to the loudspeakers, where
    its own tone would follow the fade. (recording's path, recorder, player)."""
    tone = os.path.join(session.root, "tone.wav")
    h.write_tone(tone, seconds, FREQUENCY, -6.0)
    wav = os.path.join(session.root, "out.wav")
    recorder = session.start("pw-record", ["pw-record", "--target", "test_out", "-P", "{ stream.capture.sink = true }",
                                           "--rate", "48000", "--channels", "2", "--format", "f32", wav])
    time.sleep(0.8)
    player = session.start("pw-play", ["pw-play", "--target", "com.zolva.audio.vad_UID", "-P",
                                       "{ node.dont-reconnect = true }", tone])
    return wav, recorder, player


ROADS = [("signal", quit_by_signal), ("hang-up", quit_by_hang_up), ("display lost", quit_by_lost_display),
         ("close", quit_by_close), ("menu", quit_by_menu), ("tray", quit_by_tray)]


def last_stretch(samples, rate, onset):
    """(end, own step, largest step into the silence, where it is): end is where the silence begins
    that lasts to the end of the recording (the quit's; the player is never moved to the
    loudspeakers); the sine's own largest step is that of its level in the half second before the
    last quarter second before it."""
    end = len(samples)
    while end > onset and samples[end - 1] == 0.0:
        end -= 1
    if len(samples) - end < rate // 5 or end - onset < rate:
        return None, 0.0, 0.0, 0
    peak = max(abs(v) for v in samples[end - 3 * rate // 4:end - rate // 4])
    own = peak * 2 * math.pi * FREQUENCY / rate
    # The fade is the last block the program plays (1024 frames at the graph's quantum), and a cut
    # is the step into the silence itself. A cycle the loaded graph dropped earlier is no part of
    # the quit.
    tail = samples[end - BLOCK:end + 1]
    steps = [abs(b - a) for a, b in zip(tail, tail[1:])]
    into = max(steps)
    return end, own, into, BLOCK - steps.index(into)


def run_road(road, quit_by):
    """A road in up to three takes: another only when the sound did not fade out and the graph
    reported the program or the loudspeakers late in the quit's cycles (a late block is dropped
    whatever it holds)."""
    def one(take):
        verdict = take_road(road, quit_by)
        late = verdict[2] if verdict is not None else 0
        return verdict, ["%d late cycles around the quit" % late] if late else []

    def verdicts(verdict):
        if verdict is None:
            return []  # the road could not be taken, or a check failed already
        into, own, _ = verdict
        return [(into <= 1.5 * own, "%s: the sound fades out (largest step %.2fx the sine's own)" % (road, into / own))]
    h.check_judged(one, verdicts, road, attempts=3)


def take_road(road, quit_by):
    """One take of a road: (largest step into the silence, the sine's own, late cycles), or None
    when the road cannot be taken or a check failed already."""
    if road == "tray" and shutil.which("trayer") is None:
        print("SKIP %s: trayer is missing (scripts/setup installs it)" % road, flush=True)
        SKIPPED.append(road)
        return
    if road == "menu" and ACCOUNT is None:
        print("SKIP %s: no account service to sign in with (--auth-server)" % road, flush=True)
        SKIPPED.append(road)
        return
    if road == "menu":
        # The menu belongs to the signed-in editor.
        session = ea.new_session(*ACCOUNT)
    else:
        session = p.new_session()
        p.seed(session, {"audioSetup": SETUP})
    try:
        prepare_display(session, road)
        program = p.launch(session)
        window = p.main_window(session, program)
        if road == "menu":
            x, y, _, _ = p.geometry(session, window)
            ea.sign_in(session, (x, y), ea.PASSWORD)
            h.wait_for(lambda: ea.main_panel_shows(session, (x, y)), 30, "the main panel")
        h.wait_for(lambda: p.ring_device_name(session) == "Test-Output", 15, "the ring to name Test-Output")
        h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")

        wav, recorder, player = record_while_playing(session, 12.0)
        time.sleep(2.5)
        check(program.poll() is None and player.poll() is None, "%s: the program plays the tone" % road)
        pid = str(program.pid)
        graph = h.LateCycles(session, lambda owner, name: owner == pid or name == "test_out")
        quit_by(session, program, window)
        try:
            code = program.wait(timeout=15)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "%s: the program quits with 0 (%s)" % (road, code))
        time.sleep(0.5)
        player.terminate()
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)
        late = graph.stop()
        rate, channels = h.read_wav(wav)
        samples = channels[0]
        onset = h.onset(samples)
        if not check(onset is not None, "%s: the tone reaches the loudspeakers" % road):
            return None
        end, own, into, where = last_stretch(samples, rate, onset)
        if not check(end is not None, "%s: the tone plays for a second or more, then silence to the end" % road):
            return None
        print("%s: own step %.4f, largest step into the silence %.4f (%.2fx) %d frames before it, last sample %.4f; "
              "the program or the loudspeakers late in %d cycles" % (road, own, into, into / own, where,
                                                                      samples[end - 1], late), flush=True)
        return into, own, late
    finally:
        session.close()


def silences_inside(samples, onset, end, shortest=32):
    """(start, stop) of every run of at least `shortest` exactly silent samples in samples[onset:end]."""
    runs = []
    i = onset
    while i < end:
        if samples[i] != 0.0:
            i += 1
            continue
        j = i
        while j < end and samples[j] == 0.0:
            j += 1
        if j - i >= shortest:
            runs.append((i, j))
        i = j
    return runs


def account_take():
    """One take of a sign-in, a sign-out and a second sign-in while a tone plays: for each silence
    inside the tone, the largest step into it and out of it against the sine's own largest step;
    and the late cycles the graph reported. None when a check failed already."""
    session = ea.new_session(*ACCOUNT)
    p.seed(session, {"audioSetup": SETUP})
    try:
        program = p.launch(session)
        window = p.main_window(session, program)
        origin = p.geometry(session, window)[:2]
        h.wait_for(lambda: p.ring_device_name(session) == "Test-Output", 15, "the ring to name Test-Output")
        h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
        wav, recorder, player = record_while_playing(session, 16.0)
        time.sleep(2.0)
        pid = str(program.pid)
        graph = h.LateCycles(session, lambda owner, name: owner == pid or name == "test_out")
        for step in ("sign-in", "sign-out", "sign-in again"):
            if step == "sign-out":
                ui.choose(session, window, origin, "Log Out")
                shown = h.wait_for(lambda: not ea.main_panel_shows(session, origin) or None, 15, "the login panel")
            else:
                ea.sign_in(session, origin, ea.PASSWORD)
                shown = h.wait_for(lambda: ea.main_panel_shows(session, origin), 30, "the main panel")
            if not check(shown, "%s while the tone plays" % step):
                return None
            time.sleep(1.5)
        player.wait(timeout=30)
        time.sleep(0.5)
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)
        late = graph.stop()
        check(h.stop(program, signal.SIGTERM, timeout=20) == 0, "the program quits")
        rate, channels = h.read_wav(wav)
        samples = channels[0]
        onset = h.onset(samples)
        if not check(onset is not None, "the tone reaches the loudspeakers"):
            return None
        end = len(samples)
        while end > onset and samples[end - 1] == 0.0:
            end -= 1
        if not check(end - onset > 10 * rate, "the tone plays through the sign-ins (%.1f s)" % ((end - onset) / rate)):
            return None
        peak = max(abs(v) for v in samples[onset + rate // 2:onset + rate])
        own = peak * 2 * math.pi * FREQUENCY / rate
        found = []
        for start, stop in silences_inside(samples, onset, end):
            before = samples[max(onset, start - BLOCK):start + 1]
            after = samples[stop - 1:stop + BLOCK]
            into = max(abs(b - a) for a, b in zip(before, before[1:]))
            out = max(abs(b - a) for a, b in zip(after, after[1:]))
            print("silence at %.3f s for %d frames: step into it %.2fx, out of it %.2fx the sine's own"
                  % ((start - onset) / rate, stop - start, into / own, out / own), flush=True)
            found.append((into, out))
        return found, own, late
    finally:
        session.close()


class QuitFade(h.PeerTest):
    def test_every_road_fades_the_sound_out(self):
        global ACCOUNT
        args = h.args
        server = None
        if args.auth_server:
            server = subprocess.Popen([args.auth_server, ea.EMAIL, ea.PASSWORD], stdout=subprocess.PIPE,
                                      stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            ACCOUNT = h.account_service_address(server)
        try:
            for road, quit_by in ROADS:
                if args.only and road != args.only:
                    continue
                print("== " + road, flush=True)
                try:
                    run_road(road, quit_by)
                except AssertionError as e:
                    check(False, "%s: %s" % (road, e))
        finally:
            if server is not None:
                h.stop_account_service(server)
        if SKIPPED and not self.noted:
            h.skip("the roads %s could not be taken here; the others faded out" % SKIPPED)


class AccountRoadsFade(h.PeerTest):
    def test_signing_in_and_out_while_a_tone_plays_fades_every_silence(self):
        global ACCOUNT
        args = h.args
        if args.only:
            h.skip("only the quit road %s was asked for" % args.only)
        if not args.auth_server:
            h.skip("no account service to sign in with (--auth-server)")
        server = subprocess.Popen([args.auth_server, ea.EMAIL, ea.PASSWORD], stdout=subprocess.PIPE,
                                  stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ACCOUNT = h.account_service_address(server)
        try:
            # Taken again only when the sound did not fade and the graph reported the program or the
            # loudspeakers late (a late block is dropped whatever it holds).
            def one(take):
                verdict = account_take()
                late = verdict[2] if verdict is not None else 0
                return verdict, ["%d late cycles" % late] if late else []

            def verdicts(verdict):
                if verdict is None:
                    return []  # a check failed already
                found, own, _ = verdict
                return [(into <= 1.5 * own and out <= 1.5 * own, "the sound fades out and in around the silence "
                         "(largest steps %.2fx and %.2fx the sine's own)" % (into / own, out / own))
                        for into, out in found]
            h.check_judged(one, verdicts, "the sign-in's silence", attempts=3)
        finally:
            h.stop_account_service(server)


def prepare(args):
    p.ARGS = args
    ui.ARGS = args
    ea.ARGS = args
    h.require_tools("xdotool", "Xvfb", "pw-record", "pw-play", "pw-profiler", "pw-dump")
    h.enter_audio_session(args.helper)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--auth-server", default="")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--only", choices=[road for road, _ in ROADS], help="take this road alone")
    h.main(parser, prepare)
