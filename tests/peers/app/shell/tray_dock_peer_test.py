#!/usr/bin/python3
"""The tray icon docks at every start, driven from outside under Xvfb on the private PipeWire graph,
in a network namespace with loopback only (see desktop_peer_test.py, whose helpers this test shares):

- twenty starts of the program on a desktop with openbox and trayer: each time the icon sits in the
  tray, mapped, at the size the tray gives it, its _XEMBED_INFO asking to be mapped; the program
  then ends with 0 on SIGTERM;
- the tray answering the dock request before the program runs on (the X server, the tray and the
  program share one processor, the program at the lowest priority, so the tray's answer is in the
  program's connection before the call that sent the request has returned): with trayer, with a
  tray stand-in that takes the icon into its window at 1 x 22 and then says nothing more, and with
  one that keeps it at 16 x 16, the icon docks as the tray takes it, never left in the tray unmapped
  nor found there only once the program's wait for the tray has run out;
- trayer killed and started again at moments of the program's start, on one processor as above:
  the icon docks in the new tray.

In every case the icon counts as docked when it sits in the tray, mapped, at the size the tray gives
it (20 x 20; 16 x 16 in the tray that keeps that), its _XEMBED_INFO asking to be mapped, and shows
its picture.

Usage: tray_dock_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
"""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import window_peer_test as w  # noqa: E402
import desktop_peer_test as d  # noqa: E402

check = h.check
ARGS = h.args
STARTS = 20
# How long a start may take to dock its icon: beyond the program's own wait for a tray that says
# nothing (10 s), after which it looks where its icon is, and the tray's layout after that.
DOCK_TIMEOUT_S = 20.0
# An icon paints itself as soon as it shows: anything beyond this is an icon that never will.
PICTURE_TIMEOUT_S = 5.0
# The orange of the picture's bars, found at every size the trays give the icon.
PICTURE_ORANGE = "%02X%02X%02X" % w.ORANGE

# The program's tray icon as the X server has it: the window carrying both the program's
# _NET_WM_PID and _XEMBED_INFO, and no name (the program's windows are named), anywhere on the
# display. One line per such window: its id, whether the window given on the command line is among
# its ancestors, whether it is viewable, its size and its XEmbed flags; then "done".
ICON_STATE = r"""
import sys
from Xlib import display, X, Xatom
d = display.Display()
pid, tray = int(sys.argv[1]), int(sys.argv[2])
pid_atom = d.intern_atom("_NET_WM_PID")
info = d.intern_atom("_XEMBED_INFO")

def walk(window, inside):
    try:
        children = window.query_tree().children
    except Exception:
        return
    for child in children:
        within = inside or child.id == tray
        try:
            owner = child.get_full_property(pid_atom, Xatom.CARDINAL)
            flags = child.get_full_property(info, info)
            if owner and owner.value[0] == pid and flags and child.get_wm_name() is None:
                g = child.get_geometry()
                viewable = child.get_attributes().map_state == X.IsViewable
                print("%d %d %d %d %d %d" % (child.id, within, viewable, g.width, g.height,
                                             flags.value[1] if len(flags.value) > 1 else -1))
        except Exception:
            continue
        walk(child, within)

walk(d.screen().root, False)
print("done")
"""


def icon_state(session, pid, tray):
    """[(id, in the tray, viewable, width, height, XEmbed flags)] of the program's icon windows."""
    result = w.xlib(session, ICON_STATE, pid, tray)
    if not result.stdout.rstrip().endswith("done"):
        return None
    return [tuple(int(f) for f in line.split()) for line in result.stdout.splitlines() if len(line.split()) == 6]


def docked(state, size):
    """The icon docked: in the tray, mapped there, at the size the tray gives it, asking to be mapped."""
    return [row for row in state or [] if row[1] and row[2] and (row[3], row[4]) == (size, size) and row[5] & 1]


def describe(state):
    if not state:
        return "no icon window"
    return "; ".join("icon 0x%x %s, %s, %dx%d, XEmbed flags %d" % (row[0], "in the tray" if row[1] else
                                                                   "outside the tray", "mapped" if row[2] else
                                                                   "unmapped", row[3], row[4], row[5])
                     for row in state)


# What the program logs when its wait for the tray ran out: it then finds the icon in the tray
# without having seen the tray take it, or never.
MISSED = ("The system tray took the icon without saying so", "The system tray did not take the icon")


def start_and_dock(session, tray, what, argv=None, during=None, size=d.ICON_SIZE):
    """Starts the program, waits for its icon docked in the tray at `size` and showing its picture,
    ends it with SIGTERM. `tray` is the tray's window; `during(program)`, when given, runs right after
    the start and returns the tray's window from then on. True when the icon docked as the tray took
    it (not found there only once the program's wait had run out), showed its picture and the
    program ended with 0; a failure is checked here."""
    logged = len(session.program_log())
    began = time.monotonic()
    program = session.start("program", argv or ["pw-jack", ARGS.program])
    if during is not None:
        tray = during(program)
    last = [None]

    def look():
        if program.poll() is not None:
            raise AssertionError("the program ended with %s; its output ends:\n%s"
                                 % (program.returncode, session.output_tail(program)))
        last[0] = icon_state(session, program.pid, tray)
        return docked(last[0], size)
    ok = True
    try:
        icon = h.wait_for(look, DOCK_TIMEOUT_S, "the icon docked", interval=0.1)[0]
        took = time.monotonic() - began
        # Painted when the X server says it shows (Expose): its picture's orange bars are on the
        # screen where the icon is (more than one colour could as well be a window covering it).
        ix, iy, iw, ih = d.geometry(session, icon[0])
        try:
            h.wait_for(lambda: PICTURE_ORANGE in w.colours(session, ix, iy, iw, ih), PICTURE_TIMEOUT_S, "the picture")
        except AssertionError:
            ok = check(False, "%s: the docked icon shows its picture (it shows %s)"
                       % (what, sorted(w.colours(session, ix, iy, iw, ih))))
        missed = [line for line in session.program_log()[logged:].splitlines() if any(m in line for m in MISSED)]
        ok = check(not missed, "%s: the icon docks as the tray takes it, not once the program's wait for the tray "
                   "has run out (docked %.1f s after the start; %s)"
                   % (what, took, missed or "the program saw the tray take it")) and ok
    except AssertionError as e:
        ok = check(False, "%s: the icon docks (%s; the icon: %s; its log: %s)"
                   % (what, e, describe(last[0]),
                      [line for line in session.program_log()[logged:].splitlines() if "system tray" in line]))
    try:
        code = h.stop(program, signal.SIGTERM)
    except AssertionError as e:
        return check(False, "%s: %s" % (what, e))
    return check(code == 0, "%s: SIGTERM ends the program with 0 (%s)" % (what, code)) and ok


def desktop_session():
    session = h.Session(keep=ARGS.keep)
    session.start_xvfb()
    d.private_home(session)
    d.start_window_manager(session)
    return session


def started(session, name):
    """The last process started under that name."""
    return [process for process in session.processes if process.args[0] == name][-1]


def scenario_twenty_starts():
    session = desktop_session()
    try:
        tray = d.start_tray(session)
        missed = [n for n in range(1, STARTS + 1) if not start_and_dock(session, tray, "start %d" % n)]
        check(not missed, "%d starts with openbox and trayer dock the icon every time (missed: %s)"
              % (STARTS, missed))
    finally:
        session.close()


# A tray's stand-in that does what trayer does in one burst, and nothing more until the icon asks:
# it takes the icon into its window at the dock request, sized 1 x 22 (as an icon that missed its
# docking was found in trayer), and sends no other event. It gives the icon the size it asks for, or
# keeps the size given on the command line ("0": none), and maps it when its _XEMBED_INFO asks to be
# mapped (XEmbed). It prints what happens, with the time.
BURST_TRAY = r"""
import sys, time
from Xlib import display, X, protocol
keep = int(sys.argv[1])
""" + h.desktop.TRAY_STAND_IN_START + r"""print("ready %d" % tray.id, flush=True)
while True:
    e = d.next_event()
    if e.type == X.ClientMessage and e.client_type == opcode and e.data[1][1] == 0:
        icon = d.create_resource_object("window", e.data[1][2])
        icon.change_attributes(event_mask=X.PropertyChangeMask)
        icon.reparent(tray, 1, 0)
        icon.configure(width=keep or 1, height=keep or 22)
        d.flush()
        print("docked %.3f" % time.monotonic(), flush=True)
    elif e.type == X.ConfigureRequest and not keep:
        e.window.configure(width=e.width, height=e.height)
        d.flush()
        print("sized %.3f %dx%d" % (time.monotonic(), e.width, e.height), flush=True)
    elif e.type == X.PropertyNotify and e.atom == info:
        flags = e.window.get_full_property(info, info)
        if flags and len(flags.value) > 1 and flags.value[1] & 1:
            e.window.map()
            d.flush()
            print("mapped %.3f" % time.monotonic(), flush=True)
"""


def idlest_processor():
    """Of the processors this test may use, the one idlest over half a second."""
    def idle():
        found = {}
        with open("/proc/stat") as f:
            for line in f:
                fields = line.split()
                if fields[0].startswith("cpu") and fields[0][3:].isdigit():
                    found[int(fields[0][3:])] = int(fields[4]) + int(fields[5])
        return found
    before = idle()
    time.sleep(0.5)
    after = idle()
    return max(sorted(os.sched_getaffinity(0)), key=lambda cpu: after.get(cpu, 0) - before.get(cpu, 0))


class OneProcessor:
    """The X server and the tray on one processor at a real-time priority, and the program started
    there: whenever the program sends the tray something, the tray runs before the program runs on,
    so the tray's answer is in the program's connection before the program has left the call that
    sent it. (An X server and a tray that run ahead of a program busy starting, as on a loaded
    machine, do the same now and then.) Where the machine gives no real-time priority the program
    runs at the lowest nice instead, which orders them the same on a quiet processor; a busy loop
    there then starves the program's start."""

    # Below the private audio graph's priority: the tray must not make a graph's cycle late.
    PRIORITY = 10

    def __init__(self, session):
        self.cpu = idlest_processor()
        self.realtime = True
        self.pin(started(session, "Xvfb"))

    def pin(self, process):
        """Every thread of the process onto the processor, at the real-time priority."""
        for task in os.listdir("/proc/%d/task" % process.pid):
            try:
                os.sched_setaffinity(int(task), {self.cpu})
                if self.realtime:
                    os.sched_setscheduler(int(task), os.SCHED_FIFO, os.sched_param(self.PRIORITY))
            except PermissionError:
                self.realtime = False
                print("real-time scheduling refused: the program runs at nice 19 instead, which a busy processor "
                      "starves", flush=True)
            except ProcessLookupError:
                pass

    def argv(self):
        lowest = [] if self.realtime else ["nice", "-n", "19"]
        return ["taskset", "-c", str(self.cpu)] + lowest + ["pw-jack", ARGS.program]


ONE_PROCESSOR_STARTS = 8


def scenario_one_processor():
    # trayer, and the stand-in that takes the icon in one burst.
    session = desktop_session()
    try:
        tray = d.start_tray(session)
        shared = OneProcessor(session)
        shared.pin(started(session, "trayer"))
        missed = [n for n in range(1, ONE_PROCESSOR_STARTS + 1)
                  if not start_and_dock(session, tray, "trayer on the program's processor, start %d" % n,
                                        shared.argv())]
        check(not missed, "trayer answering before the program runs on: the icon docks every time (missed: %s)"
              % missed)
    finally:
        session.close()

    # The stand-in giving the icon the size it asks for, and one keeping 16 x 16, where the icon shows
    # once the program's wait for its size has run out (and must paint itself then).
    for keep in (0, 16):
        kind = "a tray that takes the icon in one burst%s" % (" and keeps 16 x 16" if keep else "")
        session = desktop_session()
        try:
            stand_in = session.start("tray", [w.XLIB_PYTHON, "-c", BURST_TRAY, str(keep)])
            log = os.path.join(session.root, "tray.log")
            ready = h.wait_for(lambda: [line for line in open(log).read().splitlines() if line.startswith("ready")],
                               10, "the tray stand-in")
            tray = int(ready[0].split()[1])
            shared = OneProcessor(session)
            shared.pin(stand_in)
            missed = [n for n in range(1, ONE_PROCESSOR_STARTS + 1)
                      if not start_and_dock(session, tray, "%s, start %d" % (kind, n), shared.argv(),
                                            size=keep or d.ICON_SIZE)]
            check(not missed, "%s and says nothing more: the icon docks every time (missed: %s; the tray's last "
                  "words: %s)" % (kind, missed, open(log).read().splitlines()[-6:]))
        finally:
            session.close()


# When trayer is killed and started again, counted from the program's start: before the program
# looks for a tray, while it docks, and after it docked.
RESTART_AT_S = (0.0, 0.4, 1.0, 2.5)


def scenario_tray_restarts():
    session = desktop_session()
    try:
        d.start_tray(session)
        shared = OneProcessor(session)
        shared.pin(started(session, "trayer"))
        missed = []
        for at in RESTART_AT_S:
            def restart(program, at=at):
                time.sleep(at)
                trayer = started(session, "trayer")
                trayer.kill()
                trayer.wait()
                h.wait_for(lambda: not w.tray_owned(session), 10, "the killed trayer to leave the tray")
                tray = d.start_tray(session)
                shared.pin(started(session, "trayer"))
                return tray
            if not start_and_dock(session, None, "trayer restarted %.1f s into the start" % at, shared.argv(),
                                  during=restart):
                missed.append(at)
        check(not missed, "trayer restarted during the program's start: the icon docks in the new tray every time "
              "(missed at: %s)" % missed)
    finally:
        session.close()


class TrayDock(h.PeerTest):
    """The scenarios in this order; name one or more after the options to run only those."""

    def test_a_twenty_starts(self):
        scenario_twenty_starts()

    def test_b_tray_answering_at_once(self):
        scenario_one_processor()

    def test_c_tray_restarted_during_the_start(self):
        scenario_tray_restarts()


def prepare(args):
    d.prepare(args)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--keep", action="store_true")
    h.main(parser, prepare)
