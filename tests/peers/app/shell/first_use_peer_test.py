#!/usr/bin/python3
"""First use as a newcomer has it: scripts/run on a private PipeWire graph and an Xvfb display, in a
network namespace of its own, with no account service named. It starts the local account service
(listening on 127.0.0.1 only); the first e-mail and password typed into the sign-in panel make a
local account and sign in; after Log Out a wrong password is refused and the right one signs in
again; Quit ends scripts/run and the service with it; a second scripts/run shows the signed-in
program at once, its stored session refreshed by the service.

Usage: first_use_peer_test.py --program zolva-harth-processor --run scripts/run
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as h  # noqa: E402
from peerkit import check  # noqa: E402
from peerkit.session import HARNESS  # noqa: E402

TITLE = "Zolva Harth Processor"
BACKGROUND = (0x35, 0x31, 0x30)
EMAIL = "newcomer@example.org"
PASSWORD = "first-use horse"
# 127.0.0.1 in /proc/net/tcp, and as an IPv4-mapped address in /proc/net/tcp6 (where gRPC listens).
MENU = ["Global Settings...", "Advanced Settings...", "Custom Channel Config...", "Audio Settings...",
        "Start Minimized", "Close Button Minimizes to Tray", "MacOS Audio MIDI Setup...",
        "standalone", "plugin", "harth", "teltra", "support", "About...", "Log Out", "Quit"]
ROW_Y = [11, 33, 55, 87, 109, 131, 153, 185, 207, 229, 251, 273, 305, 337, 359]


def enter_audio_session(module=None):
    """The rest of the test runs in a network namespace of its own, inside the private PipeWire
    graph of the audio-test harness without its helper: scripts/run starts its own; or, with
    `module`, with the virtual device loaded into the graph's server, where scripts/run starts none."""
    if os.environ.get("ZHP_AUDIO_SESSION_DIR"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        return
    h.require_tools("pipewire", "wireplumber", "dbus-daemon", "pw-cli", "pw-jack", "unshare", "xdotool", "import",
                 "Xvfb")
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        h.skip("cannot make a private network namespace: " + probe.stderr.strip())
    device = ["--helper-module", os.path.abspath(module)] if module else ["--no-helper"]
    argv = ["unshare", "-n", HARNESS] + device + ["--", sys.executable] + sys.argv
    os.execvpe("unshare", argv, dict(os.environ, ZHP_PEER_NETNS="1"))


def helpers_in(group):
    """The virtual device's helper programs in a process group."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        fields = text.rsplit(")", 1)[1].split()
        if text[text.index("(") + 1:text.rindex(")")] == "zolva-vad-sink" and int(fields[2]) == group:
            found.append(int(entry))
    return found


def pixel(session, x, y):
    out = session.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"]).stdout
    value = int(re.search(r"#([0-9A-Fa-f]{6})", out).group(1), 16)
    return (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF


def origin_of(session, window):
    out = session.run(["xdotool", "getwindowgeometry", "--shell", window]).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"])


def click(session, x, y):
    session.run(["xdotool", "mousemove", str(x), str(y), "click", "1"])
    time.sleep(0.3)


def sign_in(session, origin, email, password):
    cx, cy = origin[0] + 400, origin[1] + 200
    for y, text in ((cy - 30, email), (cy + 20, password)):
        click(session, cx, y)
        session.run(["xdotool", "key", "--delay", "60", "ctrl+a", "BackSpace"])
        session.run(["xdotool", "type", "--delay", "20", text])
    click(session, cx, cy + 70)


def choose(session, window, origin, row):
    """Opens the burger menu and clicks its row once the menu is on screen."""
    session.run(["xdotool", "windowactivate", "--sync", window], check=False)
    pid = h.desktop.window_pid(session, window)
    menu = h.desktop.open_menu(session, pid, origin[0] + 20, origin[1] + 20)
    h.desktop.click_row(session, pid, menu, origin[0] + 80, origin[1] + 20 + ROW_Y[MENU.index(row)])


def main_panel(session, origin):
    return pixel(session, origin[0] + 600, origin[1] + 380) != BACKGROUND


def error_panel(session, origin):
    return max(pixel(session, origin[0] + 20, origin[1] + 380)) < 0x20


def service_processes(folder):
    """The account services serving folder, by their command line."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            words = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
        except OSError:
            continue
        if words and words[0].endswith(b"zhp-account-service") and folder.encode() in words:
            found.append(int(pid))
    return found


class FirstUse(h.PeerTest):
    def test_scripts_run_signs_in_to_the_local_account_service(self):
        args = h.args
        session = h.Session(keep=args.keep)
        runs = []
        try:
            session.start_xvfb()
            for name in [k for k in session.env if k.startswith("ZOLVA_CONNECT_") or k == "ZOLVA_CA_OVERRIDE"]:
                del session.env[name]
            # scripts/run installs what is missing and builds: here both must find nothing to do. Should
            # it want to install, the stand-ins for apt-get and sudo refuse and the test is skipped.
            fakes = os.path.join(session.root, "fakes")
            os.makedirs(fakes)
            for tool in ("apt-get", "sudo"):
                with open(os.path.join(fakes, tool), "w") as f:
                    f.write("#!/bin/sh\necho \"%s refused by the test\" >&2\nexit 100\n" % tool)
                os.chmod(os.path.join(fakes, tool), 0o755)
            session.env["PATH"] = fakes + ":" + session.env.get("PATH", "/usr/bin:/bin")
            session.env["ZHP_JOBS"] = "2"
            session.env["ZHP_BUILD_DIR"] = os.path.dirname(os.path.dirname(os.path.abspath(args.program)))
            folder = os.path.join(session.env["XDG_CONFIG_HOME"], "Zolva", "account-service")
            session_file = os.path.join(session.env["XDG_CONFIG_HOME"], "ZolvaHarth", ".session", "session_data")

            def start_run(name):
                # A group of its own: whatever scripts/run leaves behind (a build it was running) ends
                # with it when the test stops it.
                run = session.start(name, [args.run], start_new_session=True)
                runs.append(run)

                def shown():
                    if run.poll() is not None:
                        return "ended"
                    out = session.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
                                      check=False).stdout.split()
                    return out[0] if out else None
                window = h.wait_for(shown, 300, "the window '%s'" % TITLE, interval=0.3)
                if window == "ended":
                    output = open(os.path.join(session.root, name + ".log"), errors="replace").read()
                    if "refused by the test" in output:
                        h.skip("scripts/run wants to install packages first")
                    raise AssertionError("scripts/run ended (%s) without a window: %s" % (run.returncode, output[-2000:]))
                return run, window, origin_of(session, window)

            def stopped(run, name, status=True):
                try:
                    code = run.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    check(False, "%s ends" % name)
                    return
                # The status after a signal is scripts/run's own business, checked with its signals.
                check(code == 0 or not status, "%s ends (status %s)" % (name, code))
                check(h.wait_for(lambda: not service_processes(folder), 10, "the account service to stop"),
                      "the account service stops with the program")

            run, window, origin = start_run("run-1")
            if args.module:
                check(not helpers_in(run.pid), "scripts/run starts no helper beside the server's module")
                check("already in the graph: no helper started" in
                      open(os.path.join(session.root, "run-1.log"), errors="replace").read(),
                      "scripts/run says it found the virtual device in the graph")
            else:
                check(len(helpers_in(run.pid)) == 1, "scripts/run starts the virtual device's helper")
            services = h.wait_for(lambda: service_processes(folder), 10, "the account service")
            check(len(services) == 1, "scripts/run started one account service %s" % services)
            sockets = h.listening(services[0])
            check(sockets and all(a in h.LOOPBACK for _, a, _ in sockets),
                  "the account service listens on 127.0.0.1 only %s" % sockets)
            check(h.wait_for(lambda: pixel(session, origin[0] + 600, origin[1] + 380) == BACKGROUND, 20,
                             "the sign-in panel"), "the program shows the sign-in panel")

            # A new e-mail: a local account, signed in.
            sign_in(session, origin, EMAIL, PASSWORD)
            check(h.wait_for(lambda: main_panel(session, origin), 30, "the main panel"),
                  "the first e-mail and password sign in")
            check(os.path.exists(session_file), "the session is stored")
            accounts = open(os.path.join(folder, "accounts")).read()
            check(EMAIL in accounts and PASSWORD not in accounts, "the local account holds the e-mail and no password")

            # Log Out, then a wrong password: refused.
            choose(session, window, origin, "Log Out")
            check(h.wait_for(lambda: not main_panel(session, origin), 10, "the sign-in panel"), "Log Out")
            sign_in(session, origin, EMAIL, "not the password")
            check(h.wait_for(lambda: error_panel(session, origin), 30, "the error panel"), "a wrong password is refused")
            click(session, origin[0] + 400, origin[1] + 270)  # OK
            sign_in(session, origin, EMAIL, PASSWORD)
            check(h.wait_for(lambda: main_panel(session, origin), 30, "the main panel"), "the right password signs in again")

            choose(session, window, origin, "Quit")
            stopped(run, "scripts/run after Quit")

            # A restart: the stored session signs in at start, refreshed by the new service.
            run, window, origin = start_run("run-2")
            check(h.wait_for(lambda: main_panel(session, origin), 30, "the main panel"),
                  "after a restart the program is signed in")
            log = os.path.join(session.root, "run-2.log")
            check(h.wait_for(lambda: ("refreshed the token of " + EMAIL) in open(log, errors="replace").read(), 20,
                             "the refresh"), "the stored session's token was refreshed")
            run.send_signal(signal.SIGTERM)
            stopped(run, "scripts/run after SIGTERM", status=False)
            output = open(os.path.join(session.root, "run-1.log"), errors="replace").read() + \
                open(log, errors="replace").read()
            check(PASSWORD not in output and "not the password" not in output, "no password in the output")
        except AssertionError as e:
            check(False, str(e))
        finally:
            for run in runs:
                if run.poll() is None:
                    os.killpg(run.pid, signal.SIGTERM)
                    try:
                        run.wait(timeout=20)
                    except subprocess.TimeoutExpired:
                        os.killpg(run.pid, signal.SIGKILL)
            session.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--run", required=True)
    parser.add_argument("--module", help="the virtual device's server module: loaded into the graph's server")
    parser.add_argument("--keep", action="store_true")
    h.main(parser, lambda args: enter_audio_session(args.module))
