#!/usr/bin/python3
"""scripts/run's terminal closed, on a private PipeWire graph without the harness's helper (scripts/run
starts the real one, as the README has it), with a second sink of a higher priority than the
loudspeakers beside them ("hdmi_out", which the session manager would choose of its own) and the
loudspeakers the user's configured choice.

The terminal closes as a desktop's terminal closes: its side of the pty goes and the whole process
group of scripts/run gets SIGHUP. The program takes that as its quit; the helper stays until the
program has ended. After it the user's loudspeakers are the default output in both values the
session manager keeps (configured and effective), so a second start plays on them, and its quit
leaves them the default again.

Usage: terminal_hangup_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink --run scripts/run
"""

import json
import os
import pty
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
VAD = "com.zolva.audio.vad_UID"
LOUDSPEAKERS = "test_out"
OTHER = "hdmi_out"


def value(session, key):
    """The sink a key of the "default" metadata names, or "" without one."""
    out = session.run(["pw-metadata", "0", key], check=False).stdout
    at = out.find("value:'")
    if at < 0:
        return ""
    try:
        return json.loads(out[at + 7:out.index("'", at + 7)]).get("name", "")
    except ValueError:
        return ""


def defaults(session):
    return value(session, "default.configured.audio.sink"), value(session, "default.audio.sink")


def run_tree(session):
    """scripts/run in a tree of its own whose set-up and build have nothing left to do, starting the
    real helper, keeper, account service and program."""
    tree = os.path.join(session.root, "tree")
    bin_folder = os.path.join(tree, "build", "bin")
    helper_folder = os.path.join(tree, "build", "tools", "vad_sink")
    for folder in (os.path.join(tree, "scripts"), bin_folder, helper_folder):
        os.makedirs(folder)
    scripts = os.path.dirname(os.path.abspath(h.args.run))
    for name in ("run", "keep-vad-sink"):
        shutil.copy(os.path.join(scripts, name), os.path.join(tree, "scripts", name))
    stubs = {os.path.join(tree, "scripts", "setup"): "exit 0",
             os.path.join(tree, "scripts", "build"): "exit 0",
             # A file, as scripts/run looks for one; the helper itself runs in its place.
             os.path.join(helper_folder, "zolva-vad-sink"): 'exec "%s" "$@"' % os.path.abspath(h.args.helper)}
    for path, body in stubs.items():
        with open(path, "w") as f:
            f.write("#!/bin/sh\n%s\n" % body)
        os.chmod(path, 0o755)
    program_folder = os.path.dirname(os.path.abspath(h.args.program))
    os.symlink(os.path.abspath(h.args.program), os.path.join(bin_folder, "zolva-harth-processor"))
    os.symlink(os.path.join(program_folder, "zhp-account-service"), os.path.join(bin_folder, "zhp-account-service"))
    return os.path.join(tree, "scripts", "run")


class Terminal:
    """scripts/run started in a process group of its own with a pty for its output, read as it comes
    (a terminal that nobody reads would stop the program's writes)."""

    def __init__(self, session, script, name):
        self.log = open(os.path.join(session.root, name + ".log"), "wb")
        master, slave = pty.openpty()
        self.master = master
        self.run = session.start(name, [script], stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            self.log.write(data)
            self.log.flush()

    def hang_up(self):
        """The terminal's window closed: its side of the pty goes, and the foreground job's process
        group gets SIGHUP from the shell that ran it."""
        os.close(self.master)
        os.killpg(self.run.pid, signal.SIGHUP)

    def end(self, timeout=60):
        try:
            return self.run.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.run.pid, signal.SIGKILL)
            self.run.wait()
            return None


def helper_running(session):
    return VAD in session.run(["pw-cli", "ls", "Node"], check=False, timeout=30).stdout


def helpers(session):
    """The helper's processes on this test's graph (other tests run helpers on graphs of their own):
    the helper's program with the graph's runtime folder in its environment."""
    program = os.path.realpath(h.args.helper)
    mark = ("XDG_RUNTIME_DIR=" + session.env["XDG_RUNTIME_DIR"]).encode()
    found = []
    for pid in os.listdir("/proc"):
        try:
            if not pid.isdigit() or os.path.realpath("/proc/%s/exe" % pid) != program:
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue  # gone meanwhile
    return found


def program_pid(session):
    """The program scripts/run started, as its lock file names it."""
    try:
        with open(os.path.join(session.env["XDG_RUNTIME_DIR"], "ZolvaHarthProcessor.run.lock")) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def started(session, script, name):
    """scripts/run started, once its program has made the virtual device the default output."""
    connections = session.program_log().count("newDeviceID:")
    terminal = Terminal(session, script, name)
    h.wait_for(lambda: terminal.run.poll() is not None or (session.program_log().count("newDeviceID:") > connections
                                                            and defaults(session) == (VAD, VAD)), 60,
               "%s: the program's virtual device as the default output" % name)
    h.require(terminal.run.poll() is None, "%s: scripts/run runs (%s)" % (name, terminal.run.returncode))
    return terminal


class TerminalHangUp(h.PeerTest):
    def test_a_closed_terminal_leaves_the_loudspeakers_the_default_for_the_next_start(self):
        session = p.new_session()
        terminals = []
        try:
            session.run(["pw-cli", "create-node", "adapter",
                         "{ factory.name=support.null-audio-sink node.name=%s node.description=HDMI-Output "
                         "media.class=Audio/Sink audio.position=[ FL FR ] priority.session=2000 "
                         "object.linger=true }" % OTHER])
            session.run(["pw-metadata", "0", "default.configured.audio.sink", json.dumps({"name": LOUDSPEAKERS}),
                         "Spa:String:JSON"])
            h.wait_for(lambda: defaults(session) == (LOUDSPEAKERS, LOUDSPEAKERS), 10,
                       "the loudspeakers as the user's default output")
            script = run_tree(session)

            first = started(session, script, "run-1")
            terminals.append(first)
            before = helpers(session)
            h.require(before, "run-1: scripts/run started the helper")
            first.hang_up()
            code = first.end()
            ended = time.monotonic()
            check(code is not None, "the closed terminal ends scripts/run (%s)" % code)
            # scripts/run waits for its helper before it ends: none of its processes is left.
            check(not helpers(session), "scripts/run ended after its helper (helper %s, left: %s)"
                  % (before, helpers(session)))
            # The server removes the helper's node once the helper's connection has closed, in its
            # own time on a loaded machine (and pw-cli's look at it takes a while too).
            try:
                h.wait_for_setup(lambda: not helper_running(session), "the helper's node to leave the graph")
                print("the helper's node left the graph %.1f s after scripts/run ended" % (time.monotonic() - ended),
                      flush=True)
            except AssertionError as e:
                check(False, str(e))
            check(defaults(session) == (LOUDSPEAKERS, LOUDSPEAKERS),
                  "after the closed terminal the loudspeakers are the default output, configured and effective "
                  "(configured, effective: %s)" % (defaults(session),))

            second = started(session, script, "run-2")
            terminals.append(second)
            check(p.ring_device_name(session) == "Test-Output",
                  "the next start plays on the loudspeakers (%s)" % p.ring_device_name(session))
            # The program quits of its own (as its menu's Quit has it); scripts/run ends with it.
            os.kill(program_pid(session), signal.SIGTERM)
            code = second.end()
            check(code == 0, "the second start quits with 0 (%s)" % code)
            check(defaults(session) == (LOUDSPEAKERS, LOUDSPEAKERS),
                  "after the second start's quit the loudspeakers are the default output, configured and "
                  "effective (configured, effective: %s)" % (defaults(session),))
        finally:
            for terminal in terminals:
                if terminal.run.poll() is None:
                    os.killpg(terminal.run.pid, signal.SIGKILL)
                    terminal.run.wait()
            session.close()


def prepare(args):
    p.ARGS = args
    h.require_tools("Xvfb", "pw-metadata", "pw-cli", "pw-jack")
    h.enter_audio_session(None)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper", "run"), prepare)
