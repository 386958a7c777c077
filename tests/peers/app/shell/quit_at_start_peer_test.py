#!/usr/bin/python3
"""The program a user starts, quit at any moment of its start: SIGTERM and SIGINT 0, 50, 100 ...
1000 ms into the start of the program under Xvfb on the private PipeWire graph (see
program_peer_test.py), with an empty settings folder, end it with 0.

The time counts from the program's first own step: its first connection to the display, which
main makes before anything else (the test's display is a door of its own in front of Xvfb that
passes every connection through and notes the first). Before main the loader is still mapping the
program's libraries, and the system ends any program there.

Usage: quit_at_start_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink
"""

import os
import random
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import program_peer_test as p  # noqa: E402

check = p.check
STEPS = 21
STEP = 0.05


class DisplayDoor:
    """A display number of the test's own whose connections are passed to the session's Xvfb;
    `first` is set when the first one arrives."""

    def __init__(self, display):
        self.target = "/tmp/.X11-unix/X" + display.lstrip(":")
        self.first = threading.Event()
        self.sockets = []
        numbers = random.Random(os.getpid() ^ time.monotonic_ns())
        for _ in range(40):
            number = numbers.randrange(4000, 8000)
            self.lock = "/tmp/.X%d-lock" % number
            try:
                fd = os.open(self.lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
            except FileExistsError:
                continue
            os.write(fd, b"%10d\n" % os.getpid())
            os.close(fd)
            self.path = "/tmp/.X11-unix/X%d" % number
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(self.path)
            self.listener.listen(16)
            self.display = ":%d" % number
            threading.Thread(target=self._accept, daemon=True).start()
            return
        raise AssertionError("no free display number for the door")

    def _accept(self):
        while True:
            try:
                inside, _ = self.listener.accept()
            except OSError:
                return
            self.first.set()
            outside = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            outside.connect(self.target)
            self.sockets += [inside, outside]
            for a, b in ((inside, outside), (outside, inside)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for s in self.sockets:
            s.close()
        for path in (self.path, self.lock):
            try:
                os.unlink(path)
            except OSError:
                pass


def quit_at(delay, sig):
    name = "%s %.0f ms into the start" % (signal.Signals(sig).name, delay * 1000)
    session = p.new_session()
    door = DisplayDoor(session.env["DISPLAY"])
    try:
        home = os.path.join(session.root, "home")
        os.makedirs(home)
        session.env["HOME"] = home
        session.env["DISPLAY"] = door.display
        program = p.launch(session)
        h.require(door.first.wait(30), "%s: the program reaches its display" % name)
        time.sleep(delay)
        program.send_signal(sig)
        try:
            code = program.wait(timeout=30)
        except Exception:  # noqa: BLE001 (a hang is a failure of its own)
            program.kill()
            code = "still running after 30 s"
        check(code == 0, "%s: exit %s" % (name, code))
        if code != 0:
            sys.stderr.write(session.output_tail(program, 15))
    finally:
        session.close()
        door.close()


class QuitAtStart(h.PeerTest):
    def test_a_signal_at_any_moment_of_the_start_ends_the_program_with_0(self):
        for step in range(STEPS):
            for sig in (signal.SIGTERM, signal.SIGINT):
                quit_at(step * STEP, sig)


def prepare(args):
    p.ARGS = args
    h.require_tools("xdotool", "Xvfb")
    h.enter_audio_session(args.helper)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper"), prepare)
