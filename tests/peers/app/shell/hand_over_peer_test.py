#!/usr/bin/python3
"""The running program's hand-over, driven from outside under Xvfb on the private PipeWire graph, in a
network namespace with loopback only (see program_peer_test.py):

- the running program stopped (SIGSTOP, as a hung message thread): `--show-running` exits 3 within
  a few seconds, the first time and the sixth (when the listen queue is full), and so does a second
  start of the program and scripts/run (1, saying so); SIGINT and SIGTERM end a waiting
  `--show-running` and a waiting second start alike; once the program goes on, it takes the next hand-over (0);
- a first start that finds the lock held for a moment (a launcher's look at it; here a stand-in that
  also listens, takes the start's line without answering and lets go) runs as the first: its window
  shows and it answers `--show-running`;
- two scripts/run started together (a double click): the second waits while the first installs,
  builds and starts the helper and the account service, then hands over to the program the first
  started and exits 0, its window shown, having run neither the set-up nor the build nor started
  anything.

Usage: hand_over_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink --run scripts/run
"""

import fcntl
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402
import desktop_peer_test as d  # noqa: E402

check = h.check
ARGS = h.args
# What "within a few seconds" allows a hand-over that gets no answer (its wait is 5 s).
GIVES_UP_S = 10.0


def instance_file(suffix):
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "ZolvaHarthProcessor." + suffix)


def show_running(session, timeout=30):
    """Runs --show-running; its status and how long it took."""
    began = time.monotonic()
    try:
        code = session.run([ARGS.program, "--show-running"], check=False, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        code = None
    return code, time.monotonic() - began


def scenario_stopped_program():
    session = p.new_session()
    program = None
    try:
        program = p.launch(session)
        p.main_window(session, program, 30)
        program.send_signal(signal.SIGSTOP)
        try:
            # More than the listen queue holds: each connection stays queued in the stopped program.
            for round in range(1, 7):
                code, took = show_running(session)
                check(code == 3 and took < GIVES_UP_S,
                      "the program stopped: --show-running #%d exits 3 within %.0f s (%s after %.1f s)"
                      % (round, GIVES_UP_S, code, took))

            began = time.monotonic()
            second = p.launch(session, "second")
            try:
                code = second.wait(timeout=30)
            except subprocess.TimeoutExpired:
                second.kill()
                code = second.wait()
            took = time.monotonic() - began
            check(code == 3 and took < GIVES_UP_S, "the program stopped: a second start exits 3, never 0 (%s after "
                  "%.1f s: %s)" % (code, took, session.output_tail(second).strip()[-200:]))

            run = session.start("run", [d.make_run_tree(session)], start_new_session=True)
            try:
                code = run.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                code = run.wait()
            output = open(os.path.join(session.root, "run.log"), errors="replace").read()
            check(code == 1 and "does not answer" in output and "already running" not in output,
                  "the program stopped: scripts/run says it does not answer and exits 1 (%s: %s)"
                  % (code, output.strip()[-200:]))

            # Both roads of a later launch end at once on a signal while they wait: nothing of theirs
            # needs storing.
            for what, extra in (("--show-running", ["--show-running"]), ("a second start", [])):
                for sig in (signal.SIGINT, signal.SIGTERM):
                    waiting = subprocess.Popen([ARGS.program] + extra, env=session.env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)
                    time.sleep(1.5)
                    check(waiting.poll() is None, "%s still waits for the stopped program after 1.5 s" % what)
                    began = time.monotonic()
                    waiting.send_signal(sig)
                    try:
                        code = waiting.wait(timeout=3)
                    except subprocess.TimeoutExpired:
                        waiting.kill()
                        waiting.wait()
                        code = "still waiting"
                    check(code == -sig, "%s ends a waiting %s at once (%s after %.1f s)" % (
                        sig.name, what, code, time.monotonic() - began))
        finally:
            program.send_signal(signal.SIGCONT)

        # Going on, the program works through what queued up, and takes the next hand-over.
        code, took = show_running(session)
        check(code == 0, "the program going on again: --show-running exits 0 (%s after %.1f s)" % (code, took))
        check(program.poll() is None, "the program still runs")
        code = h.stop(program, signal.SIGTERM, timeout=20)
        check(code == 0, "SIGTERM ends the program with 0 (%s)" % code)
    finally:
        session.close()


def scenario_start_meets_the_lock_held():
    session = p.new_session()
    try:
        # A stand-in holds the lock and listens, as a first instance that is about to end.
        lock = open(instance_file("lock"), "a+")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        path = instance_file("socket")
        if os.path.exists(path):
            os.unlink(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(4)
        listener.settimeout(30)
        program = p.launch(session)
        try:
            # The start met the lock: it hands its line over, which the stand-in takes without answering,
            # and lets go of everything.
            try:
                peer, _ = listener.accept()
            except socket.timeout:
                h.require(False, "the start meeting the held lock hands its command line over")
            peer.settimeout(5)
            try:
                while peer.recv(4096):
                    pass
            except socket.timeout:
                pass
            listener.close()
            os.unlink(path)
            fcntl.flock(lock, fcntl.LOCK_UN)
            lock.close()
            peer.close()

            try:
                p.main_window(session, program, 30)
                check(True, "a start that met the lock held for a moment runs: its window shows")
            except AssertionError as e:
                check(False, "a start that met the lock held for a moment runs: %s" % e)
            code, took = show_running(session)
            check(code == 0, "it is the running program: --show-running exits 0 (%s after %.1f s)" % (code, took))
        finally:
            code = h.stop(program, signal.SIGTERM, timeout=20)
        check(code == 0, "SIGTERM ends the program with 0 (%s)" % code)
    finally:
        session.close()


def recorder(path, record, then="exit 0"):
    """A stand-in that records its start (and with `then` its end) in `record`."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho \"$(basename \"$0\") $$ begins\" >> '%s'\n%s\n" % (record, then))
    os.chmod(path, 0o755)


def scenario_two_runs_at_once():
    session = p.new_session()
    runs = []
    try:
        d.private_home(session)
        for name in [k for k in session.env if k.startswith("ZOLVA_CONNECT_") or k == "ZOLVA_CA_OVERRIDE"]:
            del session.env[name]
        service = os.path.join(os.path.dirname(ARGS.program), "zhp-account-service")
        h.require(os.path.exists(service), "the local account service is built beside the program")
        run_script = d.make_run_tree(session)
        tree = os.path.dirname(os.path.dirname(run_script))
        os.symlink(service, os.path.join(tree, "build", "bin", "zhp-account-service"))
        # The set-up and the build take a while, and say when they begin and end: two of them at once
        # show as a begin after a begin.
        record = os.path.join(session.root, "started.txt")
        for name in ("setup", "build"):
            recorder(os.path.join(tree, "scripts", name), record,
                     "sleep 1\necho \"$(basename \"$0\") $$ ends\" >> '%s'" % record)
        recorder(os.path.join(tree, "build", "tools", "vad_sink", "zolva-vad-sink"), record, "exec sleep 100000")

        first = session.start("run-1", [run_script], start_new_session=True)
        runs.append(first)
        time.sleep(0.2)
        began = time.monotonic()
        second = session.start("run-2", [run_script], start_new_session=True)
        runs.append(second)
        try:
            code = second.wait(timeout=120)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - began
        output = open(os.path.join(session.root, "run-2.log"), errors="replace").read()
        check(code == 0 and "already running: its window is shown" in output,
              "the second scripts/run hands over and exits 0 (%s after %.1f s: %s)"
              % (code, took, output.strip()[-400:]))
        check("waiting for it" in output, "the second scripts/run says it waits for the first (%s)"
              % output.strip()[-200:])
        check(first.poll() is None, "the first scripts/run runs on (%s: %s)"
              % (first.returncode, session.output_tail(first).strip()[-300:]))
        try:
            h.wait_for(lambda: d.title_shown(session), 20, "the window")
            check(True, "the program's window shows")
        except AssertionError as e:
            check(False, str(e))

        lines = open(record).read().splitlines() if os.path.exists(record) else []
        events = [line.split()[0] + " " + line.split()[2] for line in lines]
        check(events == ["setup begins", "setup ends", "build begins", "build ends", "zolva-vad-sink begins"]
              or events == ["setup begins", "setup ends", "build begins", "build ends"],
              "one set-up, one build, one after the other, and at most one helper: the first run's (%s)" % events)
        check("no helper started" not in output and "account service" not in output,
              "the second scripts/run looked at no helper and no account service (%s)" % output.strip()[-300:])
        services = [pid for pid in os.listdir("/proc") if pid.isdigit() and _is_service(pid, session)]
        check(len(services) == 1, "one account service runs (%s)" % services)

        code = h.stop(first, signal.SIGTERM, timeout=30)
        check(code == 0, "SIGTERM ends the first scripts/run with 0 (%s)" % code)
    finally:
        for run in runs:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGTERM)
                try:
                    run.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.killpg(run.pid, signal.SIGKILL)
        session.close()


def _is_service(pid, session):
    try:
        words = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
    except OSError:
        return False
    return bool(words) and words[0].endswith(b"zhp-account-service") and session.root.encode() in b" ".join(words)


class HandOver(h.PeerTest):
    def test_a_stopped_program_is_reported_and_a_signal_ends_the_wait(self):
        scenario_stopped_program()

    def test_a_start_that_meets_the_lock_held_for_a_moment_runs(self):
        scenario_start_meets_the_lock_held()

    def test_two_runs_at_once_start_the_program_once(self):
        scenario_two_runs_at_once()


def prepare(args):
    d.prepare(args)


if __name__ == "__main__":
    h.main(h.options("program", "helper", "run"), prepare)
