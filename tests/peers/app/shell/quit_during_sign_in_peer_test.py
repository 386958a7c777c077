#!/usr/bin/python3
"""A quit while a sign-in waits for an account host that takes the connection and never answers (a
listening socket on 127.0.0.1 that reads nothing): SIGTERM 0.9 s after the click ends the program
in a quit's usual time, measured against the same program's quit without a sign-in, not after the
sign-in's 15 s deadline. The program runs under Xvfb on the private PipeWire graph of the audio-test
harness, in a network namespace of its own (see editor_audio_peer_test.py).

Usage: quit_during_sign_in_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
                                        --auth-server cloud_fake_auth_server
"""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as h  # noqa: E402
import editor_audio_peer_test as ea  # noqa: E402

check = h.check
# Beyond a quit's own time (its fade and the state written), far below the sign-in's deadline.
MARGIN_S = 2.0


def quit_time(auth_address, authority, sign_in_first):
    """Seconds from SIGTERM to the program's end, and its exit status; with sign_in_first the signal
    comes 0.9 s after a sign-in click to a host that never answers (the host took the connection)."""
    silent = ea.SilentHost()
    address = re.sub(r":\d+$", ":%d" % silent.port, auth_address)
    session = ea.new_session(address, authority)
    try:
        program, window, origin = ea.launch(session)
        h.wait_for(lambda: "vad_UID" in session.default_sink(), 15, "the virtual device as the default output")
        if sign_in_first:
            ea.sign_in(session, origin, ea.PASSWORD)
            time.sleep(0.9)
            check(silent.accepted >= 1, "the sign-in reached the silent host (%d connection(s))" % silent.accepted)
        sent = time.monotonic()
        program.send_signal(signal.SIGTERM)
        try:
            status = program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
            status = None
        return time.monotonic() - sent, status
    finally:
        session.close()
        silent.close()


class QuitDuringSignIn(h.PeerTest):
    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen([h.args.auth_server, ea.EMAIL, ea.PASSWORD], stdout=subprocess.PIPE,
                                      stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.address, cls.authority = h.account_service_address(cls.server)

    @classmethod
    def tearDownClass(cls):
        h.stop_account_service(cls.server)

    def test_a_quit_cancels_a_sign_in_that_hangs(self):
        usual, usual_status = quit_time(self.address, self.authority, False)
        waited, status = quit_time(self.address, self.authority, True)
        print("quit without a sign-in: %.2f s; during a sign-in that hangs: %.2f s" % (usual, waited), flush=True)
        check(usual_status == 0 and status == 0, "both quits end the program with 0 (%s, %s)" % (usual_status, status))
        check(waited <= usual + MARGIN_S, "the quit during the sign-in ends in its usual time (%.2f s against %.2f s)"
              % (waited, usual))


def prepare(args):
    h.require_tools("xdotool", "import", "Xvfb")
    h.enter_audio_session(args.helper)
    h.serving_address(ea.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper", "auth-server"), prepare)
