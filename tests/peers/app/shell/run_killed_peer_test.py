#!/usr/bin/python3
"""scripts/run killed with kill -9 while the program runs (a system monitor's force kill), on a private
PipeWire graph without the harness's helper (scripts/run starts the real one, and the local account
service): the program plays on, and once it quits nothing of that run is left (no helper, no virtual
device in the graph, no account service), so the next scripts/run starts and plays.

Usage: run_killed_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink --run scripts/run
"""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402
import terminal_hangup_peer_test as th  # noqa: E402

check = h.check


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def services(session):
    """This session's account services (other tests on the machine run their own): those serving the
    accounts in this session's configuration folder."""
    folder = os.path.join(session.env["XDG_CONFIG_HOME"], "Zolva", "account-service").encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"zhp-account-service") and folder in argv and alive(int(entry)):
            found.append(int(entry))
    return found


def quit_program(session):
    pid = th.program_pid(session)
    h.require(pid is not None and alive(pid), "the program runs (%s)" % pid)
    os.kill(pid, signal.SIGTERM)
    h.wait_for(lambda: not alive(pid), 30, "the program to quit")


class RunKilled(h.PeerTest):
    def test_a_killed_scripts_run_leaves_nothing_in_the_next_ones_way(self):
        session = p.new_session()
        terminals = []
        try:
            script = th.run_tree(session)
            first = th.started(session, script, "run-1")
            terminals.append(first)
            h.require(services(session), "scripts/run started the local account service")
            first.run.kill()
            first.run.wait()
            program = th.program_pid(session)
            check(program is not None and alive(program), "the program plays on after scripts/run is killed")

            quit_program(session)
            try:
                h.wait_for(lambda: not th.helper_running(session) and not services(session), 15,
                           "the helper and the account service to end after the program")
                check(True, "after the quit no helper and no account service of that run are left")
            except AssertionError as e:
                check(False, "%s (virtual device in the graph: %s, account services: %s)"
                      % (e, th.helper_running(session), services(session)))

            second = th.started(session, script, "run-2")
            terminals.append(second)
            check(p.ring_device_name(session) == "Test-Output",
                  "the next scripts/run plays on the loudspeakers (%s)" % p.ring_device_name(session))
            quit_program(session)
            check(second.end() == 0, "the next scripts/run ends with its program's 0")
        finally:
            for terminal in terminals:
                try:
                    os.killpg(terminal.run.pid, signal.SIGKILL)
                except OSError:
                    pass
                terminal.run.wait()
            for pid in services(session):
                os.kill(pid, signal.SIGKILL)
            session.close()


if __name__ == "__main__":
    # The graph and display of the closed terminal's test: scripts/run starts the real helper.
    h.main(h.options("program", "helper", "run"), th.prepare)
