#!/usr/bin/python3
"""Runs a command on an Xvfb display of its own and ends with the command's status.

xvfb-run -a takes the first display number without a lock file, so suites started at the same
moment took the same number: one suite's windows then went to the other suite's server, which
refused them ("Authorization required") or vanished under them, and the suite failed or crashed.
The session's Xvfb is proved ours (its lock names our server and its socket answers) before the
command starts.
  xvfb_suite.py WIDTHxHEIGHTxDEPTH COMMAND [ARG]...
"""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit  # noqa: E402


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: xvfb_suite.py WIDTHxHEIGHTxDEPTH COMMAND [ARG]...")
    screen, command = sys.argv[1], sys.argv[2:]
    # A stop from outside (ctest's time limit) still ends the server with the suite.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    session = peerkit.Session()
    try:
        display = session.start_xvfb(screen)
        environment = dict(os.environ, DISPLAY=display)
        environment.pop("XAUTHORITY", None)
        return subprocess.call(command, env=environment)
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
