#!/usr/bin/python3
"""The program as a new user meets it on a Linux desktop, driven from outside under Xvfb on the
private PipeWire graph (see program_peer_test.py), in a network namespace with loopback only:

- options: --help prints a usage and exits 0 and an unknown option exits 2, starting nothing, for
  the program and for every program under tools/;
- with a window manager (openbox) and a tray (trayer), the program started through scripts/run:
  the main window carries its EWMH name and class, the tray icon docks in the tray as a 20 x 20
  icon that the window manager never frames, "Sound Settings..." starts the desktop's volume
  control (a stand-in pavucontrol first on PATH), a minute without
  a network address leaves one record of it in a private log, SIGTERM to scripts/run ends it with
  the program's own status, and nothing prints a framework assertion;
- with a tray and no window manager the icon docks at 20 x 20 just the same.

Usage: desktop_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink --run scripts/run
                            --auth-server cloud_fake_auth_server [--tool PATH]...
"""

import argparse
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402
import window_peer_test as w  # noqa: E402

check = p.check
TITLE = p.TITLE
EMAIL = "grace@example.org"
PASSWORD = "battery staple"
ICON_SIZE = 20
# How long the program runs without a network address before its log is read (the address list
# is read every 5 s).
WITHOUT_ADDRESS_S = 60
# The options, filled in by peerkit.main().
ARGS = h.args

# The editor's burger menu: it opens at the mouse; rows below that point (see editor_peer_test.py).
SOUND_SETTINGS_ROW_Y = 153


def private_home(session, name="home"):
    home = os.path.join(session.root, name)
    os.makedirs(home)
    session.env["HOME"] = home
    return home


def log_path(home):
    return os.path.join(home, "Zolva", "logs", "ZolvaHarthProcessor", "ZolvaHarthProcessor.log")


def assertions(text):
    return [line for line in text.splitlines() if "JUCE Assertion" in line]


# ---- options ----

def scenario_options():
    session = h.Session(keep=ARGS.keep)
    try:
        home = private_home(session)

        def run(argv):
            try:
                # In the session's folder: a tool that took an option for a folder name writes there.
                return session.run(argv, check=False, timeout=20, stdin=subprocess.DEVNULL, cwd=session.root)
            except subprocess.TimeoutExpired:
                return None

        def started_nothing():
            return not os.path.exists(os.path.join(home, "Zolva")) and not os.path.exists(
                os.path.join(session.env["XDG_CONFIG_HOME"], "Zolva"))

        # The program, without and with a display: neither option opens it.
        for with_display in (False, True):
            if with_display:
                session.start_xvfb()
            where = "with a display" if with_display else "without a display"
            result = run([ARGS.program, "--help"])
            check(result is not None and result.returncode == 0 and result.stdout.startswith("usage:")
                  and result.stderr == "" and started_nothing(),
                  "the program's --help %s: usage on stdout, status 0, nothing started (%s)"
                  % (where, result and (result.returncode, result.stdout[:60], result.stderr[-200:])))
            result = run([ARGS.program, "--no-such-option"])
            check(result is not None and result.returncode == 2
                  and "unknown option --no-such-option" in result.stderr and started_nothing(),
                  "the program's unknown option %s: says so, status 2, nothing started (%s)"
                  % (where, result and (result.returncode, result.stderr[-200:])))

        # Every program under tools/: --help is a usage and 0, an unknown option a message and 2.
        for tool in ARGS.tool:
            name = os.path.basename(tool)
            result = run([tool, "--help"])
            check(result is not None and result.returncode == 0 and "usage" in result.stdout.lower(),
                  "%s --help: usage, status 0 (%s)" % (name, result and (result.returncode, result.stdout[:80],
                                                                        result.stderr[-200:])))
            result = run([tool, "--no-such-option"])
            check(result is not None and result.returncode == 2 and "unknown option --no-such-option" in result.stderr,
                  "%s --no-such-option: named, status 2 (%s)" % (name, result and (result.returncode,
                                                                                  result.stderr[-200:])))
    finally:
        session.close()


# ---- the desktop ----

def start_window_manager(session):
    # Openbox names itself on the root window before it has finished starting, and a window asking
    # to be mapped in between is never mapped (the tray's panel stayed unmapped in 2 of 5 runs). The
    # command it runs once started is the sign it is ready.
    ready = os.path.join(session.root, "openbox-started")
    session.start("openbox", ["openbox", "--sm-disable", "--startup", "touch " + ready])

    def running():
        out = session.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False).stdout
        return "window id" in out and os.path.exists(ready)
    # Set-up, not what a test judges: a loaded machine may take long over it.
    h.wait_for_setup(running, "openbox to manage the display")


def start_tray(session):
    # A panel whose icons are the icon's size: trayer gives each icon its panel's height (less a
    # border of one pixel) and the width the icon asks for.
    session.start("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
                             "--height", str(ICON_SIZE + 2), "--SetDockType", "true", "--SetPartialStrut", "false"])
    # Set-up, not what a test judges: a loaded machine may take long over it.
    h.wait_for_setup(lambda: w.tray_owned(session), "trayer to own the tray")
    return h.wait_for_setup(lambda: (session.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"],
                                                 check=False).stdout.split() or [None])[0], "trayer's window")


def geometry(session, window):
    """Absolute position and size: under a window manager xdotool's geometry is the frame's offset."""
    out = session.run(["xwininfo", "-id", str(window)]).stdout
    value = {key: int(re.search(r"%s:\s+(-?\d+)" % key, out).group(1))
             for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
    return (value["Absolute upper-left X"], value["Absolute upper-left Y"], value["Width"], value["Height"])


def settled_geometry(session, window, timeout=15):
    """The window's place once openbox is done with it: framed (its parent is openbox's frame and
    _NET_FRAME_EXTENTS is set) and the same on two reads in a row."""
    last = []

    def settled():
        tree = session.run(["xwininfo", "-children", "-id", str(window)], check=False).stdout
        extents = session.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"], check=False).stdout
        framed = re.search(r"Parent window id: (0x[0-9a-f]+)( \(the root window\))?", tree)
        if framed is None or framed.group(2) is not None or "=" not in extents:
            last.clear()
            return None
        now = geometry(session, window)
        same = last and last[-1] == now
        last[:] = [now]
        return now if same else None
    return h.wait_for(settled, timeout, "openbox to frame and place the window")


def window_pid(session, window):
    out = session.run(["xprop", "-id", str(window), "_NET_WM_PID"], check=False).stdout
    match = re.search(r"= (\d+)", out)
    return int(match.group(1)) if match else None


def check_tray_icon(session, tray, pid, setup):
    """The icon sits in trayer's window, square at the icon size, showing its picture."""
    def icons():
        return [row for row in w.viewable_windows(session, under=tray) if row[1] == pid]
    try:
        icon = h.wait_for(icons, 15, "the icon in the tray")[0]
    except AssertionError as e:
        check(False, "%s: the tray icon docks in the tray (%s)" % (setup, e))
        return None
    # The tray sizes the icon as it docks and may size it again: the size it settles at counts.
    try:
        icon = h.wait_for(lambda: [row for row in icons() if (row[2], row[3]) == (ICON_SIZE, ICON_SIZE)], 5,
                          "the icon's size")[0]
        check(True, "%s: the tray icon is %d x %d" % (setup, ICON_SIZE, ICON_SIZE))
    except AssertionError:
        check(False, "%s: the tray icon is %d x %d (%s)" % (setup, ICON_SIZE, ICON_SIZE,
                                                           ["%d x %d" % (r[2], r[3]) for r in icons()]))
    ix, iy, iw, ih = geometry(session, icon[0])
    try:
        h.wait_for(lambda: len(w.colours(session, ix, iy, iw, ih)) > 1, 10, "the icon's picture")
        check(True, "%s: the tray icon shows its picture" % setup)
    except AssertionError as e:
        check(False, "%s: the tray icon shows its picture (%s)" % (setup, e))
    return icon


def pid_windows(session, pid):
    out = session.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False).stdout
    return set(out.split())


def title_shown(session):
    out = session.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE], check=False).stdout
    return bool(out.split())


def tray_menu(session, icon, pid, item):
    """Clicks the icon and chooses the menu's first or last item (two items around a separator)."""
    known = pid_windows(session, pid)
    ix, iy, iw, ih = geometry(session, icon[0])
    session.run(["xdotool", "mousemove", str(ix + iw // 2), str(iy + ih // 2), "click", "1"])
    menu = h.wait_for(lambda: sorted(pid_windows(session, pid) - known), 10, "the tray menu")[-1]
    mx, my, mw, mh = geometry(session, menu)
    session.run(["xdotool", "mousemove", str(mx + mw // 2), str(my + 14 if item == "first" else my + mh - 14)])
    time.sleep(h.desktop.MENU_GUARD_S)
    session.run(["xdotool", "click", "1"])


def make_run_tree(session):
    """scripts/run as the README starts it, in a tree of its own whose setup and build have nothing
    left to do: the build folder holds the program, and a stand-in for the helper (the harness runs
    the real one, which keeps the ring to itself)."""
    tree = os.path.join(session.root, "tree")
    os.makedirs(os.path.join(tree, "scripts"))
    os.makedirs(os.path.join(tree, "build", "bin"))
    os.makedirs(os.path.join(tree, "build", "tools", "vad_sink"))
    shutil.copy(ARGS.run, os.path.join(tree, "scripts", "run"))
    for name in ("setup", "build"):
        with open(os.path.join(tree, "scripts", name), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
    helper = os.path.join(tree, "build", "tools", "vad_sink", "zolva-vad-sink")
    with open(helper, "w") as f:
        f.write("#!/bin/sh\nexec sleep 100000\n")
    for path in (helper, os.path.join(tree, "scripts", "setup"), os.path.join(tree, "scripts", "build")):
        os.chmod(path, 0o755)
    os.symlink(ARGS.program, os.path.join(tree, "build", "bin", "zolva-harth-processor"))
    return os.path.join(tree, "scripts", "run")


def choose_sound_settings(session, window):
    x, y, _, _ = geometry(session, window)
    session.run(["xdotool", "windowactivate", "--sync", window], check=False)
    pid = h.desktop.window_pid(session, window)
    menu = h.desktop.open_menu(session, pid, x + 20, y + 20)
    h.desktop.click_row(session, pid, menu, x + 80, y + 20 + SOUND_SETTINGS_ROW_Y)


def sign_in(session, window, timeout=30):
    x, y, _, _ = geometry(session, window)
    cx, cy = x + 400, y + 200
    background = p.BACKGROUND
    h.wait_for(lambda: p.pixel(session, x + 600, y + 380) == background, timeout, "the login panel")
    for field, text in ((cy - 30, EMAIL), (cy + 20, PASSWORD)):
        session.run(["xdotool", "mousemove", str(cx), str(field), "click", "1"])
        time.sleep(0.3)
        session.run(["xdotool", "type", "--delay", "20", text])
    session.run(["xdotool", "mousemove", str(cx), str(cy + 70), "click", "1"])
    h.wait_for(lambda: p.pixel(session, x + 600, y + 380) != background, timeout, "the main panel after signing in")


def scenario_window_manager():
    session = h.Session(keep=ARGS.keep)
    try:
        session.start_xvfb()
        home = private_home(session)
        address, authority = session.start_account_service(ARGS.auth_server, EMAIL, PASSWORD)
        # A volume control that records its start, first on PATH.
        bin_folder = os.path.join(session.root, "bin")
        os.makedirs(bin_folder)
        started = os.path.join(session.root, "pavucontrol.log")
        stand_in = os.path.join(bin_folder, "pavucontrol")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\necho started >> '%s'\n" % started)
        os.chmod(stand_in, 0o755)
        session.env.update(PATH=bin_folder + ":" + session.env.get("PATH", "/usr/bin:/bin"),
                           ZOLVA_CONNECT_AUTH_TEST_SERVER=address, ZOLVA_CONNECT_LOG_TEST_SERVER=address,
                           ZOLVA_CA_OVERRIDE=authority, ZOLVA_SESSION_KEY_FILE=os.path.join(home, "session.key"))

        start_window_manager(session)
        tray = start_tray(session)
        run = session.start("run", [make_run_tree(session)])
        began = time.monotonic()
        window = p.main_window(session, run, 30)
        pid = window_pid(session, window)
        check(pid is not None and pid != run.pid, "the main window names the program's process (%s)" % pid)

        # The window's names, as taskbars and window tools read them.
        props = session.run(["xprop", "-id", window, "_NET_WM_NAME", "WM_CLASS"], check=False).stdout
        check('_NET_WM_NAME(UTF8_STRING) = "%s"' % TITLE in props, "the window has its EWMH name (%s)" % props.strip())
        check(re.search(r'WM_CLASS\(STRING\) = "[^"]+", "ZolvaHarthProcessor"', props) is not None,
              "the window has its class (%s)" % props.strip())
        listed = session.run(["wmctrl", "-lp"], check=False).stdout
        mine = [line for line in listed.splitlines() if pid is not None and line.split()[2:3] == [str(pid)]]
        check(len(mine) == 1 and mine[0].endswith(TITLE),
              "wmctrl lists the program's one window by its name (%s)" % listed.strip())

        # The tray icon: in the tray, never framed by the window manager; its menu hides the window
        # and brings it back.
        icon = check_tray_icon(session, tray, pid, "openbox and trayer") if pid is not None else None
        if icon is not None:
            try:
                before = settled_geometry(session, window)
                tray_menu(session, icon, pid, "first")
                h.wait_for(lambda: not title_shown(session), 10, "Minimize to Tray")
                tray_menu(session, icon, pid, "first")
                h.wait_for(lambda: title_shown(session), 10, "Show Zolva Harth Processor")
                window = p.main_window(session, run)
                check(True, "under openbox the tray menu hides the window and shows it again")
                try:
                    h.wait_for(lambda: geometry(session, p.main_window(session, run)) == before, 15, "the old place")
                    check(True, "the window comes back where it was (%s)" % (before,))
                except AssertionError:
                    check(False, "the window comes back where it was (%s, now %s)"
                          % (before, geometry(session, p.main_window(session, run))))
                window = p.main_window(session, run)
            except AssertionError as e:
                check(False, "under openbox the tray menu hides the window and shows it again: %s" % e)

        # Sound Settings... starts the volume control.
        try:
            sign_in(session, window)
            choose_sound_settings(session, window)
            check(h.wait_for(lambda: os.path.exists(started), 10, "the volume control"),
                  "Sound Settings starts the desktop's volume control")
        except AssertionError as e:
            session.run(["import", "-window", "root", os.path.join(session.root, "sound-settings.png")], check=False)
            check(False, "Sound Settings: %s" % e)

        # A minute without a network address, and the log that leaves.
        time.sleep(max(0.0, WITHOUT_ADDRESS_S - (time.monotonic() - began)))
        text = open(log_path(home), errors="replace").read()
        lines = text.splitlines()
        missing = [line for line in lines if "no interface address found" in line]
        check(len(missing) == 1, "%d s without an address: one record of it (%d)" % (WITHOUT_ADDRESS_S, len(missing)))
        noisy = [line for line in lines if "Filter slot not found" in line or "cannot be played" in line
                 or "already initialized" in line]
        check(not noisy, "an empty filter store and a sign-in log no warnings or errors (%s)" % noisy[:3])
        folder = os.path.dirname(log_path(home))
        modes = (stat.S_IMODE(os.stat(log_path(home)).st_mode), stat.S_IMODE(os.stat(folder).st_mode))
        check(modes == (0o600, 0o700), "the log and its folder are private (%o, %o)" % modes)

        # SIGTERM to scripts/run: the program stores its state and ends; so does the script, with its status.
        run.send_signal(signal.SIGTERM)
        try:
            code = run.wait(timeout=20)
        except subprocess.TimeoutExpired:
            code = None
        values = p.read_values(p.window_file(session)) or {}
        check(code == 0 and "filterState" in values,
              "SIGTERM to scripts/run: the state is stored and the script ends with 0 (%s)" % code)
        output = open(os.path.join(session.root, "run.log"), errors="replace").read()
        found = assertions(output)
        check(not found, "scripts/run on a desktop with a window manager prints no framework assertion (%s)"
              % found[:4])
    finally:
        session.close()


def scenario_tray_without_window_manager():
    session = h.Session(keep=ARGS.keep)
    try:
        session.start_xvfb()
        private_home(session)
        w.start_wm_stand_in(session)
        tray = start_tray(session)
        program = session.start("program", ["pw-jack", ARGS.program])
        window = p.main_window(session, program, 30)
        # The first seconds: the login panel's bottom-right corner, where the framework's splash
        # would sit over the editor, shows the panel's background alone.
        x, y, width, height = geometry(session, window)
        time.sleep(0.5)
        corner = w.colours(session, x + width - 140, y + height - 80, 130, 70)
        check(corner == {"353130"}, "no splash over the editor at start (%s)" % sorted(corner)[:6])
        pid = window_pid(session, window)
        if check(pid is not None, "the main window names its process"):
            check_tray_icon(session, tray, pid, "trayer without a window manager")
        time.sleep(1.0)
        top = [row for row in w.viewable_windows(session) if row[1] == pid]
        check(len(top) == 1 and top[0][0] == int(window), "the program maps only its main window on the root (%s)" % top)
        code = h.stop(program, signal.SIGTERM)
        output = open(os.path.join(session.root, "program.log"), errors="replace").read()
        check(code == 0 and not assertions(output), "ends with 0 and no framework assertion (%d, %s)"
              % (code, assertions(output)[:4]))
    finally:
        session.close()


class Desktop(h.PeerTest):
    """The scenarios in this order; name one or more after the options to run only those."""

    def test_a_options(self):
        scenario_options()

    def test_b_tray_without_window_manager(self):
        scenario_tray_without_window_manager()

    def test_c_window_manager(self):
        scenario_window_manager()


def prepare(args):
    if shutil.which("Xvfb") is None:
        h.skip("Xvfb is missing")
    # With Xvfb there, the desktop's other parts are scripts/setup's to install: missing is a failure.
    missing = [t for t in ("xdotool", "import", "xprop", "wmctrl", "openbox", "trayer", "xwininfo")
               if shutil.which(t) is None]
    if missing:
        print("FAIL missing: %s (scripts/setup installs them)" % " ".join(missing), flush=True)
        sys.exit(1)
    h.enter_audio_session(args.helper)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--run", required=True)
    parser.add_argument("--auth-server", required=True)
    parser.add_argument("--tool", action="append", default=[])
    parser.add_argument("--keep", action="store_true")
    h.main(parser, prepare)
