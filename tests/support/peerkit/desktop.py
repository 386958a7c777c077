"""Driving a program's windows under Xvfb with xdotool: its windows by process, and its popup menus.

A click on a menu row waits for the menu window itself, never for a guessed time."""

import time

from .session import wait_for

# A JUCE popup menu takes no button release within 250 ms of its opening (the release of the click
# that opened it must choose nothing): a row is clicked this long after the menu is on screen. The
# menu measures from before it is shown, so the pause is enough however slow the program is.
MENU_GUARD_S = 0.3


def window_pid(session, window):
    out = session.run(["xdotool", "getwindowpid", str(window)], check=False).stdout.strip()
    return int(out) if out.isdigit() else None


def pid_windows(session, pid):
    out = session.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False).stdout
    return set(out.split())


def open_menu(session, pid, x, y, timeout=10):
    """Clicks at (x, y) and returns the popup window the process shows for it."""
    known = pid_windows(session, pid)
    session.run(["xdotool", "mousemove", str(x), str(y), "click", "1"])
    return wait_for(lambda: sorted(pid_windows(session, pid) - known)[-1:], timeout, "the popup menu")[0]


def click_row(session, pid, menu, x, y, timeout=10):
    """Clicks the open menu's row at (x, y) and waits for the menu to close."""
    session.run(["xdotool", "mousemove", str(x), str(y)])
    time.sleep(MENU_GUARD_S)
    session.run(["xdotool", "click", "1"])
    wait_for(lambda: menu not in pid_windows(session, pid), timeout, "the popup menu to close")


# The start of a tray's stand-in (a python-xlib script): it opens the display, makes the tray's
# window, takes the tray's selection and announces itself (MANAGER), leaving `d`, `root`, `tray` and
# the atoms `selection`, `opcode` and `info` to the rest of the script.
TRAY_STAND_IN_START = r"""
from Xlib import Xatom
d = display.Display()
screen = d.screen()
root = screen.root
selection = d.intern_atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())
opcode = d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
info = d.intern_atom("_XEMBED_INFO")
tray = root.create_window(0, 0, 64, 22, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                          background_pixel=screen.black_pixel, event_mask=X.SubstructureRedirectMask)
# A panel, as a tray lives in one: the window manager keeps it above the program's window, so what
# the icon shows is never the window that happens to cover it.
tray.change_property(d.intern_atom("_NET_WM_WINDOW_TYPE"), Xatom.ATOM, 32, [d.intern_atom("_NET_WM_WINDOW_TYPE_DOCK")])
tray.map()
tray.set_selection_owner(selection, X.CurrentTime)
root.send_event(protocol.event.ClientMessage(window=root, client_type=d.intern_atom("MANAGER"),
                                             data=(32, [X.CurrentTime, selection, tray.id, 0, 0])),
                event_mask=X.StructureNotifyMask)
d.flush()
"""
