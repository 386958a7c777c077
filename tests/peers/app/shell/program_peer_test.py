#!/usr/bin/python3
"""The program a user starts, driven from outside: Xvfb for the display, a private PipeWire graph
with the virtual device's helper and a null sink "Test-Output" as the loudspeakers, the program
under pw-jack in a network namespace of its own (with one dummy interface, so the model's device
server has an address to listen on; X still reaches Xvfb through its socket).

Usage: program_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink --run scripts/run
"""

import os
import re
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as h  # noqa: E402

# The device server serves on this address of the test's own namespace.
ADDRESS = "10.231.0.1"
TITLE = "Zolva Harth Processor"
BACKGROUND = (0x35, 0x31, 0x30)
ARGS = h.args
check = h.check


def window_file(session):
    return os.path.join(session.env["XDG_CONFIG_HOME"], "Zolva", "Zolva_Harth_Processor",
                        "ZolvaHarthProcessor.settings")


def app_settings_file(session):
    return os.path.join(session.env["XDG_CONFIG_HOME"], "Zolva", "Zolva_Harth_Processor.config")


def read_values(path):
    """The key/value pairs of a JUCE properties file, or None when it does not parse."""
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return None
    values = {}
    for v in root.iter("VALUE"):
        # XML values are kept as a child element.
        children = list(v)
        values[v.get("name")] = v.get("val") if not children else ET.tostring(children[0], encoding="unicode")
    return values


def seed(session, values):
    path = window_file(session)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    root = ET.Element("PROPERTIES")
    for key, value in values.items():
        ET.SubElement(root, "VALUE", name=key, val=value)
    ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)


def new_session():
    """A fresh configuration folder and display on the harness's graph."""
    session = h.Session(keep=ARGS.keep)
    session.start_xvfb()
    return session


def launch(session, name="program"):
    return session.start(name, ["pw-jack", ARGS.program])


def visible_windows(session, process):
    out = session.run(["xdotool", "search", "--onlyvisible", "--pid", str(process.pid)], check=False).stdout
    return [w for w in out.split() if w]


def main_window(session, process, timeout=15):
    last = {}

    def find():
        out = session.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE], check=False).stdout
        ids = out.split()
        if ids:
            # The window is mapped at the framework's first size (128 x 128 at the screen's corner)
            # and placed a few milliseconds later: it is found once two looks agree on its place.
            try:
                place = geometry(session, ids[0])
            except (subprocess.CalledProcessError, KeyError, ValueError):
                return None
            settled = last.get(ids[0]) == place
            last[ids[0]] = place
            return ids[0] if settled else None
        # A program that ended shows no window later: say how it ended instead of waiting out the time.
        if process.poll() is not None:
            raise AssertionError("the program ended with %s before its window showed; its output ends:\n%s"
                                 % (process.returncode, session.output_tail(process)))
        return None
    return h.wait_for(find, timeout, "the window '%s'" % TITLE)


def geometry(session, window):
    out = session.run(["xdotool", "getwindowgeometry", "--shell", window]).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def pixel(session, x, y):
    out = session.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"]).stdout
    match = re.search(r"#([0-9A-Fa-f]{6})", out)
    value = int(match.group(1), 16)
    return (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF


def ring_device_name(session):
    with open("/dev/shm" + session.env["ZHP_VAD_SHM_NAME"], "rb") as f:
        f.seek(24)
        return f.read(64).split(b"\0", 1)[0].decode("utf-8", "replace")


def scenario_without_display_or_pipewire():
    session = h.Session(keep=ARGS.keep)
    try:
        result = session.run([ARGS.program], check=False, timeout=10)
        lines = [l for l in result.stderr.splitlines() if l.strip()]
        check(result.returncode != 0 and len(lines) == 1 and "display" in lines[0],
              "without a display the program says so in one line and fails (%d: %s)" % (result.returncode, lines))
        result = session.run([ARGS.run], check=False, timeout=30)
        lines = [l for l in (result.stdout + result.stderr).splitlines() if l.strip()]
        check(result.returncode != 0 and len(lines) == 1 and "display" in lines[0],
              "scripts/run without a display: one line, non-zero (%s)" % lines)
        session.start_xvfb()
        # No PipeWire: a runtime folder where no server listens.
        nowhere = os.path.join(session.root, "no-pipewire")
        os.makedirs(nowhere)
        env = dict(session.env, XDG_RUNTIME_DIR=nowhere, PIPEWIRE_RUNTIME_DIR=nowhere)
        result = session.run([ARGS.run], check=False, timeout=30, env=env)
        lines = [l for l in (result.stdout + result.stderr).splitlines() if l.strip()]
        check(result.returncode != 0 and len(lines) == 1 and "PipeWire" in lines[0],
              "scripts/run without PipeWire: one line, non-zero (%s)" % lines)
    finally:
        session.close()


def scenario_first_start():
    session = new_session()
    try:
        began = time.monotonic()
        program = launch(session)
        window = main_window(session, program)
        mapped = time.monotonic() - began
        print("the window mapped after %.2f s (target 2 s)" % mapped, flush=True)
        check(len(visible_windows(session, program)) == 1, "no tray: one mapped window")

        x, y, width, height = geometry(session, window)
        check((width, height) == (800, 400), "the window has the editor's size (%dx%d)" % (width, height))
        check(abs(x - (1280 - width) // 2) <= 2 and abs(y - (800 - height) // 2) <= 40,
              "a first start is centred (%d, %d)" % (x, y))
        try:
            h.wait_for(lambda: pixel(session, x + width - 60, y + 60) == BACKGROUND, 10, "the theme's background")
        except AssertionError:
            pass
        colour = pixel(session, x + width - 60, y + 60)
        check(colour == BACKGROUND, "the window shows the theme's background (%s)" % (colour,))

        # The computer's sound reaches the loudspeakers through the processor.
        h.wait_for(lambda: ring_device_name(session) == "Test-Output", 10, "the ring to name Test-Output")
        h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
        tone = os.path.join(session.root, "tone.wav")
        h.write_tone(tone, 2.0)
        wav = os.path.join(session.root, "out.wav")
        recorder = session.start("pw-record", ["pw-record", "--target", "test_out", "-P",
                                               "{ stream.capture.sink = true }", "--rate", "48000", "--channels", "2",
                                               "--format", "f32", wav])
        time.sleep(0.8)
        session.run(["pw-play", tone], check=False, timeout=30)
        time.sleep(0.8)
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)
        rate, channels = h.read_wav(wav)
        start = h.onset(channels[0])
        check(start is not None, "a pw-play tone reaches the null sink")
        if start is not None:
            m = h.measure(channels[0], rate, start + rate // 10, rate)
            check(abs(m["frequency"] - 1000) < 10, "at 1 kHz (%.1f Hz)" % m["frequency"])

        # A second launch hands over to the first and ends; the first keeps one device server.
        ports_before = h.listening(program.pid)
        began = time.monotonic()
        second = launch(session, "second")
        code = second.wait(timeout=10)
        check(code == 0 and time.monotonic() - began < 2.0,
              "a second launch exits 0 within 2 s (%d, %.2f s)" % (code, time.monotonic() - began))
        check(len(h.listening(program.pid)) == len(ports_before) and len(ports_before) >= 1,
              "one device server keeps listening (%s)" % ports_before)

        # SIGTERM stores the state and quits within 3 s.
        began = time.monotonic()
        code = h.stop(program, signal.SIGTERM, timeout=10)
        check(code == 0 and time.monotonic() - began <= 3.0, "SIGTERM: exit 0 within 3 s (%d)" % code)
        values = read_values(window_file(session)) or {}
        check("filterState" in values and "windowPosition" in values, "filterState and windowPosition stored")
        check("audioSetup" not in values, "no audioSetup after a first start")
        check(not os.path.exists(app_settings_file(session)), "no application settings file")
        first_state = values.get("filterState")

        # The state survives a restart.
        program = launch(session)
        main_window(session, program)
        time.sleep(1.0)
        h.stop(program, signal.SIGTERM, timeout=10)
        values = read_values(window_file(session)) or {}
        check(values.get("filterState") == first_state, "the stored state survives a restart unchanged")
    finally:
        session.close()


def scenario_seeded_settings():
    session = new_session()
    try:
        setup = ('<DEVICESETUP deviceType="JACK" audioOutputDeviceName="Test-Output" audioInputDeviceName=""/>')
        seed(session, {"windowPosition": "100 120 800 400", "audioSetup": setup})
        program = launch(session)
        window = main_window(session, program)
        x, y, _, _ = geometry(session, window)
        check(abs(x - 100) <= 2 and abs(y - 120) <= 40, "a seeded windowPosition restores (%d, %d)" % (x, y))
        h.wait_for(lambda: ring_device_name(session) == "Test-Output", 10, "the ring to name Test-Output")

        # (The chosen sink going and coming back is window_peer_test.py's.)
        h.wait_for(lambda: "filterState" in (read_values(window_file(session)) or {}), 15, "the first stored state")

        # SIGKILL leaves a readable file with the last stored state.
        program.send_signal(signal.SIGKILL)
        program.wait(timeout=10)
        values = read_values(window_file(session))
        check(values is not None and "filterState" in values, "after SIGKILL the file is readable and holds the state")
        check(values is not None and values.get("audioSetup", "").find("Test-Output") >= 0,
              "the seeded JACK audioSetup stays")
    finally:
        session.close()


class Program(h.PeerTest):
    def test_without_display_or_pipewire_it_says_why(self):
        scenario_without_display_or_pipewire()

    def test_a_first_start_centres_plays_stores_and_runs_once(self):
        scenario_first_start()

    def test_seeded_settings_are_kept(self):
        scenario_seeded_settings()


def prepare(args):
    h.require_tools("xdotool", "import", "Xvfb")
    h.enter_audio_session(args.helper)
    h.serving_address(ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper", "run"), prepare)
