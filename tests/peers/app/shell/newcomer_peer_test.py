#!/usr/bin/python3
"""What a newcomer meets starting the program on a Linux desktop, driven from outside under Xvfb with
a window manager (openbox) and a tray (trayer) on the private PipeWire graph, in a network namespace
with loopback only (see desktop_peer_test.py, whose helpers this test shares):

- scripts/run --help prints its own usage and an unknown option exits 2, and neither runs the set-up,
  the build, the helper, the account service or the program (stand-ins record every start), nor
  changes the graph or leaves a process behind;
- "Start Minimized" set: the program starts in the tray and a click on the icon opens its menu, whose
  first item shows the window; hidden again, a second scripts/run shows it and ends with 0 within
  3 s, having started no helper of its own;
- the tray restarted while the program starts: the icon docks in the new tray; a tray that announces
  itself again after ignoring the icon gets it;
- "Calibrate" without the calibration tool: an alert centred on the window (which stands away from
  the screen's centre) and no download; Global Settings centred on the window as well;
- "Sound Settings..." starts the volume control, which reaches the PulseAudio server on PipeWire
  (pipewire-pulse on the private graph): it shows as a client of the graph.

Usage: newcomer_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink --run scripts/run
                             --auth-server cloud_fake_auth_server
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402
import window_peer_test as w  # noqa: E402
import desktop_peer_test as d  # noqa: E402

check = h.check
ARGS = h.args
# How long the program may take for a step the test asked of it (a window shown or hidden, an icon
# docked in a tray started again): a deadline for a busy machine, only reached when the step never
# comes.
STEP_S = 60
EMAIL = "newcomer@example.org"
PASSWORD = "battery staple"
# The editor's burger menu rows below the point where it opens (see editor_peer_test.py).
GLOBAL_SETTINGS_ROW_Y = 11
# With no stored slot the "Calibrate" button sits in the middle of the slot details.
CALIBRATE = (483, 222)
NO_TOOL_TITLE = "Calibration Tool not Available"
DOWNLOAD_QUESTION = "Calibration Tool not Installed"


def recorder(path, record, then="exit 0"):
    """A stand-in program that appends its name and arguments to `record`."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '%s'\n%s\n" % (record, then))
    os.chmod(path, 0o755)


def make_recording_tree(session, record):
    """scripts/run in a tree of its own where everything it may start records its start: set-up,
    build, the program, the account service and the helper; and pw-cli, pw-jack, dpkg-query,
    apt-get and sudo first on PATH."""
    tree = os.path.join(session.root, "recording-tree")
    for folder in ("scripts", "build/bin", "build/tools/vad_sink", "fakes"):
        os.makedirs(os.path.join(tree, folder))
    shutil.copy(ARGS.run, os.path.join(tree, "scripts", "run"))
    for name in ("scripts/setup", "scripts/build", "build/bin/zolva-harth-processor", "build/bin/zhp-account-service",
                 "build/tools/vad_sink/zolva-vad-sink"):
        recorder(os.path.join(tree, name), record)
    fakes = os.path.join(tree, "fakes")
    for name in ("pw-cli", "pw-jack", "dpkg-query", "apt-get", "sudo"):
        recorder(os.path.join(fakes, name), record)
    return os.path.join(tree, "scripts", "run"), fakes


def graph_nodes(session):
    out = session.run(["/usr/bin/pw-cli", "ls", "Node"], check=False).stdout
    return sorted(line.strip() for line in out.splitlines() if "node.name" in line)


def group_members(group):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == group:
                found.append(int(entry))
    return found


def scenario_run_options():
    session = h.Session(keep=ARGS.keep)
    try:
        record = os.path.join(session.root, "started.txt")
        run, fakes = make_recording_tree(session, record)
        env = dict(session.env, PATH=fakes + ":" + session.env.get("PATH", "/usr/bin:/bin"), DISPLAY=":4093")
        before = graph_nodes(session)
        for argv, status in ((["--help"], 0), (["-h"], 0), (["--no-such-option"], 2), (["stray"], 2)):
            process = subprocess.Popen([run] + argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, start_new_session=True)
            try:
                out, err = process.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                out, err = process.communicate()
            started = open(record).read().splitlines() if os.path.exists(record) else []
            left = group_members(process.pid)
            what = "scripts/run %s" % " ".join(argv)
            check(process.returncode == status, "%s: status %d (%s; %s)" % (what, status, process.returncode,
                                                                          err.strip()[-200:]))
            check(started == [] and left == [], "%s starts nothing (started %s, left %s)" % (what, started, left))
            if status == 0:
                check(out.startswith("usage: scripts/run") and all(
                    word in out for word in ("zolva-vad-sink", "zhp-account-service", "DISPLAY", "ZHP_BUILD_DIR",
                                             "XDG_CONFIG_HOME", "ZOLVA_CONNECT_AUTH_TEST_SERVER")),
                      "%s: its own usage, naming what it starts and the environment it reads (%s)" % (what, out[:80]))
            else:
                check(argv[0] in err, "%s: names what it did not take (%s)" % (what, err.strip()[-200:]))
            if os.path.exists(record):
                os.remove(record)
        check(graph_nodes(session) == before, "scripts/run's options leave the graph as it was")
    finally:
        session.close()


def services(folder):
    """The account services serving a folder, by their command line."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                words = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
            except OSError:
                continue
            if words and words[0].endswith(b"zhp-account-service") and folder.encode() in words:
                found.append(int(pid))
    return found


def desktop_session(with_tray=True):
    session = h.Session(keep=ARGS.keep)
    session.start_xvfb()
    d.private_home(session)
    d.start_window_manager(session)
    tray = d.start_tray(session) if with_tray else None
    return session, tray


def icon_of(session, tray, timeout=15):
    """The program's icon docked in the tray at its size, as (window, pid, width, height)."""
    def docked():
        rows = [row for row in w.viewable_windows(session, under=tray)
                if row[1] != 0 and (row[2], row[3]) == (d.ICON_SIZE, d.ICON_SIZE)]
        return rows[0] if rows else None
    return h.wait_for(docked, timeout, "the icon docked in the tray")


def scenario_start_minimized_and_second_run():
    session, tray = desktop_session()
    try:
        # As a newcomer has it: no account service named, so scripts/run starts the local one.
        for name in [k for k in session.env if k.startswith("ZOLVA_CONNECT_") or k == "ZOLVA_CA_OVERRIDE"]:
            del session.env[name]
        service = os.path.join(os.path.dirname(ARGS.program), "zhp-account-service")
        h.require(os.path.exists(service), "the local account service is built beside the program")
        p.seed(session, {"startMinimized": "1"})
        run_script = d.make_run_tree(session)
        tree = os.path.dirname(os.path.dirname(run_script))
        os.symlink(service, os.path.join(tree, "build", "bin", "zhp-account-service"))
        services_folder = os.path.join(session.env["XDG_CONFIG_HOME"], "Zolva", "account-service")
        # The helper's stand-in records each start (the harness's own helper is in the graph, so
        # scripts/run may start none).
        helper_starts = os.path.join(session.root, "helper-starts.txt")
        recorder(os.path.join(tree, "build", "tools", "vad_sink", "zolva-vad-sink"), helper_starts,
                 "exec sleep 100000")

        def helpers_started():
            return len(open(helper_starts).read().splitlines()) if os.path.exists(helper_starts) else 0
        run = session.start("run", [run_script], start_new_session=True)
        try:
            icon = icon_of(session, tray, 30)
        except AssertionError as e:
            h.require(False, "Start Minimized: the icon docks (%s)" % e)
        pid = icon[1]
        time.sleep(1.0)
        check(not d.title_shown(session), "Start Minimized: the program starts with no window shown")

        # The icon answers at once: its menu's first item shows the window.
        try:
            d.tray_menu(session, icon, pid, "first")
            h.wait_for(lambda: d.title_shown(session), STEP_S, "the window after \"Show Zolva Harth Processor\"")
            check(True, "Start Minimized: a click on the tray icon opens its menu, which shows the window")
        except AssertionError as e:
            session.run(["import", "-window", "root", os.path.join(session.root, "start-minimized.png")], check=False)
            h.require(False, "Start Minimized: the tray icon's menu shows the window (%s)" % e)

        # Hidden again, a second scripts/run hands the start over and ends at once.
        d.tray_menu(session, icon, pid, "first")
        h.wait_for(lambda: not d.title_shown(session), STEP_S, "Minimize to Tray")
        helpers_before = helpers_started()
        began = time.monotonic()
        second = session.start("run-second", [run_script], start_new_session=True)
        try:
            code = second.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(second.pid, signal.SIGKILL)
            code = None
        took = time.monotonic() - began
        output = open(os.path.join(session.root, "run-second.log"), errors="replace").read()
        check(code == 0 and took < 3.0, "a second scripts/run ends with 0 within 3 s (%s after %.1f s: %s)"
              % (code, took, output.strip()[-300:]))
        try:
            h.wait_for(lambda: d.title_shown(session), STEP_S, "the window after the second scripts/run")
            check(True, "a second scripts/run shows the hidden window")
        except AssertionError as e:
            check(False, str(e))
        check(helpers_started() == helpers_before and len(services(services_folder)) == 1,
              "the second scripts/run starts no helper and no account service of its own (helpers %d -> %d, "
              "services %s)" % (helpers_before, helpers_started(), services(services_folder)))

        run.send_signal(signal.SIGTERM)
        try:
            check(run.wait(timeout=20) == 0, "SIGTERM ends scripts/run with 0")
        except subprocess.TimeoutExpired:
            check(False, "SIGTERM ends scripts/run")
    finally:
        session.close()


# A tray that takes no icon until it announces itself again, with the same window, once the program
# has waited in vain (the wait is 10 s; from 12 s on it announces itself every 3 s until it docks an
# icon): from then on it docks icons at 20 x 20 and maps them once their _XEMBED_INFO asks for it. It
# prints what happens.
SHY_TRAY = r"""
import sys, time
from Xlib import display, X, protocol
d = display.Display()
screen = d.screen()
root = screen.root
selection = d.intern_atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())
opcode = d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
info = d.intern_atom("_XEMBED_INFO")
manager = d.intern_atom("MANAGER")
tray = root.create_window(0, 0, 64, 22, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                          background_pixel=screen.black_pixel, event_mask=X.SubstructureRedirectMask)
tray.map()
tray.set_selection_owner(selection, X.CurrentTime)
def announce():
    root.send_event(protocol.event.ClientMessage(window=root, client_type=manager,
                                                 data=(32, [X.CurrentTime, selection, tray.id, 0, 0])),
                    event_mask=X.StructureNotifyMask)
    d.flush()
announce()
print("ready", flush=True)
first = None
taking = False
announced = 0.0
docked = False
while True:
    now = time.monotonic()
    if not docked and first is not None and now - first > 12 and now - announced > 3:
        taking = True
        announced = now
        announce()
        print("announced again", flush=True)
    if d.pending_events() == 0:
        time.sleep(0.05)
        continue
    e = d.next_event()
    if e.type == X.ClientMessage and e.client_type == opcode and e.data[1][1] == 0:
        print("request", flush=True)
        if not taking:
            first = first or time.monotonic()
            continue
        icon = d.create_resource_object("window", e.data[1][2])
        icon.change_attributes(event_mask=X.PropertyChangeMask)
        icon.reparent(tray, 1, 1)
        icon.configure(width=20, height=20)
        d.flush()
        docked = True
        print("docked", flush=True)
    elif e.type == X.PropertyNotify and e.atom == info:
        flags = e.window.get_full_property(info, info)
        if flags and len(flags.value) > 1 and flags.value[1] & 1:
            e.window.map()
            d.flush()
            print("mapped", flush=True)
"""


def scenario_tray_restarts():
    # trayer killed and started again while the program starts: the icon docks in the new one.
    session, tray = desktop_session()
    try:
        trayer = [process for process in session.processes if process.args[0] == "trayer"][0]
        program = session.start("program", ["pw-jack", ARGS.program])
        time.sleep(0.3)
        trayer.kill()
        trayer.wait()
        tray = d.start_tray(session)
        try:
            icon = icon_of(session, tray, STEP_S)
            check(icon[1] == program.pid, "the tray restarted during the start: the icon docks in the new tray")
        except AssertionError as e:
            check(False, "the tray restarted during the start: the icon docks in the new tray (%s)" % e)
        h.stop(program, signal.SIGTERM)
    finally:
        session.close()

    # A tray that ignored the icon and announces itself again gets it.
    session, _ = desktop_session(with_tray=False)
    try:
        shy = session.start("shy-tray", [w.XLIB_PYTHON, "-c", SHY_TRAY])
        log = os.path.join(session.root, "shy-tray.log")
        h.wait_for(lambda: "ready" in open(log).read(), 10, "the tray stand-in")
        program = session.start("program", ["pw-jack", ARGS.program])
        try:
            h.wait_for(lambda: "announced again" in open(log).read(), 30, "the tray to announce itself again")
            h.wait_for(lambda: "mapped" in open(log).read(), STEP_S, "the icon to dock")
            check(True, "a tray that announces itself again gets the icon it did not take")
        except AssertionError as e:
            check(False, "a tray that announces itself again gets the icon it did not take (%s; tray: %s)"
                  % (e, open(log).read().split()))
        h.stop(program, signal.SIGTERM)
        h.stop(shy, signal.SIGTERM)
    finally:
        session.close()


def centre(geometry):
    x, y, width, height = geometry
    return x + width / 2.0, y + height / 2.0


def shown_named(session, name):
    out = session.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], check=False).stdout
    return out.split()


def check_centred(session, window, name, what):
    try:
        shown = h.wait_for(lambda: shown_named(session, name), 10, "the window '%s'" % name)[0]
    except AssertionError as e:
        session.run(["import", "-window", "root", os.path.join(session.root, "%s.png" % name.replace(" ", "-"))],
                    check=False)
        check(False, "%s shows (%s)" % (what, e))
        return None
    main = centre(d.geometry(session, window))
    # Placed a moment after it is mapped: two looks that agree.
    last = []

    def settled():
        now = d.geometry(session, shown)
        same = last and last[-1] == now
        last[:] = [now]
        return now if same else None
    box = centre(h.wait_for(settled, 5, "its place"))
    # The title bar openbox puts over a framed dialog moves its client area by a few pixels.
    check(abs(main[0] - box[0]) <= 2 and abs(main[1] - box[1]) <= 30,
          "%s is centred on the window (window centre %s, its centre %s)" % (what, main, box))
    return shown


def volume_controls(display):
    """The volume controls running on a display, by process id."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if f.read().strip() != "pavucontrol":
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if ("DISPLAY=%s" % display).encode() not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        found.append(int(entry))
    return found


def pulse_clients(session):
    out = session.run(["pw-dump"], check=False).stdout
    try:
        objects = json.loads(out or "[]")
    except ValueError:
        return []
    found = []
    for item in objects:
        props = (item.get("info") or {}).get("props") or {}
        if item.get("type") == "PipeWire:Interface:Client" and props.get("application.process.binary") == "pavucontrol":
            found.append(props.get("client.api", ""))
    return found


def sign_in(session, window):
    x, y, _, _ = d.geometry(session, window)
    cx, cy = x + 400, y + 200
    h.wait_for(lambda: p.pixel(session, x + 600, y + 380) == p.BACKGROUND, 20, "the login panel")
    for field, text in ((cy - 30, EMAIL), (cy + 20, PASSWORD)):
        session.run(["xdotool", "mousemove", str(cx), str(field), "click", "1"])
        time.sleep(0.3)
        session.run(["xdotool", "key", "--delay", "60", "ctrl+a", "BackSpace"])
        session.run(["xdotool", "type", "--delay", "40", text])
    session.run(["xdotool", "mousemove", str(cx), str(cy + 70), "click", "1"])
    h.wait_for(lambda: p.pixel(session, x + 600, y + 380) != p.BACKGROUND, 30, "the main panel after signing in")
    # The error panel is dark where the main panel is not.
    h.require(max(p.pixel(session, x + 20, y + 380)) >= 0x20, "the sign-in succeeds")


def scenario_calibrate_dialogs_and_sound_settings():
    session, _ = desktop_session(with_tray=False)
    try:
        address, authority = session.start_account_service(ARGS.auth_server, EMAIL, PASSWORD)
        session.env.update(ZOLVA_CONNECT_AUTH_TEST_SERVER=address, ZOLVA_CONNECT_LOG_TEST_SERVER=address,
                           ZOLVA_CA_OVERRIDE=authority)
        session.env.pop("ZHP_CALIBRATION_TOOL_URL", None)
        # PipeWire's PulseAudio server on the private graph, as a desktop session starts it.
        pulse = shutil.which("pipewire-pulse")
        h.require(pulse is not None, "pipewire-pulse is installed (scripts/setup installs it)")
        session.start("pipewire-pulse", [pulse])
        h.wait_for(lambda: os.path.exists(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "native")), 10,
                   "the PulseAudio server's socket")
        # The window away from the screen's centre: centred on the screen is then not centred on it.
        p.seed(session, {"windowPosition": "20 340 802 421"})
        program = session.start("program", ["pw-jack", ARGS.program])
        window = p.main_window(session, program, 30)
        d.settled_geometry(session, window)
        session.run(["xdotool", "windowactivate", "--sync", window], check=False)
        sign_in(session, window)
        window = p.main_window(session, program)
        x, y, _, _ = d.geometry(session, window)

        # "Calibrate" without the tool: the loader's alert over the window, no download question.
        session.run(["xdotool", "mousemove", str(x + CALIBRATE[0]), str(y + CALIBRATE[1]), "click", "1"])
        alert = check_centred(session, window, NO_TOOL_TITLE, "the Calibrate alert")
        asked = session.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % DOWNLOAD_QUESTION],
                            check=False).stdout.split()
        check(not asked, "Calibrate offers no download of the tool")
        if alert is not None:
            session.run(["xdotool", "windowactivate", "--sync", alert], check=False)
            session.run(["xdotool", "key", "--delay", "60", "Return"])
            h.wait_for(lambda: not session.run(["xdotool", "search", "--onlyvisible", "--name",
                                                "^%s$" % NO_TOOL_TITLE], check=False).stdout.split(), 10,
                       "the alert to close")
        check("Calibration tool download" not in session.program_log(), "nothing was downloaded")

        # A dialog from the menu: centred on the window too.
        session.run(["xdotool", "windowactivate", "--sync", window], check=False)
        menu = h.desktop.open_menu(session, program.pid, x + 20, y + 20)
        h.desktop.click_row(session, program.pid, menu, x + 80, y + 20 + GLOBAL_SETTINGS_ROW_Y)
        dialog = check_centred(session, window, "Global Settings", "Global Settings")
        if dialog is not None:
            session.run(["xdotool", "windowactivate", "--sync", dialog], check=False)
            session.run(["xdotool", "key", "Escape"])
            h.wait_for(lambda: not session.run(["xdotool", "search", "--onlyvisible", "--name", "^Global Settings$"],
                                               check=False).stdout.split(), 10, "Global Settings to close")

        # Sound Settings: the volume control reaches the PulseAudio server on PipeWire.
        d.choose_sound_settings(session, window)
        try:
            clients = h.wait_for(lambda: pulse_clients(session), 20, "the volume control in the graph")
            check(True, "Sound Settings: the volume control reaches PipeWire's PulseAudio server (%s)" % clients)
        except AssertionError as e:
            check(False, "Sound Settings: the volume control reaches PipeWire's PulseAudio server (%s)" % e)
        code = h.stop(program, signal.SIGTERM)
        check(code == 0, "SIGTERM ends the program with 0 (%s)" % code)
    finally:
        # The volume control the program started runs in a session of its own: ended by its id.
        for pid in volume_controls(session.env.get("DISPLAY", "")):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        session.close()


class Newcomer(h.PeerTest):
    """The scenarios in this order; name one or more after the options to run only those."""

    def test_a_run_options(self):
        scenario_run_options()

    def test_b_start_minimized_and_second_run(self):
        scenario_start_minimized_and_second_run()

    def test_c_tray_restarts(self):
        scenario_tray_restarts()

    def test_d_calibrate_dialogs_and_sound_settings(self):
        scenario_calibrate_dialogs_and_sound_settings()


def prepare(args):
    d.prepare(args)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--run", required=True)
    parser.add_argument("--auth-server", required=True)
    parser.add_argument("--keep", action="store_true")
    h.main(parser, prepare)
