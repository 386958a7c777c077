#!/usr/bin/python3
"""The editor of the program a user starts, with sound: Xvfb and xdotool for the display, the private
PipeWire graph of the audio-test harness (a null sink "Test-Output" as the loudspeakers), the program
under pw-jack in a network namespace of its own, the fake account service for the sign-in.

- Slots uploaded by a gRPC client show in the slot list; a click on one makes it the device's active
  slot (GetActiveSlot agrees); the delete question's Cancel keeps the slot, its OK deletes it.
- An output of eight channels chosen in Audio Settings: once it closes, the layout box offers the
  layouts of four channels. Quitting while Audio Settings is open keeps the stored "audioSetup".
- A sign-in against an account host that takes the connection and never answers leaves no gap in a
  tone that plays meanwhile.

Usage: editor_audio_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
                                 --auth-server cloud_fake_auth_server --stubs <python stubs>
"""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as h  # noqa: E402
import editor_peer_test as ui  # noqa: E402

ARGS = h.args
EMAIL = "ada@example.org"
PASSWORD = "correct horse"
BACKGROUND = (0x35, 0x31, 0x30)
# The tone's -12 dBFS through the master gain's start value (-12.5 dB) and a DSP gain of 0 dB.
LEVEL = -12.0 - 12.5
# The device server serves on this address of the test's own namespace.
ADDRESS = "10.232.0.1"
SETUP = '<DEVICESETUP deviceType="JACK" audioOutputDeviceName="Test-Output" audioInputDeviceName=""/>'
check = ui.check


def window_file(session):
    return os.path.join(session.env["XDG_CONFIG_HOME"], "Zolva", "Zolva_Harth_Processor",
                        "ZolvaHarthProcessor.settings")


def stored_values(session):
    try:
        root = ET.parse(window_file(session)).getroot()
    except (OSError, ET.ParseError):
        return {}
    values = {}
    for v in root.iter("VALUE"):
        # XML values are kept as a child element.
        children = list(v)
        values[v.get("name")] = v.get("val") if not children else ET.tostring(children[0], encoding="unicode")
    return values


def new_session(auth_address, authority, seed_setup=True):
    session = h.Session(keep=ARGS.keep)
    session.start_xvfb()
    home = os.path.join(session.root, "home")
    os.makedirs(home)
    session.env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                       ZOLVA_CONNECT_AUTH_TEST_SERVER=auth_address, ZOLVA_CONNECT_LOG_TEST_SERVER=auth_address,
                       ZOLVA_CA_OVERRIDE=authority, ZOLVA_SESSION_KEY_FILE=os.path.join(home, "session.key"))
    if seed_setup:
        path = window_file(session)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        root = ET.Element("PROPERTIES")
        ET.SubElement(root, "VALUE", name="audioSetup", val=SETUP)
        ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)
    return session


def launch(session):
    # The ring reader's every move is a DEBUG record (INFO has a summary a minute).
    program = session.start("program", ["pw-jack", ARGS.program], env=dict(session.env, ZHP_LOG_LEVEL="DEBUG"))
    window = ui.find_window(session, ui.TITLE, 20)
    if window is None:
        raise AssertionError("the main window did not show")
    return program, window, ui.geometry(session, window)


def sign_in(session, origin, password):
    cx, cy = origin[0] + 400, origin[1] + 200
    ui.click(session, cx, cy - 30)
    ui.key(session, "ctrl+a", "BackSpace")
    ui.type_text(session, EMAIL)
    ui.click(session, cx, cy + 20)
    ui.key(session, "ctrl+a", "BackSpace")
    ui.type_text(session, password)
    ui.click(session, cx, cy + 70)


def main_panel_shows(session, origin):
    return ui.pixel(session, origin[0] + 600, origin[1] + 380) != BACKGROUND


def grpc_port(session):
    log = os.path.join(session.env["HOME"], "Zolva", "logs", "ZolvaHarthProcessor", "ZolvaHarthProcessor.log")

    def port():
        try:
            found = re.findall(r"Started gRPC server on port (\d+)", open(log, errors="replace").read())
        except OSError:
            return None
        return int(found[-1]) if found else None
    return h.wait_for(port, 20, "the device server's port")


def slot_rows(session, origin):
    """The pixels of every slot button (one row of the list each), as bytes."""
    rows = []
    for i in range(8):
        # The list sits at (27, 25) in the editor; its buttons at x 50, 195 wide, 41 apart.
        out = subprocess.run(["import", "-window", "root", "-crop",
                              "195x37+%d+%d" % (origin[0] + 77, origin[1] + 34 + 41 * i), "-depth", "8", "rgb:-"],
                             env=session.env, capture_output=True, timeout=20).stdout
        rows.append(out)
    return rows


def slot_centre(origin, i):
    return origin[0] + 174, origin[1] + 52 + 41 * i


def upload(stub, messages, slot, name):
    """A slot built cell by cell over gRPC, as the calibration tool sends it."""
    filters, slots, util = messages
    section = stub.GetSectionInfo(util.Index(i=0), timeout=30)
    stub.BeginFilterTransfer(slots.SlotInfo(slot_index=slot, name=name), timeout=30)
    for c in range(section.num_outputs):
        stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=c, output_idx=c), timeout=30)
        stub.SetCellDRFIR(filters.DRFIR(info=filters.DRFIRInfo(variant=0, samplerate=48000),
                                        fir_lo=filters.FIR(fir_taps=[1.0]), fir_hi=filters.FIR(fir_taps=[1.0])),
                          timeout=30)
    progress = [p.progress for p in stub.EndFilterTransfer(util.Index(i=slot), timeout=60)]
    return bool(progress) and progress[-1] == 1.0


def slot_name(stub, util, slot):
    import grpc
    try:
        return stub.GetSlotInfo(util.Index(i=slot), timeout=10).name
    except grpc.RpcError:
        return ""


def scenario_slots_and_audio_settings(auth_address, authority):
    session = new_session(auth_address, authority)
    try:
        # A second output with eight channels, for Audio Settings to choose.
        session.run(["pw-cli", "create-node", "adapter",
                     "{ factory.name=support.null-audio-sink node.name=eight_out node.description=Eight-Output "
                     "media.class=Audio/Sink audio.position=[ FL FR FC LFE RL RR SL SR ] object.linger=true }"])
        program, window, origin = launch(session)
        sign_in(session, origin, PASSWORD)
        check(h.wait_for(lambda: main_panel_shows(session, origin), 30, "the main panel"), "signed in")

        sys.path.insert(0, ARGS.stubs)
        import grpc
        from zio.endpoint import endpoint_device_pb2_grpc as rpc
        from zio.endpoint import filter_pb2 as filters
        from zio.endpoint import filter_slot_info_pb2 as slots
        from zio.endpoint import utility_messages_pb2 as util
        channel = grpc.insecure_channel("%s:%d" % (ADDRESS, grpc_port(session)))
        grpc.channel_ready_future(channel).result(timeout=20)
        stub = rpc.EndpointDeviceStub(channel)

        # Uploaded slots show: their rows change, the others stay as they were.
        before = slot_rows(session, origin)
        for slot, name in ((0, "Lounge"), (3, "Night")):
            check(upload(stub, (filters, slots, util), slot, name), "slot %d uploaded" % slot)
        changed = h.wait_for(lambda: [i for i, (a, b) in enumerate(zip(before, slot_rows(session, origin))) if a != b]
                             or None, 10, "the slot list to change")
        time.sleep(0.5)
        changed = [i for i, (a, b) in enumerate(zip(before, slot_rows(session, origin))) if a != b]
        check(0 in changed and 3 in changed and not set(changed) - {0, 3},
              "the uploaded slots 0 and 3 show in the list (rows that changed: %s)" % changed)

        # A click switches the device's slot.
        for slot in (3, 0):
            ui.click(session, *slot_centre(origin, slot))
            check(h.wait_for(lambda: stub.GetActiveSlot(util.Void(), timeout=10).i == slot, 10,
                             "GetActiveSlot %d" % slot), "a click on slot %d makes it active (GetActiveSlot)" % slot)

        # Delete asks first: Cancel keeps the slot, OK deletes it.
        delete = (origin[0] + 660, origin[1] + 360)
        for answer, kept in (("Escape", True), ("Return", False)):
            ui.click(session, *delete)
            question = ui.find_window(session, "Delete slot", 10)
            if check(question is not None, "the delete button asks (%s)" % answer):
                session.run(["xdotool", "windowactivate", "--sync", question], check=False)
                ui.key(session, answer)
                check(ui.gone(session, "Delete slot"), "%s closes the question" % answer)
            if kept:
                # The window handles its input in order: once two later clicks have reached the
                # device, a delete that the Cancel set off would have reached it before them.
                for slot in (3, 0):
                    ui.click(session, *slot_centre(origin, slot))
                    check(h.wait_for(lambda: stub.GetActiveSlot(util.Void(), timeout=10).i == slot, 10,
                                     "GetActiveSlot %d" % slot), "a click on slot %d after Cancel" % slot)
                check(slot_name(stub, util, 0) == "Lounge", "Cancel keeps the slot")
            else:
                check(h.wait_for(lambda: slot_name(stub, util, 0) != "Lounge", 10, "the slot to go"),
                      "OK deletes the slot")

        # Audio Settings: the device selector starts one row (24 px) below the top (the band above it
        # is the dialog's background alone, the selector's first row shows below it). An output of
        # eight channels chosen there: once the dialog closes, the editor's layout box offers the
        # layouts that device can play (Quadraphonic), where it offered those of the stereo one.
        ui.choose(session, window, origin, "Audio Settings...")
        dialog = ui.find_window(session, "Audio Settings")
        if check(dialog is not None, "Audio Settings opens"):
            dx, dy = ui.geometry(session, dialog)
            band, first_row = (h.wait_for(lambda: region_colours(session, dx, dy + top, 480, 22), 10,
                                          "the dialog's pixels") for top in (1, 26))
            check(len(band) == 1 and len(first_row) > 1,
                  "Audio Settings has its top margin (%d colours above the selector, %d in its first row)"
                  % (len(band), len(first_row)))
            chosen = choose_output(session, dialog, (dx, dy), "eight_out")
            if check(chosen, "Eight-Output chosen in Audio Settings (the program plays to it)"):
                session.run(["xdotool", "windowactivate", "--sync", dialog], check=False)
                ui.key(session, "Escape")
                check(ui.gone(session, "Audio Settings"), "Escape closes Audio Settings")
                outputs = layout_above(session, window, origin, stub, util)
                check(outputs == 4, "after Audio Settings closed, Quadraphonic can be picked in the layout box "
                      "(the device's section has %s outputs, 4 expected)" % outputs)
            ui.choose(session, window, origin, "Audio Settings...")
            check(ui.find_window(session, "Audio Settings") is not None, "Audio Settings opens again")
        channel.close()
        # Quitting while Audio Settings is open keeps the stored set-up.
        began = time.monotonic()
        code = h.stop(program, signal.SIGTERM, timeout=15)
        check(code == 0 and time.monotonic() - began <= 5.0, "quit with Audio Settings open: exit 0 (%d)" % code)
        values = stored_values(session)
        check("Eight-Output" in values.get("audioSetup", ""), "audioSetup is kept (%s)" % values.get("audioSetup"))
        check("filterState" in values, "the state is stored")
    finally:
        session.close()


def plays_to(session, node):
    """Whether the program's output ports are linked to the sink node of that name."""
    links = session.run(["pw-link", "-l"], check=False).stdout
    return any(line.strip().startswith("|<- JUCEJack:") and previous.startswith(node + ":")
               for previous, line in zip(links.splitlines(), links.splitlines()[1:]))


def choose_output(session, dialog, corner, node):
    """Steps the output device box with the keyboard (its order is the audio system's) until the
    program plays to the sink `node`; False after every entry was tried."""
    x, y = corner
    # The box: the selector's first row (24 px below the top, 15 px into the selector), in its
    # right-hand column (from 35 % of the 500 px width), left of the Test button.
    box = (x + 280, y + 24 + 15 + 12)
    for _ in range(8):
        session.run(["xdotool", "windowactivate", "--sync", dialog], check=False)
        ui.click(session, *box)
        ui.key(session, "Down", "Return")
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            if plays_to(session, node):
                return True
            time.sleep(0.2)
    return False


def layout_above(session, window, origin, stub, util):
    """Opens the layout box at the editor's top right and takes, with the keyboard, the first enabled
    layout above the one in use (the box lists them by name: Quadraphonic, four channels, comes
    right above Stereo and Mono further up); the number of outputs the device's section then has."""
    session.run(["xdotool", "windowactivate", "--sync", window], check=False)
    pid = h.desktop.window_pid(session, window)
    menu = h.desktop.open_menu(session, pid, origin[0] + 800 - 75, origin[1] + 10)
    time.sleep(h.desktop.MENU_GUARD_S)
    ui.key(session, "Up", "Return")
    h.wait_for(lambda: menu not in h.desktop.pid_windows(session, pid), 10, "the layout box to close")
    outputs = None
    deadline = time.monotonic() + 10.0
    while time.monotonic() < deadline:
        outputs = stub.GetSectionInfo(util.Index(i=0), timeout=30).num_outputs
        if outputs != 2:
            break
        time.sleep(0.2)
    return outputs


def region_colours(session, x, y, width, height):
    out = session.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), "-depth", "8",
                       "txt:-"], check=False).stdout
    return set(re.findall(r"#([0-9A-Fa-f]{6})", out))


class SilentHost:
    """Takes TCP connections and never answers: an account service that hangs."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.held = []
        self.accepted = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            self.held.append(connection)
            self.accepted += 1

    def close(self):
        self.server.close()
        for c in self.held:
            c.close()


def disturbances(session):
    """The dropouts reported while the tone plays: xruns the program's audio device reported, the
    ring reader's resynchronisations and realignments (the program logs each), and graph cycles
    the virtual device's helper missed and made up with silence (it reports each, from the graph's
    clock)."""
    text = session.program_log()
    helper_log = os.path.join(os.environ.get("ZHP_AUDIO_SESSION_DIR", ""), "vad_sink.log")
    try:
        with open(helper_log, errors="replace") as f:
            missed = f.read().count("skipped graph cycles made up with silence")
    except OSError:
        missed = 0
    # The reader's record comes at each late pull too: a pull the audio thread made late within its
    # cycle, which the graph did not count late and after which the reader kept its distance, is no
    # dropout. Its realignments (and resynchronisations) are.
    records = re.findall(r"(?:Ring reader|in all): \d+ late pulls, \d+ resyncs, (\d+) realigns", text)
    realigns = int(records[-1]) if records else 0
    return (len(re.findall(r"Audio device xruns: \d+", text)) + text.count("updateRingBufferOffset") + realigns
            + missed)


def silent_host_take(auth_address, authority):
    """One start of the program against the silent host, a tone played through the sign-in's wait
    and recorded; what the checks need, and whether the program logged a dropout meanwhile."""
    silent = SilentHost()
    address = re.sub(r":\d+$", ":%d" % silent.port, auth_address)
    session = new_session(address, authority)
    try:
        program, window, origin = launch(session)
        h.wait_for(lambda: "vad_UID" in session.default_sink(), 15, "the virtual device as the default output")
        tone = os.path.join(session.root, "tone.wav")
        h.write_tone(tone, 24.0, dbfs=-12.0)
        wav = os.path.join(session.root, "out.wav")
        # The recorder and the player at the graph's real-time priority, as in every take: a busy
        # machine late to wake either drops a quantum from their queues, unseen by the profiler.
        recorder = session.start("pw-record", h.realtime(["pw-record", "--target", "test_out", "-P",
                                                          "{ stream.capture.sink = true }", "--rate", "48000",
                                                          "--channels", "2", "--format", "f32", wav]))
        time.sleep(0.8)
        before = disturbances(session)
        # A cycle that any node of the take misses (the program, the sink helper, the player, the
        # recorder) drops or shifts a quantum on its way without any of them saying so: the graph's
        # profiler does.
        graph = h.LateCycles(session, lambda pid, node: True)
        player = session.start("pw-play", h.realtime(["pw-play", tone]))
        played = time.monotonic()
        time.sleep(2.0)
        began = time.monotonic()
        sign_in(session, origin, PASSWORD)
        # The error panel covers the editor once the sign-in gives up.
        answered = h.wait_for(lambda: max(ui.pixel(session, origin[0] + 20, origin[1] + 380)) < 0x20, 40,
                              "the error panel")
        ended = time.monotonic()
        print("the sign-in gave up after %.1f s" % (ended - began), flush=True)
        player.wait(timeout=60)
        time.sleep(0.5)
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)
        graph.stop()
        # Late cycles count where they can reach the measured wait (the profiler places a cycle
        # within a few hundredths of a second, or a tenth when busy).
        late = [(at, name) for at, name in graph.late_at(every=True) if began + 1.0 <= at <= ended + 0.5]
        disturbed = disturbances(session) - before + len(late)
        result = dict(answered=answered, accepted=silent.accepted, waited=ended - began, disturbed=disturbed,
                      channels=[])
        rate, channels = h.read_wav(wav)
        start = h.onset(channels[0])
        result["heard"] = start is not None
        if start is not None:
            # The wait for the host, placed in the recording by the tone's start (the click itself
            # comes after the typing, so the window begins a little late and ends a little early).
            first = start + int((began - played + 1.5) * rate)
            last = min(start + int((ended - played - 0.5) * rate), start + int(23.5 * rate))
            result["seconds"] = (last - first) / rate
            for c, samples in enumerate(channels):
                m = h.measure(samples, rate, first, last - first)
                print("channel %d during the wait: %.1f Hz, %.2f dBFS, %d gap(s), %d click(s)%s"
                      % (c, m["frequency"], m["level"], m["gaps"], len(m["clicks"]),
                         "".join(" %.3f" % ((i - start) / rate) for i in m["clicks"][:8])), flush=True)
                result["channels"].append(m)
            # Where the graph's late cycles fell, on the same time line (the tone's start), to tell a
            # click the graph reported from one it did not.
            for at, name in late[:8]:
                print("late cycle of %s at %.3f s" % (name, at - played), flush=True)
        result["exit"] = h.stop(program, signal.SIGTERM, timeout=20)
        # What the program said of the sign-in, for a failure's message: a sign-in that never reached
        # the host ended before it, and says why here.
        said = re.compile(r"logInReloadData|zc_user_login|LibZC|showSignInError|\[logZc\]")
        result["sign_in_log"] = [line[:200] for line in session.program_log().splitlines() if said.search(line)][-8:]
        return result
    finally:
        session.close()
        silent.close()


def scenario_silent_account_host(auth_address, authority):
    # Taken again only when the tone failed where the program logged an xrun or a ring
    # resynchronisation, or the graph reported a node late during the wait; the sign-in's own
    # verdicts no dropout excuses.
    def one(take):
        result = silent_host_take(auth_address, authority)
        disturbed = result["disturbed"]
        return result, ["%d dropout(s) of the graph or the ring" % disturbed] if disturbed else []

    def verdicts(result):
        waited = result["answered"] and result["accepted"] >= 1 and result["waited"] > 5.0
        found = [(waited, "the sign-in waited for the silent host and gave up (%d connection(s), %.1f s)%s"
                  % (result["accepted"], result["waited"], "" if waited else "; the program's log of it:\n  "
                     + "\n  ".join(result["sign_in_log"])), None),
                 (result["exit"] == 0, "the program quits", None),
                 (result["heard"], "the tone reaches the loudspeakers")]
        for c, m in enumerate(result["channels"]):
            # The tone's -12 dBFS through the master gain's start value (-12.5 dB).
            found.append((not m["gaps"] and not m["clicks"] and abs(m["frequency"] - 1000) < 10 and
                          abs(m["level"] - LEVEL) <= 0.5,
                          "channel %d plays on through the %.0f s wait for the host without a gap or click (%.1f Hz, "
                          "%.1f dBFS, %d gap(s), %d click(s))" % (c, result["seconds"], m["frequency"], m["level"],
                                                                   m["gaps"], len(m["clicks"]))))
        return found
    h.check_judged(one, verdicts, "the wait for a silent host", attempts=5)


class EditorWithSound(h.PeerTest):
    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen([ARGS.auth_server, EMAIL, PASSWORD], stdout=subprocess.PIPE,
                                      stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.address, cls.authority = h.account_service_address(cls.server)

    @classmethod
    def tearDownClass(cls):
        h.stop_account_service(cls.server)

    def test_uploaded_slots_show_and_audio_settings_keep_the_setup(self):
        scenario_slots_and_audio_settings(self.address, self.authority)

    def test_a_tone_plays_on_without_a_gap_through_a_sign_in_that_hangs(self):
        scenario_silent_account_host(self.address, self.authority)


def prepare(args):
    h.require_tools("xdotool", "import", "Xvfb")
    h.enter_audio_session(args.helper)
    h.serving_address(ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper", "auth-server", "stubs"), prepare)
