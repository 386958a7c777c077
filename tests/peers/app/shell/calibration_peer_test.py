#!/usr/bin/python3
"""The calibration tool's download in the program a user starts, driven from outside under Xvfb with
xdotool, in a network namespace of its own (loopback and one veth address for the tool's argument),
against a local download server on 127.0.0.1 (calibration_server.py: archives and detached
signatures made with its own key, which the program gets through ZHP_CALIBRATION_TOOL_KEY).

- "Calibrate" without the tool asks; "OK" downloads, the installer gets its four arguments; a second
  "Calibrate" and "OK" while the installer runs fetches nothing more; the installed tool is then
  started with "-a <address>:<port>".
- Refusals (a tampered byte, an entry that leaves the folder, an installer exiting 3): nothing
  runs, the error shows in the progress line and the log, the private folder is gone.
- Quit while the server keeps the transfer silent: the program ends within 2 s.

Usage: calibration_peer_test.py --program zolva-harth-processor --auth-server cloud_fake_auth_server
                                --server calibration_server.py
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as h  # noqa: E402

TITLE = "Zolva Harth Processor"
QUESTION = "Calibration Tool not Installed"
EMAIL = "ada@example.org"
PASSWORD = "correct horse"
ADDRESS = "10.78.0.1"
FOUR = ["--accept-licenses", "--accept-messages", "--confirm-command", "install"]
LOGIN_BACKGROUND = (0x35, 0x31, 0x30)
# The menu's Quit row below the point where the menu opens (the editor peer test's layout).
QUIT_ROW_Y = 359


check = h.check


def waited(condition, timeout, what):
    try:
        return h.wait_for(condition, timeout, what)
    except AssertionError:
        return False


def pixel(session, x, y):
    out = session.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"]).stdout
    value = int(re.search(r"#([0-9A-Fa-f]{6})", out).group(1), 16)
    return (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF


def colours(session, x, y, width, height):
    """The distinct colours of a screen area."""
    out = session.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), "-depth", "8",
                       "txt:-"]).stdout
    return set(re.findall(r"#([0-9A-Fa-f]{6})", out))


def find_window(session, name, timeout=10):
    def find():
        out = session.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], check=False).stdout
        ids = out.split()
        return ids[0] if ids else None
    return waited(find, timeout, "the window '%s'" % name) or None


def gone(session, name, timeout=10):
    def absent():
        out = session.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], check=False).stdout
        return not out.split()
    return waited(absent, timeout, "the window '%s' to close" % name)


def geometry(session, window):
    out = session.run(["xdotool", "getwindowgeometry", "--shell", window]).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"])


def click(session, x, y):
    session.run(["xdotool", "mousemove", str(x), str(y), "click", "1"])
    time.sleep(0.3)


def lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


class Run:
    """One start of the program, downloading from one of the server's cases."""

    def __init__(self, session, files, case):
        self.session = session
        self.files = files
        self.case = case
        for path in (files["session"], files["installer"], files["tool"], files["release"]):
            if os.path.exists(path):
                os.remove(path)
        env = dict(session.env, ZHP_CALIBRATION_TOOL_URL="http://127.0.0.1:%d/%s/zolvaharth-latest.zip" % (
            files["port"], case))
        self.program = session.start("program-" + case, [files["program"]], env=env)
        self.window = find_window(session, TITLE, 30)
        self.origin = geometry(session, self.window) if self.window else None

    def at(self, x, y):
        return self.origin[0] + x, self.origin[1] + y

    def sign_in(self):
        session = self.session
        if not waited(lambda: pixel(session, *self.at(600, 380)) == LOGIN_BACKGROUND, 20, "the login panel"):
            # What the program shows instead, for the failure's report.
            print("     (no login panel: the window shows %s at (600, 380))" % (pixel(session, *self.at(600, 380)),),
                  flush=True)
            return False
        click(session, *self.at(400, 170))
        session.run(["xdotool", "type", "--delay", "20", EMAIL])
        click(session, *self.at(400, 220))
        session.run(["xdotool", "type", "--delay", "20", PASSWORD])
        click(session, *self.at(400, 270))
        if waited(lambda: pixel(session, *self.at(600, 380)) != LOGIN_BACKGROUND, 30, "the main panel"):
            return True
        print("     (still the login panel 30 s after signing in)", flush=True)
        return False

    # With no stored slot the "Calibrate" button sits in the middle of the slot details.
    def calibrate(self):
        click(self.session, *self.at(483, 222))

    def answer_ok(self):
        dialog = find_window(self.session, QUESTION, 10)
        if dialog is None:
            # A click that reached the window before it took pointer input: once more.
            print("     (no question yet: \"Calibrate\" once more)", flush=True)
            self.calibrate()
            dialog = find_window(self.session, QUESTION, 15)
        if dialog is None:
            return False
        self.session.run(["xdotool", "windowactivate", "--sync", dialog], check=False)
        self.session.run(["xdotool", "windowfocus", "--sync", dialog], check=False)
        self.session.run(["xdotool", "key", "--delay", "60", "Return"])
        # The box goes after its answer has been handled.
        return gone(self.session, QUESTION, 15)

    def progress_colours(self):
        x, y = self.at(283, 307)
        return colours(self.session, x, y, 400, 20)

    def quit(self):
        session = self.session
        session.run(["xdotool", "windowactivate", "--sync", self.window], check=False)
        h.desktop.open_menu(session, self.program.pid, *self.at(20, 20))
        x, y = self.at(80, 20 + QUIT_ROW_Y)
        session.run(["xdotool", "mousemove", str(x), str(y)])
        time.sleep(h.desktop.MENU_GUARD_S)
        begin = time.monotonic()
        session.run(["xdotool", "click", "1"])
        ended = waited(lambda: self.program.poll() is not None, 30, "the program to end")
        return ended and time.monotonic() - begin


def leftovers(folder):
    return [name for name in os.listdir(folder) if name.startswith("zolvaharth-")]


def log_text(home):
    path = os.path.join(home, "Zolva", "logs", "ZolvaHarthProcessor", "ZolvaHarthProcessor.log")
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def prepare(args):
    h.require_tools("xdotool", "import", "Xvfb", "ip")
    if subprocess.run(["/usr/bin/python3", "-c", "import nacl.signing"], capture_output=True).returncode != 0:
        h.skip("python3-nacl is missing")
    h.enter_private_network()
    # An address of this namespace's own, so the tool is started with one.
    made = subprocess.run("ip link add zhpcal0 type veth peer name zhpcal1 && ip addr add %s/24 dev zhpcal0 && "
                          "ip link set zhpcal0 up && ip link set zhpcal1 up" % ADDRESS, shell=True,
                          capture_output=True, text=True)
    if made.returncode != 0:
        h.skip("cannot make a veth pair: " + made.stderr.strip())


class CalibrationTool(h.PeerTest):
    def test_refusals_then_a_signed_download_installs_and_starts_and_quit_mid_download_is_quick(self):
        args = h.args
        session = h.Session(keep=args.keep)
        try:
            session.start_xvfb()
            address, authority = session.start_account_service(args.auth_server, EMAIL, PASSWORD)
            served = os.path.join(session.root, "served")
            os.makedirs(served)
            server = session.start("download", ["/usr/bin/python3", args.server, served], stdout=subprocess.PIPE,
                                   stdin=subprocess.PIPE, text=True)
            port = int(server.stdout.readline().split()[1])
            key = server.stdout.readline().split()[1]

            home = os.path.join(session.root, "home")
            tmp = os.path.join(session.root, "tmp")
            os.makedirs(home)
            os.makedirs(tmp)
            files = dict(program=args.program, port=port, installer=os.path.join(session.root, "installer.txt"),
                         tool=os.path.join(session.root, "tool.txt"), release=os.path.join(session.root, "release"),
                         session=os.path.join(session.env["XDG_CONFIG_HOME"], "ZolvaHarth", ".session", "session_data"))
            installed = os.path.join(home, "data", "zolva", "harth", "ZolvaHarth")
            session.env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=home, TMPDIR=tmp,
                               PIPEWIRE_REMOTE=os.path.join(home, "no-pipewire"),
                               ZOLVA_CONNECT_AUTH_TEST_SERVER=address, ZOLVA_CONNECT_LOG_TEST_SERVER=address,
                               ZOLVA_CA_OVERRIDE=authority, ZOLVA_SESSION_KEY_FILE=os.path.join(home, "session.key"),
                               ZHP_VAD_SHM_NAME="/zhp-calibration-peer-%d" % os.getpid(),
                               ZHP_CALIBRATION_TOOL_KEY=key, ZHP_TEST_INSTALL_RECORD=files["installer"],
                               ZHP_TEST_TOOL_RECORD=files["tool"], ZHP_TEST_INSTALL_RELEASE=files["release"])
            requests = os.path.join(served, "requests.log")

            def gets(path):
                return lines(requests).count(path)

            # Refusals first, while the tool is missing: nothing runs, the error shows.
            for case, why in (("tampered", "signature does not match"), ("dotdot", "leaves the archive's folder"),
                              ("exit3", "exited with code 3")):
                run = Run(session, files, case)
                shown = run.window is not None and run.sign_in()
                if not shown:
                    print("     (the program's log ends: %s)" % log_text(home)[-1500:], flush=True)
                h.require(shown, "%s: the program shows its main panel" % case)
                before = run.progress_colours()
                run.calibrate()
                check(run.answer_ok(), "%s: \"Calibrate\" asks, \"OK\" answers" % case)
                if case == "exit3":
                    # Its stub waits for the release; let it go on.
                    waited(lambda: os.path.exists(files["installer"]), 30, "the installer")
                    open(files["release"], "w").close()
                check(waited(lambda: "Calibration tool download or installation failed: " in log_text(home) and
                             why in log_text(home).split("Calibration tool download or installation failed: ")[-1],
                             30, "the error line"), "%s: the log says why (%s)" % (case, why))
                check(waited(lambda: len(run.progress_colours()) > len(before), 10, "the progress line"),
                      "%s: the error shows in the progress line" % case)
                check(os.path.exists(files["installer"]) == (case == "exit3"),
                      "%s: %s" % (case, "the installer ran and failed" if case == "exit3" else "no installer ran"))
                check(not os.path.exists(installed) and not os.path.exists(files["tool"]), "%s: no tool" % case)
                check(leftovers(tmp) == [], "%s: the private folder is gone (%s)" % (case, leftovers(tmp)))
                took = run.quit()
                check(took is not False, "%s: Quit ends the program" % case)

            # The signed archive: two "OK"s make one GET, the installer gets its four arguments, the tool
            # is started with the device's address.
            run = Run(session, files, "good")
            h.require(run.window is not None and run.sign_in(), "good: the program shows its main panel")
            before = gets("/good/zolvaharth-latest.zip")
            run.calibrate()
            check(run.answer_ok(), "good: \"Calibrate\" asks, \"OK\" answers")
            check(waited(lambda: len(lines(files["installer"])) == 5, 30, "the installer"), "good: the installer runs")
            run.calibrate()
            check(run.answer_ok(), "good: \"Calibrate\" during the download asks again, \"OK\" answers")
            open(files["release"], "w").close()
            check(waited(lambda: len(lines(files["tool"])) >= 2, 30, "the tool"), "good: the tool is started")
            installer = lines(files["installer"])
            check(installer[1:] == FOUR and os.path.basename(installer[0]) == "unpacked",
                  "good: the installer ran in its folder with the four arguments (%s)" % installer)
            tool = lines(files["tool"])
            check(len(tool) == 2 and tool[0] == "-a" and re.fullmatch(re.escape(ADDRESS) + r":\d+", tool[1]) is not None,
                  "good: the tool got -a <address>:<port> (%s)" % tool)
            check(gets("/good/zolvaharth-latest.zip") == before + 1, "good: two \"OK\"s made one GET")
            check(leftovers(tmp) == [], "good: the private folder is gone")
            took = run.quit()
            check(took is not False, "good: Quit ends the program")
            normal = took

            # Quit while the server says nothing.
            os.remove(installed)
            run = Run(session, files, "silent")
            h.require(run.window is not None and run.sign_in(), "silent: the program shows its main panel")
            run.calibrate()
            check(run.answer_ok(), "silent: \"Calibrate\" asks, \"OK\" answers")
            check(waited(lambda: gets("/silent/zolvaharth-latest.zip.sig") > 0, 30, "the request"),
                  "silent: the download is under way")
            took = run.quit()
            check(took is not False and took < 2.0,
                  "silent: Quit mid-download ends the program within 2 s (%.2f s; %.2f s without a download)" %
                  (took or -1, normal or -1))
            check(run.program.returncode == 0, "silent: with status 0 (%s)" % run.program.returncode)
            check(leftovers(tmp) == [], "silent: the private folder is gone")
        finally:
            session.close()


if __name__ == "__main__":
    h.main(h.options("program", "auth-server", "server"), prepare)
