#!/usr/bin/python3
"""The program's window, tray icon and output device, driven from outside under Xvfb on the private
PipeWire graph (see program_peer_test.py, whose helpers this test shares):

- without a tray manager the program maps exactly one window on the display;
- with a tray manager (trayer) the icon docks in it, and the tray menu's items hide, show and quit;
- WM_DELETE_WINDOW, sent as a window manager sends it, hides the window when "closeMinimizeToTray"
  is set (a second launch brings it back), and otherwise quits storing the state;
- the chosen output sink destroyed and made again: the processor is linked to it again within 2 s,
  and an unchanged processor state is written to the settings file once, however often it is checked.

Usage: window_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402

check = h.check

# Xlib from Debian's python3-xlib: the scripts run under /usr/bin/python3 as separate clients.
XLIB_PYTHON = "/usr/bin/python3"
# How long the program may take to hide or show its window after a request: the check is that it
# does, and a busy machine (every processor loaded beside the display) took more than 10 s.
WINDOW_STEP_S = 30

# Atoms a window manager interns when it starts. JUCE looks WM_PROTOCOLS and WM_DELETE_WINDOW up
# only if they exist when it opens the display: on a bare X server nobody has made them, so the
# stand-in must run before the program, and keep its connection (the server forgets its atoms when
# the last client leaves).
WM_STAND_IN = r"""
import sys
from Xlib import display
d = display.Display()
for name in ("WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "WM_STATE", "WM_CHANGE_STATE",
             "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE"):
    d.intern_atom(name)
d.sync()
print("ready", flush=True)
sys.stdin.read()
"""

# Sends WM_DELETE_WINDOW as a window manager does: only to a window that lists the protocol in its
# WM_PROTOCOLS, as a ClientMessage with no event mask (delivered to the window's owner).
DELETE_WINDOW = r"""
import sys
from Xlib import display, protocol, X, Xatom
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
listed = w.get_full_property(protocols, Xatom.ATOM)
if listed is None or delete not in listed.value:
    print("the window does not take WM_DELETE_WINDOW")
    sys.exit(3)
e = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
w.send_event(e, event_mask=0)
d.flush()
"""

# The viewable windows: "top" lists the root's viewable children; "under <id>" lists the viewable
# windows below a window (any depth) with the _NET_WM_PID each carries.
WINDOWS = r"""
import sys
from Xlib import display, X, Xatom
d = display.Display()
root = d.screen().root
pid_atom = d.intern_atom("_NET_WM_PID")

def row(w):
    # A window can go while it is looked at: it is then simply not listed.
    try:
        if w.get_attributes().map_state != X.IsViewable:
            return None
        g = w.get_geometry()
        value = w.get_full_property(pid_atom, Xatom.CARDINAL)
        return "%d %d %d %d" % (w.id, value.value[0] if value else 0, g.width, g.height)
    except Exception:
        return None

def walk(w, deep):
    try:
        children = w.query_tree().children
    except Exception:
        return
    for c in children:
        line = row(c)
        if line:
            print(line)
            if deep:
                walk(c, deep)

if sys.argv[1] == "top":
    walk(root, False)
else:
    walk(d.create_resource_object("window", int(sys.argv[2])), True)
print("done")
"""

TRAY_OWNER = r"""
from Xlib import display
d = display.Display()
print(d.get_selection_owner(d.intern_atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())))
"""

# A tray manager's stand-in for what trayer never does: it owns the tray and answers dock requests
# with the size it is given on the command line ("0": it never takes an icon), refusing every other
# size the icon asks for. It maps a docked icon when its _XEMBED_INFO asks to be mapped (XEmbed) and
# prints what happens, with the time.
TRAY_STAND_IN = r"""
import sys, time
from Xlib import display, X, protocol
size = int(sys.argv[1])
""" + h.desktop.TRAY_STAND_IN_START + r"""print("ready", flush=True)
while True:
    e = d.next_event()
    if e.type == X.ClientMessage and e.client_type == opcode and e.data[1][1] == 0:
        icon = d.create_resource_object("window", e.data[1][2])
        flags = icon.get_full_property(info, info)
        print("request %.3f flags %s" % (time.monotonic(), list(flags.value) if flags else None), flush=True)
        if size:
            icon.change_attributes(event_mask=X.PropertyChangeMask)
            icon.reparent(tray, 1, 1)
            icon.configure(width=size, height=size)
            d.flush()
            print("docked %.3f" % time.monotonic(), flush=True)
    elif e.type == X.ConfigureRequest:
        print("asked %dx%d" % (e.width, e.height), flush=True)
    elif e.type == X.PropertyNotify and e.atom == info:
        flags = e.window.get_full_property(info, info)
        if flags and len(flags.value) > 1 and flags.value[1] & 1:
            e.window.map()
            g = e.window.get_geometry()
            d.flush()
            print("mapped %.3f %dx%d" % (time.monotonic(), g.width, g.height), flush=True)
"""


def xlib(session, script, *args, check_status=False):
    return session.run([XLIB_PYTHON, "-c", script] + [str(a) for a in args], check=check_status)


def viewable_windows(session, under=None):
    """(id, pid, width, height) of the viewable top-level windows, or of those below `under`."""
    def listed():
        result = xlib(session, WINDOWS, *(["under", under] if under else ["top"]))
        return result if result.stdout.rstrip().endswith("done") else None
    result = h.wait_for(listed, 20, "a list of the display's windows", interval=0.2)
    rows = []
    for line in result.stdout.split("\n"):
        fields = line.split()
        if len(fields) == 4:
            rows.append(tuple(int(f) for f in fields))
    return rows


def start_wm_stand_in(session):
    stand_in = session.start("wm", [XLIB_PYTHON, "-c", WM_STAND_IN], stdin=subprocess.PIPE)
    h.wait_for(lambda: "ready" in open(os.path.join(session.root, "wm.log")).read(), 10, "the window manager stand-in")
    return stand_in


def send_delete_window(session, window):
    # JUCE lists its protocols right after it maps the window: a window manager reads them on the
    # map request, a moment later too.
    def sent():
        result = xlib(session, DELETE_WINDOW, window)
        return result if result.returncode == 0 else None
    try:
        h.wait_for(sent, 10, "the window to take WM_DELETE_WINDOW", interval=0.2)
        return check(True, "WM_DELETE_WINDOW sent")
    except AssertionError as e:
        result = xlib(session, DELETE_WINDOW, window)
        return check(False, "%s (%s%s)" % (e, result.stdout.strip(), result.stderr.strip()[-300:]))


def window_shown(session, program):
    return p.visible_windows(session, program)


def scenario_no_tray_one_window():
    session = p.new_session()
    try:
        start_wm_stand_in(session)
        program = p.launch(session)
        window = p.main_window(session, program)
        # The tray watch runs on a timer: give it a few rounds to go wrong (a stray icon window).
        time.sleep(2.0)
        top = viewable_windows(session)
        check(len(top) == 1 and top[0][0] == int(window),
              "no tray: one mapped window on the display, the main window (%s)" % (top,))
        h.stop(program, signal.SIGTERM)
    finally:
        session.close()


def scenario_window_manager_close():
    session = p.new_session()
    try:
        start_wm_stand_in(session)

        # "closeMinimizeToTray": the close hides the window and the program keeps running.
        p.seed(session, {"closeMinimizeToTray": "1"})
        program = p.launch(session)
        window = p.main_window(session, program)
        if send_delete_window(session, window):
            try:
                h.wait_for(lambda: not window_shown(session, program), WINDOW_STEP_S, "the window to hide")
                check(program.poll() is None, "WM_DELETE_WINDOW with closeMinimizeToTray hides and keeps running")
            except AssertionError as e:
                check(False, "WM_DELETE_WINDOW with closeMinimizeToTray: %s" % e)
            # Without a tray a second launch is the way back.
            second = p.launch(session, "second")
            check(second.wait(timeout=10) == 0, "the second launch ends with 0")
            try:
                h.wait_for(lambda: window_shown(session, program), WINDOW_STEP_S, "the window to come back")
                check(True, "a second launch shows the hidden window")
            except AssertionError as e:
                check(False, str(e))
        code = h.stop(program, signal.SIGTERM)
        check(code == 0, "SIGTERM ends the program with 0 (%d)" % code)

        # Without the flag the close quits, storing the state.
        os.remove(p.window_file(session))
        p.seed(session, {"windowPosition": "40 60 800 400"})
        program = p.launch(session)
        window = p.main_window(session, program)
        if send_delete_window(session, window):
            try:
                code = program.wait(timeout=10)
            except Exception:
                code = None
            values = p.read_values(p.window_file(session)) or {}
            check(code == 0 and "filterState" in values and values.get("windowPosition", "").startswith("40 60 "),
                  "WM_DELETE_WINDOW without closeMinimizeToTray quits with 0, storing the state (%s, %s)"
                  % (code, sorted(values)))
        h.stop(program, signal.SIGTERM)
    finally:
        session.close()


def tray_owned(session):
    return xlib(session, TRAY_OWNER).stdout.strip() not in ("", "0", "None")


def colours(session, x, y, width, height):
    out = session.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), "-depth", "8",
                       "txt:-"]).stdout
    return set(re.findall(r"#([0-9A-Fa-f]{6})", out))


def pixels(session, x, y, width, height):
    """{(x, y): (r, g, b)} of a screen area, x and y from its top-left corner."""
    out = session.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), "-depth", "8",
                       "txt:-"]).stdout
    found = {}
    for px, py, hexa in re.findall(r"^(\d+),(\d+):.*?#([0-9A-Fa-f]{6})", out, re.M):
        found[(int(px), int(py))] = tuple(int(hexa[i:i + 2], 16) for i in (0, 2, 4))
    return found


# The tray picture (three orange bars on the window's background) at 20 x 20: two points of the
# background and one inside each bar, away from their blended edges.
BACKGROUND, ORANGE = (0x35, 0x31, 0x30), (0xEC, 0x70, 0x24)
ICON_PROBES = [((1, 1), BACKGROUND), ((3, 6), BACKGROUND), ((4, 15), ORANGE), ((15, 10), ORANGE), ((15, 16), ORANGE)]


def icon_mismatch(session, icon_id):
    """None when the icon shows its picture at the probed pixels, else what it shows there."""
    ix, iy, iw, ih = p.geometry(session, str(icon_id))
    shown = pixels(session, ix, iy, iw, ih)
    wrong = [(at, shown.get(at)) for at, want in ICON_PROBES
             if shown.get(at) is None or any(abs(a - b) > 4 for a, b in zip(shown[at], want))]
    return wrong or None


def menu_window(session, program, known):
    windows = [w for w in p.visible_windows(session, program) if w not in known]
    return windows[-1] if windows else None


def scenario_tray():
    if shutil.which("trayer") is None:
        check(False, "the tray: trayer is missing (scripts/setup installs it)")
        return
    session = p.new_session()
    try:
        session.start("trayer", ["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "64",
                                 "--height", "22", "--SetDockType", "false", "--SetPartialStrut", "false"])
        h.wait_for(lambda: tray_owned(session), 10, "trayer to own the tray")
        tray = h.wait_for(lambda: (session.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"],
                                               check=False).stdout.split() or [None])[0], 10, "trayer's window")
        program = p.launch(session)
        main = p.main_window(session, program)

        def icons():
            return [w for w in viewable_windows(session, under=tray) if w[1] == program.pid]
        try:
            icon = h.wait_for(icons, 10, "the icon in the tray")[0]
            # A panel of 22 pixels gives its icons 20: the icon asks for 20 x 20 and gets it. The tray
            # lays a new icon out in steps, so its size is read once it has settled (5 s at most).
            settle = time.monotonic() + 5
            print("the icon first seen at %dx%d" % (icon[2], icon[3]), flush=True)
            while (icon[2], icon[3]) != (20, 20) and time.monotonic() < settle:
                time.sleep(0.1)
                icon = (icons() or [icon])[0]
            check((icon[2], icon[3]) == (20, 20), "the tray icon docks in the tray at 20 x 20 (%dx%d)"
                  % (icon[2], icon[3]))
            try:
                h.wait_for(lambda: icon_mismatch(session, icon[0]) is None, 10, "the icon's picture")
                check(True, "the tray icon shows its picture's pixels")
            except AssertionError:
                check(False, "the tray icon shows its picture's pixels (%s)" % icon_mismatch(session, icon[0]))
        except AssertionError as e:
            check(False, str(e))
            return
        top = [w for w in viewable_windows(session) if w[1] == program.pid]
        check(len(top) == 1 and top[0][0] == int(main), "with a tray the program maps only its main window (%s)" % top)

        def choose(item):
            known = set(p.visible_windows(session, program))
            ix, iy, iw, ih = p.geometry(session, str(icon[0]))
            session.run(["xdotool", "mousemove", str(ix + iw // 2), str(iy + ih // 2), "click", "1"])
            menu = h.wait_for(lambda: menu_window(session, program, known), 10, "the tray menu")
            mx, my, mw, mh = p.geometry(session, menu)
            # Two items around a separator: the first near the top, the last near the bottom.
            y = my + 14 if item == "first" else my + mh - 14
            session.run(["xdotool", "mousemove", str(mx + mw // 2), str(y)])
            time.sleep(0.3)
            session.run(["xdotool", "click", "1"])

        try:
            choose("first")
            h.wait_for(lambda: main not in p.visible_windows(session, program), 10, "Minimize to Tray")
            check(program.poll() is None, "the tray menu's first item hides the window")
            choose("first")
            h.wait_for(lambda: p.visible_windows(session, program) and p.main_window(session, program, 1), 10,
                       "Show Zolva Harth Processor")
            check(True, "the tray menu's first item shows it again")
            choose("last")
            code = program.wait(timeout=10)
            values = p.read_values(p.window_file(session)) or {}
            check(code == 0 and "filterState" in values, "the tray menu's Quit quits storing the state (%d)" % code)
        except AssertionError as e:
            check(False, "the tray menu: %s" % e)
    finally:
        session.close()


def scenario_trays_that_keep_or_refuse():
    """A tray that keeps another size shows the icon at that size after a while (unmapped until then),
    and a tray that never takes the icon is told of in the log; neither leaves a stray window."""
    for size in (16, 0):
        session = p.new_session()
        try:
            start_wm_stand_in(session)
            stand_in = session.start("tray", [XLIB_PYTHON, "-c", TRAY_STAND_IN, str(size)])
            log = os.path.join(session.root, "tray.log")
            h.wait_for(lambda: "ready" in open(log).read(), 10, "the tray stand-in")
            logged = len(session.program_log())
            program = p.launch(session)
            p.main_window(session, program)
            if size:
                text = h.wait_for(lambda: (lambda t: t if "mapped" in t else None)(open(log).read()), 10,
                                  "the stand-in to map the icon")
                print(text, flush=True)
                request = re.search(r"request \S+ flags \[0, 0\]", text)
                check(request is not None, "the dock request comes from an icon that asks not to be mapped yet")
                docked = float(re.search(r"docked (\S+)", text).group(1))
                mapped = re.search(r"mapped (\S+) (\d+)x(\d+)", text)
                check("asked 20x20" in text, "the icon asks the tray for 20 x 20")
                check(float(mapped.group(1)) - docked > 1.0 and mapped.group(2, 3) == ("16", "16"),
                      "a tray that keeps 16 x 16 shows the icon at that size after a while (%.2f s, %sx%s)"
                      % (float(mapped.group(1)) - docked, mapped.group(2), mapped.group(3)))
            else:
                h.wait_for(lambda: "The system tray did not take the icon" in session.program_log()[logged:], 20,
                           "the warning that the tray did not take the icon")
                check(True, "a tray that never takes the icon is told of in the log")
            top = [w for w in viewable_windows(session) if w[1] == program.pid]
            check(len(top) == 1, "only the main window is on the desktop (%s)" % top)
            h.stop(program)
            h.stop(stand_in)
        except AssertionError as e:
            check(False, "a tray stand-in sized %d: %s" % (size, e))
        finally:
            session.close()


def start_trayer(session, name):
    process = session.start(name, ["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                                   "--width", "64", "--height", "22", "--SetDockType", "false",
                                   "--SetPartialStrut", "false"])
    h.wait_for(lambda: tray_owned(session), 10, "%s to own the tray" % name)
    tray = h.wait_for(lambda: (session.run(["xdotool", "search", "--onlyvisible", "--pid", str(process.pid)],
                                           check=False).stdout.split() or [None])[0], 10, "%s's window" % name)
    return process, tray


def scenario_tray_comes_and_goes():
    """A tray that starts after the program, goes, and another that comes: the icon docks in each,
    and none of the program's windows is left on the desktop in between, with the window hidden."""
    if shutil.which("trayer") is None:
        check(False, "the tray: trayer is missing (scripts/setup installs it)")
        return
    session = p.new_session()
    try:
        start_wm_stand_in(session)
        p.seed(session, {"closeMinimizeToTray": "1"})
        program = p.launch(session)
        window = p.main_window(session, program)
        if not send_delete_window(session, window):
            return
        h.wait_for(lambda: not window_shown(session, program), WINDOW_STEP_S, "the window to hide")
        time.sleep(1.0)
        for n in range(2):
            name = "trayer%d" % n
            trayer, tray = start_trayer(session, name)
            try:
                h.wait_for(lambda: [w for w in viewable_windows(session, under=tray) if w[1] == program.pid], 5,
                           "the icon in %s" % name)
                check(True, "the icon docks in %s, which started after the program" % name)
            except AssertionError as e:
                check(False, str(e))
            h.stop(trayer)
            h.wait_for(lambda: not tray_owned(session), 10, "%s to leave the tray" % name)
            time.sleep(1.0)
            left = [w for w in viewable_windows(session) if w[1] == program.pid]
            check(not left, "%s gone: no window of the program on the desktop (%s)" % (name, left))
        check(program.poll() is None, "the program runs on")
        h.stop(program, signal.SIGTERM)
    finally:
        session.close()


class FileVersions(threading.Thread):
    """Every version the settings file goes through, read each time its stamp or size changes."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.versions = []
        self.running = True

    def run(self):
        last = None
        while self.running:
            try:
                st = os.stat(self.path)
                key = (st.st_mtime_ns, st.st_size, st.st_ino)
            except OSError:
                key = None
            if key is not None and key != last:
                values = p.read_values(self.path)
                if values is not None:
                    last = key
                    self.versions.append(values)
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.join(timeout=5)


def scenario_sink_relinked():
    session = p.new_session()
    try:
        setup = '<DEVICESETUP deviceType="JACK" audioOutputDeviceName="Test-Output" audioInputDeviceName=""/>'
        p.seed(session, {"audioSetup": setup})
        versions = FileVersions(p.window_file(session))
        versions.start()
        program = p.launch(session)
        p.main_window(session, program)
        h.wait_for(lambda: p.ring_device_name(session) == "Test-Output", 10, "the ring to name Test-Output")
        h.wait_for(lambda: any("filterState" in v for v in versions.versions), 15, "the first stored state")

        def linked():
            # Both loudspeakers: JACK connects the ports one by one.
            out = session.run(["pw-link", "-l"], check=False).stdout
            return all(re.search(r"test_out:playback_%s\s*\n\s*\|<-\s*JUCEJack" % side, out) for side in ("FL", "FR"))

        h.wait_for(linked, 10, "the processor's ports on Test-Output")
        # The chosen sink goes and comes back: the processor is linked to it again within 2 s.
        for round in (1, 2):
            session.run(["pw-cli", "destroy", "test_out"], check=False)
            h.wait_for(lambda: not linked(), 5, "the sink to go")
            time.sleep(1.0)
            session.recreate_test_output()
            began = time.monotonic()
            try:
                h.wait_for(linked, 10, "the processor's ports on Test-Output again")
                took = time.monotonic() - began
                check(took <= 2.0, "round %d: relinked within 2 s (%.2f s)" % (round, took))
            except AssertionError as e:
                links = session.run(["pw-link", "-l"], check=False).stdout
                check(False, "round %d: %s; links now: %s" % (round, e, " ".join(links.split())))
            h.wait_for(lambda: p.ring_device_name(session) == "Test-Output", 10, "the ring to name Test-Output")

        # Several state checks later (every 2 s), the file holds the same state, written once.
        time.sleep(5.0)
        versions.stop()
        changes = [sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))
                   for a, b in zip([{}] + versions.versions, versions.versions)]
        print("the settings file's versions changed: %s" % changes, flush=True)
        states = [v.get("filterState") for v in versions.versions]
        writes = sum(1 for before, after in zip([None] + states, states) if after != before)
        check(writes == 1, "an unchanged state writes filterState once (%d writes in %d versions of the file)"
              % (writes, len(states)))
        # The device manager may complete the stored set-up (the rate it opened at) once the chosen
        # device has opened; it keeps naming the user's choice through every relink.
        setups = [v.get("audioSetup") or "" for v in versions.versions]
        check(all('deviceType="JACK"' in s and 'audioOutputDeviceName="Test-Output"' in s for s in setups),
              "the stored device set-up keeps naming the chosen sink (%s)" % sorted(set(setups)))
        h.stop(program, signal.SIGTERM)
    finally:
        session.close()


class Window(h.PeerTest):
    def test_without_a_tray_the_program_maps_one_window(self):
        scenario_no_tray_one_window()

    def test_wm_delete_window_hides_or_quits_as_the_setting_says(self):
        scenario_window_manager_close()

    def test_the_chosen_sink_gone_and_back_is_linked_again(self):
        scenario_sink_relinked()

    def test_with_a_tray_the_icon_docks_and_its_menu_hides_shows_and_quits(self):
        scenario_tray()

    def test_a_tray_that_comes_later_goes_and_comes_again_takes_the_icon_each_time(self):
        scenario_tray_comes_and_goes()

    def test_a_tray_that_keeps_another_size_or_never_takes_the_icon(self):
        scenario_trays_that_keep_or_refuse()


def prepare(args):
    h.require_tools("xdotool", "Xvfb", "import")
    h.enter_audio_session(args.helper)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper"), prepare)
