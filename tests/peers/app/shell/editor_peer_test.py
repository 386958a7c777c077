#!/usr/bin/python3
"""The editor of the program a user starts, driven from outside under Xvfb with xdotool, in a network
namespace of its own, against the fake account service: a wrong password keeps the stored session
and shows the error panel; the right one hides the login panel and writes the session; the burger
menu opens each dialog by its title and Escape closes it; the window flags tick from the file; help
items hand their address to xdg-open (a recording one first on PATH); Log Out removes the session,
and a wrong password then keeps the stored file byte-identical.

Usage: editor_peer_test.py --program zolva-harth-processor --auth-server cloud_fake_auth_server
"""

import os
import re
import signal
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as h  # noqa: E402

TITLE = "Zolva Harth Processor"
ARGS = h.args
EMAIL = "ada@example.org"
PASSWORD = "correct horse"


check = h.check


def pixel(session, x, y):
    out = session.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"]).stdout
    value = int(re.search(r"#([0-9A-Fa-f]{6})", out).group(1), 16)
    return (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF


def find_window(session, name, timeout=10):
    def find():
        out = session.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], check=False).stdout
        ids = out.split()
        return ids[0] if ids else None
    try:
        return h.wait_for(find, timeout, "the window '%s'" % name)
    except AssertionError:
        return None


def gone(session, name, timeout=10):
    def absent():
        out = session.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], check=False).stdout
        return not out.split()
    try:
        return h.wait_for(absent, timeout, "the window '%s' to close" % name)
    except AssertionError:
        return False


def geometry(session, window):
    out = session.run(["xdotool", "getwindowgeometry", "--shell", window]).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"])


def click(session, x, y):
    session.run(["xdotool", "mousemove", str(x), str(y), "click", "1"])
    time.sleep(0.3)


def type_text(session, text):
    session.run(["xdotool", "type", "--delay", "20", text])


def key(session, *keys):
    session.run(["xdotool", "key", "--delay", "60", *keys])
    time.sleep(0.2)


def window_flags(session):
    path = os.path.join(session.env["XDG_CONFIG_HOME"], "Zolva", "Zolva_Harth_Processor", "ZolvaHarthProcessor.settings")
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return {}
    return {v.get("name"): v.get("val") for v in root.iter("VALUE")}


# The menu's rows and their centres below the point where the menu opens (it opens at the mouse).
MENU = ["Global Settings...", "Advanced Settings...", "Custom Channel Config...", "Audio Settings...",
        "Start Minimized", "Close Button Minimizes to Tray", "Sound Settings...",
        "standalone", "plugin", "harth", "teltra", "support", "About...", "Log Out", "Quit"]
ROW_Y = [11, 33, 55, 87, 109, 131, 153, 185, 207, 229, 251, 273, 305, 337, 359]


def waited(condition, timeout, what):
    try:
        return h.wait_for(condition, timeout, what)
    except AssertionError:
        return False


def choose(session, window, origin, row):
    """Opens the burger menu and clicks its row once the menu is on screen."""
    session.run(["xdotool", "windowactivate", "--sync", window], check=False)
    pid = h.desktop.window_pid(session, window)
    menu = h.desktop.open_menu(session, pid, origin[0] + 20, origin[1] + 20)
    h.desktop.click_row(session, pid, menu, origin[0] + 80, origin[1] + 20 + ROW_Y[MENU.index(row)])


def prepare(args):
    h.require_tools("xdotool", "import", "Xvfb")
    h.enter_private_network()


class Editor(h.PeerTest):
    def test_sign_in_dialogs_flags_help_log_out_and_quit(self):
        session = h.Session(keep=ARGS.keep)
        try:
            session.start_xvfb()
            address, authority = session.start_account_service(ARGS.auth_server, EMAIL, PASSWORD)
            bin_folder = os.path.join(session.root, "bin")
            os.makedirs(bin_folder)
            opened = os.path.join(session.root, "xdg-open.log")
            with open(os.path.join(bin_folder, "xdg-open"), "w") as f:
                f.write("#!/bin/sh\necho \"$@\" >> '%s'\n" % opened)
            os.chmod(os.path.join(bin_folder, "xdg-open"), 0o755)
            home = os.path.join(session.root, "home")
            os.makedirs(home)
            session.env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=home,
                               PATH=bin_folder + ":" + session.env.get("PATH", "/usr/bin:/bin"),
                               PIPEWIRE_REMOTE=os.path.join(home, "no-pipewire"),
                               ZOLVA_CONNECT_AUTH_TEST_SERVER=address, ZOLVA_CONNECT_LOG_TEST_SERVER=address,
                               ZOLVA_CA_OVERRIDE=authority, ZOLVA_SESSION_KEY_FILE=os.path.join(home, "session.key"),
                               ZHP_VAD_SHM_NAME="/zhp-editor-peer-%d" % os.getpid())
            session_file = os.path.join(session.env["XDG_CONFIG_HOME"], "ZolvaHarth", ".session", "session_data")

            program = session.start("program", [ARGS.program])
            window = find_window(session, TITLE, 20)
            h.require(window is not None, "the main window shows")
            origin = geometry(session, window)
            cx, cy = origin[0] + 400, origin[1] + 200
            background = (0x35, 0x31, 0x30)
            check(h.wait_for(lambda: pixel(session, origin[0] + 600, origin[1] + 380) == background, 10, "the login panel"),
                  "the login panel covers the editor")

            # Wrong password: the error panel, nothing stored.
            click(session, cx, cy - 30)
            type_text(session, EMAIL)
            click(session, cx, cy + 20)
            type_text(session, "wrong horse")
            click(session, cx, cy + 70)
            check(h.wait_for(lambda: max(pixel(session, origin[0] + 20, origin[1] + 380)) < 0x20, 20, "the error panel"),
                  "a wrong password shows the error panel")
            check(not os.path.exists(session_file), "a wrong password writes no session")
            click(session, origin[0] + 400, origin[1] + 270)  # OK
            check(waited(lambda: pixel(session, origin[0] + 20, origin[1] + 380) == background, 10, "the login panel"),
                  "OK hides the error panel")

            # The right password: the login panel goes, the session is stored.
            click(session, cx, cy + 20)
            key(session, "ctrl+a", "BackSpace")
            type_text(session, PASSWORD)
            click(session, cx, cy + 70)
            check(h.wait_for(lambda: os.path.exists(session_file), 20, "the session file"), "the session is stored")
            check(h.wait_for(lambda: pixel(session, origin[0] + 600, origin[1] + 380) != background, 20,
                             "the main panel"), "signed in, the main panel shows")

            # Each dialog opens by its title and Escape closes it.
            for row, title in (("Global Settings...", "Global Settings"), ("Advanced Settings...", "Advanced Settings"),
                               ("Custom Channel Config...", "Custom Channels Config"),
                               ("Audio Settings...", "Audio Settings"), ("About...", "About")):
                choose(session, window, origin, row)
                dialog = find_window(session, title)
                if check(dialog is not None, "%s opens the dialog '%s'" % (row, title)):
                    session.run(["xdotool", "windowactivate", "--sync", dialog], check=False)
                    key(session, "Escape")
                    check(gone(session, title), "Escape closes '%s'" % title)

            # The window flags follow the file.
            for row, flag in (("Start Minimized", "startMinimized"), ("Close Button Minimizes to Tray",
                                                                      "closeMinimizeToTray")):
                choose(session, window, origin, row)
                check(h.wait_for(lambda: window_flags(session).get(flag) == "1", 10, flag), "%s sets %s" % (row, flag))
                choose(session, window, origin, row)
                check(h.wait_for(lambda: window_flags(session).get(flag) == "0", 10, flag), "%s again clears it" % row)

            # Help items hand their address to xdg-open.
            for row in ("standalone", "support"):
                choose(session, window, origin, row)
            addresses = h.wait_for(lambda: os.path.exists(opened) and len(open(opened).read().split()) >= 2, 10,
                                   "xdg-open") and open(opened).read().split()
            check(len(addresses) == 2 and all(".invalid/" in a for a in addresses), "help items open %s" % addresses)

            # Log Out: no session stays stored, the login panel is back.
            choose(session, window, origin, "Log Out")
            check(h.wait_for(lambda: not os.path.exists(session_file) or os.path.getsize(session_file) < 64, 10,
                             "the session to go"), "Log Out removes the stored session")
            check(h.wait_for(lambda: pixel(session, origin[0] + 600, origin[1] + 380) == background, 10,
                             "the login panel"), "Log Out shows the login panel")

            # A wrong password leaves the stored session as it is, byte for byte.
            stored = open(session_file, "rb").read() if os.path.exists(session_file) else None
            session.run(["xdotool", "windowactivate", "--sync", window], check=False)
            for field, text in ((cy - 30, EMAIL), (cy + 20, "wrong horse")):
                click(session, cx, field)
                key(session, "ctrl+a", "BackSpace")
                type_text(session, text)
            click(session, cx, cy + 70)
            check(h.wait_for(lambda: max(pixel(session, origin[0] + 20, origin[1] + 380)) < 0x20, 20, "the error panel"),
                  "a wrong password after Log Out shows the error panel")
            check((open(session_file, "rb").read() if os.path.exists(session_file) else None) == stored,
                  "a wrong password keeps the stored session byte-identical")
            click(session, origin[0] + 400, origin[1] + 270)  # OK

            # Signed in again, Quit ends the program.
            click(session, cx, cy + 20)
            key(session, "ctrl+a", "BackSpace")
            type_text(session, PASSWORD)
            click(session, cx, cy + 70)
            check(h.wait_for(lambda: pixel(session, origin[0] + 600, origin[1] + 380) != background, 20,
                             "the main panel"), "signed in again")
            choose(session, window, origin, "Quit")
            check(h.wait_for(lambda: program.poll() is not None, 20, "the program to end"), "Quit ends the program")
            check(program.returncode == 0, "Quit ends it with status 0 (%s)" % program.returncode)

            # Quitting over Advanced Settings ends the program cleanly; a sanitizer build of it reports
            # nothing (the dialog shows the editor's own sliders and the processor's channel order). On a
            # bare Xvfb the window has no title bar to close: a termination request takes the road its
            # close button takes (the shell's systemRequestedQuit).
            program = session.start("program-advanced", [ARGS.program])
            window = find_window(session, TITLE, 20)
            if check(window is not None, "the program starts again"):
                origin = geometry(session, window)
                check(h.wait_for(lambda: pixel(session, origin[0] + 600, origin[1] + 380) != background, 20,
                                 "the main panel"), "the stored session signs in at start")
                choose(session, window, origin, "Advanced Settings...")
                check(find_window(session, "Advanced Settings") is not None, "Advanced Settings opens")
                code = h.stop(program, signal.SIGTERM, timeout=30)
                output = open(os.path.join(session.root, "program-advanced.log"), errors="replace").read()
                reports = [line for line in output.splitlines() if "Sanitizer" in line or "runtime error:" in line]
                check(code == 0 and not reports,
                      "quitting over Advanced Settings: status 0, no sanitizer report (%s, %s)" % (code, reports[:3]))
        finally:
            session.close()


if __name__ == "__main__":
    h.main(h.options("program", "auth-server"), prepare)
