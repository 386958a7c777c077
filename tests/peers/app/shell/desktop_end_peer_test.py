#!/usr/bin/python3
"""The end of the program's life on a desktop, with the virtual device loaded into the server as its
module (where nothing else takes the virtual device away with the program): the private graph of the
audio-test harness, Xvfb, the fake account service for the sign-in (the volume is the signed-in
device's).

- The X server killed (a logout) and SIGHUP (the terminal closed) take the quit road: the program
  ends with 0 and says why in its log, the default output is the loudspeakers again as it ends, and
  the window's place and a volume set a second before the end are stored. No JUCE assertion on the
  way out. The display gone while news of the window is on its way (the program held meanwhile), in
  repeated runs: the place stored is the last one the window had on screen.
- kill -9: the program cannot give the default output back; the server's module does within
  seconds, and only then (while the program runs, the virtual device stays the default).
- After a clean quit the user's device is unplugged: the session manager falls back on the devices
  configured before, the virtual device among them; the module gives the default to another device
  within seconds, and the user's choice stays configured for its return.

Usage: desktop_end_peer_test.py --program zolva-harth-processor --module libpipewire-module-zolva-vad-sink.so
                                --auth-server cloud_fake_auth_server --stubs <python stubs>
"""

import os
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as h  # noqa: E402
import editor_audio_peer_test as ea  # noqa: E402
import program_peer_test as p  # noqa: E402

check = h.check
VAD = "com.zolva.audio.vad_UID"
GAIN = -20.0
# Where the window is moved before the end (its top-left corner on the screen).
PLACE = (137, 93)
ASSERTION = "JUCE Assertion failure"
LOST_DISPLAY_RUNS = 6


def account():
    server = subprocess.Popen([h.args.auth_server, ea.EMAIL, ea.PASSWORD], stdout=subprocess.PIPE,
                              stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return server, h.account_service_address(server)


def effective_default(session):
    """The session manager's default output (default.audio.sink), as pw-metadata prints it."""
    return session.run(["pw-metadata", "0", "default.audio.sink"], check=False).stdout


def configured(session):
    return " ".join(session.default_sink().split())


def stub_for(session):
    sys.path.insert(0, h.args.stubs)
    import grpc
    from zio.endpoint import endpoint_device_pb2_grpc as rpc
    channel = grpc.insecure_channel("%s:%d" % (ea.ADDRESS, ea.grpc_port(session)))
    grpc.channel_ready_future(channel).result(timeout=20)
    return channel, rpc.EndpointDeviceStub(channel)


def set_gain(session, db):
    channel, stub = stub_for(session)
    from zio.endpoint import gain_info_pb2 as gains
    try:
        stub.SetSpeakerGain(gains.Gain(gain=db), timeout=10)
    finally:
        channel.close()


# ---- the stored state: JUCE's value-tree stream ----

def _compressed_int(data, at):
    head = data[at]
    count = head & 0x7F
    value = int.from_bytes(data[at + 1:at + 1 + count], "little")
    return (-value if head & 0x80 else value), at + 1 + count


def _string(data, at):
    end = data.index(b"\0", at)
    return data[at:end].decode("utf-8", "replace"), end + 1


def _var(data, at):
    import struct
    size, at = _compressed_int(data, at)
    body = data[at:at + size]
    marker = body[0] if body else 0
    value = None
    if marker == 1:
        value = struct.unpack("<i", body[1:5])[0]
    elif marker == 2:
        value = True
    elif marker == 3:
        value = False
    elif marker == 4:
        value = struct.unpack("<d", body[1:9])[0]
    elif marker == 5:
        value = body[1:].split(b"\0", 1)[0].decode("utf-8", "replace")
    elif marker == 6:
        value = struct.unpack("<q", body[1:9])[0]
    return value, at + size


def _tree(data, at):
    kind, at = _string(data, at)
    count, at = _compressed_int(data, at)
    props = {}
    for _ in range(count):
        name, at = _string(data, at)
        props[name], at = _var(data, at)
    count, at = _compressed_int(data, at)
    children = []
    for _ in range(count):
        child, at = _tree(data, at)
        children.append(child)
    return (kind, props, children), at


# JUCE's own base-64 form of a block: its size, ".", then six bits a character, the lowest first.
JUCE_BASE64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_block(text):
    size, _, chars = text.partition(".")
    bits = 0
    for i, c in enumerate(chars):
        bits |= JUCE_BASE64.index(c) << (6 * i)
    return (bits & ((1 << (8 * int(size))) - 1)).to_bytes(int(size), "little")


def stored_gain(values):
    """The volume ("gain") in the stored processor state; None without one."""
    text = (values or {}).get("filterState")
    if not text:
        return None
    try:
        (kind, props, children), _ = _tree(juce_block(text), 0)
    except (ValueError, IndexError):
        return None
    for _, child, _ in children:
        if child.get("id") == "gain":
            return child.get("value")
    return None


def stored_place(values):
    """The stored window place's top-left corner; None without one."""
    fields = ((values or {}).get("windowPosition") or "").split()
    try:
        return int(fields[0]), int(fields[1])
    except (IndexError, ValueError):
        return None


def start_signed_in(session, name):
    program, window, origin = ea.launch(session)
    ea.sign_in(session, origin, ea.PASSWORD)
    h.wait_for(lambda: ea.main_panel_shows(session, origin), 30, "%s: the main panel" % name)
    h.wait_for(lambda: VAD in session.default_sink(), 15, "%s: the virtual device as the default output" % name)
    return program, window


def ending(session, name, end):
    """The program signed in, its window moved and the volume set, then `end`(session, program) a
    second later; the checks of the quit road."""
    program, window = start_signed_in(session, name)
    session.run(["xdotool", "windowmove", "--sync", window, str(PLACE[0]), str(PLACE[1])], check=False)
    set_gain(session, GAIN)
    time.sleep(1.0)
    end(session, program)
    try:
        code = program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()
        code = None
    check(code == 0, "%s: the program ends with 0 (%s)" % (name, code))
    # As it ended: the module has had no time of its own to give the default back.
    check("test_out" in session.default_sink(), "%s: the default output is the loudspeakers again as the program ends (%s)"
          % (name, configured(session)))
    values = p.read_values(ea.window_file(session))
    check(stored_place(values) == PLACE, "%s: the window's place is stored (%s)" % (name, stored_place(values)))
    gain = stored_gain(values)
    check(gain is not None and abs(gain - GAIN) < 0.01, "%s: the volume set a second before the end is stored (%s)"
          % (name, gain))
    output = open(program.output_path, errors="replace").read() if program.output_path else ""
    check(ASSERTION not in output, "%s: no JUCE assertion on the way out (%d)" % (name, output.count(ASSERTION)))
    return output


def kill_display(session, program):
    xvfb = [process for process in session.processes if process.args[0] == "Xvfb"]
    h.require(len(xvfb) == 1, "the display's server is known")
    xvfb[0].terminate()
    xvfb[0].wait(timeout=10)


class DesktopEnd(h.PeerTest):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.address = account()

    @classmethod
    def tearDownClass(cls):
        h.stop_account_service(cls.server)

    def test_a_lost_display_takes_the_quit_road(self):
        session = ea.new_session(*self.address)
        try:
            ending(session, "the X server killed", kill_display)
            log = session.program_log()
            check("Quit: the connection to the display is lost" in log, "the log says the display was lost")
        finally:
            session.close()

    def test_a_lost_display_stores_the_last_place_on_screen_in_every_run(self):
        # The display's end may size the window to nothing before the program hears of it: a run in
        # three did so, and stored no place at all.
        for run in range(LOST_DISPLAY_RUNS):
            session = p.new_session()
            try:
                # The window opens where the last run left it: a place the program knows it has.
                path = ea.window_file(session)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                root = ET.Element("PROPERTIES")
                ET.SubElement(root, "VALUE", name="windowPosition", val="%d %d 800 600" % PLACE)
                ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)
                program = p.launch(session)
                window = p.main_window(session, program)
                h.require(p.geometry(session, window)[:2] == PLACE, "run %d: the window opens at its stored place (%s)"
                          % (run, p.geometry(session, window)[:2]))
                # The display ends while news of the window is on its way: the program reads it only
                # after the connection is gone, when every question about the window's place finds
                # none.
                program.send_signal(signal.SIGSTOP)
                try:
                    session.run(["xdotool", "windowmove", "--sync", window, str(PLACE[0] + 40), str(PLACE[1] + 30)],
                                check=False)
                    kill_display(session, program)
                finally:
                    program.send_signal(signal.SIGCONT)
                code = program.wait(timeout=30)
                place = stored_place(p.read_values(ea.window_file(session)))
                output = open(program.output_path, errors="replace").read() if program.output_path else ""
                check(code == 0 and place == PLACE and ASSERTION not in output,
                      "run %d: the X server gone, the program ends with 0 (%s), its place on screen is stored (%s) "
                      "and no JUCE assertion is on its way out (%d)" % (run, code, place, output.count(ASSERTION)))
            finally:
                session.close()

    def test_sighup_takes_the_quit_road(self):
        session = ea.new_session(*self.address)
        try:
            ending(session, "SIGHUP", lambda session, program: program.send_signal(signal.SIGHUP))
        finally:
            session.close()

    def test_after_kill_9_the_module_gives_the_default_output_back_within_seconds(self):
        session = p.new_session()
        try:
            program = p.launch(session)
            h.wait_for(lambda: program.poll() is not None or VAD in session.default_sink(), 15,
                       "the virtual device as the default output")
            h.require(program.poll() is None, "the program runs (%s)" % program.returncode)
            # The module's looks a second apart: three of them leave a running program's choice alone.
            time.sleep(3.0)
            check(VAD in session.default_sink() and VAD in effective_default(session),
                  "while the program runs the virtual device stays the default output (%s)" % configured(session))
            program.kill()
            program.wait()
            killed = time.monotonic()
            try:
                h.wait_for(lambda: VAD not in session.default_sink(), 10,
                           "the default output to leave the virtual device")
                print("the default output left the virtual device %.2f s after kill -9"
                      % (time.monotonic() - killed), flush=True)
                h.wait_for(lambda: "test_out" in effective_default(session), 10, "the loudspeakers as the default")
                check(True, "after kill -9 the default output leaves the virtual device for the loudspeakers")
            except AssertionError as e:
                check(False, "%s (configured: %s, default: %s)"
                      % (e, configured(session), " ".join(effective_default(session).split())))
        finally:
            session.close()

    def test_the_users_device_unplugged_after_a_quit_the_module_keeps_the_default_off_the_virtual_device(self):
        session = p.new_session()
        user = "low_out"
        try:
            session.run(["pw-cli", "create-node", "adapter",
                         "{ factory.name=support.null-audio-sink node.name=%s node.description=Low-Output "
                         "media.class=Audio/Sink audio.position=[ FL FR ] priority.session=500 "
                         "object.linger=true }" % user])
            session.run(["pw-metadata", "0", "default.configured.audio.sink", '{"name":"%s"}' % user,
                         "Spa:String:JSON"])
            h.wait_for(lambda: user in effective_default(session), 10, "the user's device as the default output")
            program = p.launch(session)
            h.wait_for(lambda: program.poll() is not None or VAD in effective_default(session), 15,
                       "the virtual device as the default output")
            h.require(program.poll() is None, "the program runs (%s)" % program.returncode)
            check(h.stop(program) == 0, "SIGTERM ends the program with 0")
            h.wait_for(lambda: user in effective_default(session), 10, "the user's device as the default again")
            check(user in session.default_sink(), "after the quit the user's device is the configured default (%s)"
                  % configured(session))

            # Unplugged a while after the quit: once the session manager has suspended the idle device
            # (it crashes when a device it is about to suspend goes first).
            h.wait_for(lambda: 'state: "suspended"' in session.run(["pw-cli", "info", user], check=False).stdout, 15,
                       "the user's device to be suspended after the quit")
            session.run(["pw-cli", "destroy", user], check=False)
            unplugged = time.monotonic()
            try:
                h.wait_for(lambda: user not in effective_default(session) and VAD not in effective_default(session)
                           and effective_default(session).strip(), 10,
                           "the default output to leave the unplugged device for another than the virtual device")
                # What the session manager does in the meantime: fall back on the virtual device, or not.
                print("the default output is %s %.2f s after the unplug"
                      % (" ".join(effective_default(session).split()), time.monotonic() - unplugged), flush=True)
                h.wait_for(lambda: "test_out" in effective_default(session), 10, "the loudspeakers as the default")
                check(True, "the user's device unplugged: the default output is the loudspeakers")
                # Three looks of the module: the default stays off the virtual device.
                time.sleep(3.0)
                check(VAD not in effective_default(session), "the default output stays off the virtual device (%s)"
                      % " ".join(effective_default(session).split()))
            except AssertionError as e:
                check(False, "%s (configured: %s, default: %s)"
                      % (e, configured(session), " ".join(effective_default(session).split())))
            check(user in session.default_sink(), "the user's choice stays configured for its return (%s)"
                  % configured(session))
        finally:
            session.close()


def prepare(args):
    p.ARGS = args
    h.require_tools("xdotool", "import", "Xvfb", "pw-metadata")
    h.enter_audio_session(args.module)
    h.serving_address(ea.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "module", "auth-server", "stubs"), prepare)
