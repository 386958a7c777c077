#!/usr/bin/python3
"""The ring's object attacked while a tone plays, on a private PipeWire graph: a player plays into the
virtual device (the sink helper, or the same sink inside the server as its module), the processor
(zhp-processor-host under pw-jack, as the program's holder runs it) reads the ring and plays on
"Test-Output", whose monitor jack_capture records.

1. Another user (uid 65534) tries to open, truncate and remove the ring: every attempt is refused
   (the object is its user's own, 0600), and the tone plays on.
2. The ring's own user cuts the object to nothing; cuts it to a page and grows it back at once;
   replaces it with a new object under the same name; replaces it with an object of another user.
   After each: the server, the sink helper and the processor still run, the sink says what it saw,
   and the tone comes back at its level (from a replacement by another user's object it never
   went: the processes keep the object they share).
3. The processor quits cleanly at the end, and the server still runs.

Usage: processor_host_ring_shrink_test.py --host zhp-processor-host --helper zolva-vad-sink|libpipewire-module-zolva-vad-sink.so
"""

import argparse
import errno
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import peerkit as h  # noqa: E402
from peerkit import check  # noqa: E402

RATE = 48000
RING_BYTES = 2099200
NOBODY = 65534
# The tone comes back within this long of an attack: the sink's and the processor's watchers look
# every tenth of a second, and the reader starts over behind the writer.
COMES_BACK = 10.0


def as_other_user(action):
    """Runs action() in a child process as uid and gid 65534; the errno it failed with, 0 when it
    succeeded."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.setgroups([])
            os.setresgid(NOBODY, NOBODY, NOBODY)
            os.setresuid(NOBODY, NOBODY, NOBODY)
            action()
        except OSError as e:
            code = e.errno or 255
        except BaseException:
            code = 254
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def running(pid):
    """Whether the process runs (and is no zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def sink_log():
    """What the virtual device wrote so far: the helper's log, or the server's with the module."""
    name = "pipewire.log" if os.environ.get("ZHP_VAD_SINK_MODULE") else "vad_sink.log"
    with open(os.path.join(os.environ["ZHP_AUDIO_SESSION_DIR"], name), errors="replace") as f:
        return f.read()


class Attacks:
    def __init__(self, session, host):
        self.session = session
        self.host = host
        self.path = "/dev/shm" + os.environ["ZHP_VAD_SHM_NAME"]
        self.processes = {"the PipeWire server": int(os.environ["ZHP_PIPEWIRE_PID"])}
        if os.environ.get("ZHP_VAD_SINK_PID"):
            self.processes["the sink helper"] = int(os.environ["ZHP_VAD_SINK_PID"])
        self.takes = 0
        self.reference = None

    def heard(self):
        """The tone at Test-Output in a 1.5 s recording: the measurement of the first quarter second
        in it that holds the tone at the reference's frequency and level (a loaded machine's late
        cycles put gaps between them), else of the last; None when nothing is heard."""
        self.takes += 1
        wav = os.path.join(self.session.root, "take%d.wav" % self.takes)
        recorder = self.session.start("jack_capture", ["pw-jack", "jack_capture", "-f", "wav", "-b", "FLOAT",
                                                       "-d", "1.5", "--no-stdin", "-p", "Test-Output:monitor_FL", wav])
        recorder.wait(timeout=20)
        rate, channels = h.read_wav(wav)
        out = channels[0]
        window = rate // 4
        if len(out) < 2 * window or h.onset(out[window:]) is None:
            return None
        measured = None
        for start in range(window, len(out) - window + 1, window // 2):
            measured = h.measure(out, rate, start, window)
            if self.matches(measured):
                break
        return measured

    def matches(self, measured):
        """The tone's frequency, at the reference's level (any level before there is a reference)."""
        return measured is not None and abs(measured["frequency"] - 1000.0) <= 10.0 and \
            (self.reference is None or abs(measured["level"] - self.reference["level"]) <= 1.0)

    def tone_is_back(self, what):
        """Waits for the tone at its reference level and frequency; checks it came."""
        began = time.monotonic()
        last = None
        while time.monotonic() - began < COMES_BACK:
            last = self.heard()
            if self.matches(last):
                check(True, "%s: the tone is heard at %.1f Hz, %.2f dBFS, %.1f s later"
                      % (what, last["frequency"], last["level"], time.monotonic() - began))
                return True
        check(False, "%s: the tone is heard again within %.0f s (last %s)" % (what, COMES_BACK, last))
        return False

    def all_run(self, what):
        for name, pid in self.processes.items():
            check(running(pid), "%s: %s still runs" % (what, name))
        check(self.host.process.poll() is None, "%s: the processor still runs (status %s)"
              % (what, self.host.process.poll()))
        return all(running(pid) for pid in self.processes.values()) and self.host.process.poll() is None

    def replace(self, uid, mode):
        os.unlink(self.path)
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
        try:
            os.ftruncate(fd, RING_BYTES)
            os.fchmod(fd, mode)
            if uid != os.geteuid():
                os.fchown(fd, uid, uid)
        finally:
            os.close(fd)


class RingShrink(h.PeerTest):
    def test_nothing_done_to_the_ring_ends_a_process_and_the_tone_comes_back(self):
        args = h.args
        session = h.Session(keep=args.keep)
        try:
            host = h.ProcessorHost(session, args.host, "--set", "channelSet=32")
            host.expect("started", 30)
            h.wait_for(lambda: "vad_UID" in session.default_sink(), 10, "the virtual device as the default output")
            tone = os.path.join(session.root, "tone.wav")
            h.write_tone(tone, 120.0, 1000.0, -6.0, rate=RATE, channels=2)
            player = session.start("pw-play", ["pw-play", tone])
            attacks = Attacks(session, host)
            h.wait_for(attacks.heard, 15, "the tone at Test-Output", interval=0.1)
            reference = attacks.heard()
            h.require(attacks.matches(reference), "the tone plays through the ring (%s)" % reference)
            attacks.reference = reference
            print("reference: %.1f Hz, %.2f dBFS" % (attacks.reference["frequency"], attacks.reference["level"]),
                  flush=True)

            st = os.stat(attacks.path)
            check(st.st_mode & 0o7777 == 0o600, "the ring is its user's only (mode %o)" % (st.st_mode & 0o7777))
            check(st.st_uid == os.geteuid(), "the ring belongs to the user who runs the graph and the processor")

            # 1. Another user.
            def read_it():
                os.close(os.open(attacks.path, os.O_RDONLY))

            tries = [("opens it for reading", read_it, (errno.EACCES,)),
                     ("truncates it", lambda: os.truncate(attacks.path, 0), (errno.EACCES,)),
                     ("removes it", lambda: os.unlink(attacks.path), (errno.EACCES, errno.EPERM))]
            for what, action, refused in tries:
                result = as_other_user(action)
                check(result in refused, "another user who %s is refused (%s)"
                      % (what, errno.errorcode.get(result, result)))
            check(os.stat(attacks.path).st_size == RING_BYTES, "the ring keeps its size")
            time.sleep(0.5)
            h.require(attacks.all_run("another user's tries"), "everything runs after another user's tries")
            attacks.tone_is_back("after another user's tries")

            # 2. The ring's own user.
            def cut_to_nothing():
                os.truncate(attacks.path, 0)

            def cut_and_grow_back():
                os.truncate(attacks.path, 4096)
                os.truncate(attacks.path, RING_BYTES)

            def replace_with_own():
                attacks.replace(os.geteuid(), 0o600)

            def replace_with_foreign():
                attacks.replace(NOBODY, 0o666)

            steps = [("the object cut to nothing", cut_to_nothing, "shrank under its mapping", "whole again"),
                     ("the object cut and grown back", cut_and_grow_back, None, None),
                     ("the object replaced", replace_with_own, "the new object under its name is used", None),
                     ("the object replaced by another user's", replace_with_foreign, "belongs to another user", None)]
            for what, attack, said, then in steps:
                before = len(sink_log())
                attack()
                time.sleep(1.0)
                h.require(attacks.all_run(what), "everything runs after " + what)
                attacks.tone_is_back("after " + what)
                told = sink_log()[before:]
                for line in (said, then):
                    if line is not None:
                        check(line in told, "after %s the virtual device says '%s' (%s)"
                              % (what, line, told.strip()[-400:]))
            check(player.poll() is None, "the player played on throughout")
            if os.path.exists(attacks.path):
                os.unlink(attacks.path)

            host.send("quit")
            check(host.process.wait(timeout=20) == 0, "the processor quits cleanly")
            check(running(attacks.processes["the PipeWire server"]), "the PipeWire server still runs at the end")
        finally:
            session.close()


def prepare(args):
    if os.geteuid() != 0:
        h.skip("acting as another user needs root")
    for tool in ("jack_capture", "pw-play"):
        if shutil.which(tool) is None:
            h.skip(tool + " is missing")
    h.enter_audio_session(args.helper, channels=2, vad_channels=2)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--keep", action="store_true")
    h.main(parser, prepare)
