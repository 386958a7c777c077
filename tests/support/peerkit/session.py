"""Where a peer test runs: a private network namespace, a private PipeWire graph with a null sink
as the loudspeakers and the virtual device's helper, an Xvfb display, and the programs it starts
in a folder of its own.

Nothing here touches the desktop's own graph or display: every server is started by the test in
folders of its own, and stopped by it.
"""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from .runner import skip, time_left


def enter_private_network():
    """Runs the rest of the test (and every program it starts) in a network namespace of its own
    with only loopback: the model announces itself on every interface it finds."""
    if os.environ.get("ZHP_PEER_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        return
    if shutil.which("unshare") is None:
        skip("unshare is missing")
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip("cannot make a private network namespace: " + probe.stderr.strip())
    env = dict(os.environ, ZHP_PEER_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", sys.executable] + sys.argv, env)


def wait_for(condition, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def wait_for_setup(condition, what, interval=0.05):
    """wait_for() for a set-up step that the test does not judge (a window manager or a tray of the
    test's desktop getting ready): a loaded machine can take long over it, and only the test's own
    timeout bounds it, less what the test's clean-up needs (two minutes where it was not told it)."""
    left = time_left()
    return wait_for(condition, 120.0 if left is None else max(1.0, left), what, interval)


HARNESS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "audio", "pw_session.sh"))


def enter_audio_session(helper, channels=2, vad_channels=2):
    """Runs the rest of the test inside the private PipeWire graph of the audio-test harness
    (a null sink "Test-Output" as the default output, the virtual device's helper: a program, or a
    module of the server when `helper` names a .so), itself inside a network namespace of its own."""
    if os.environ.get("ZHP_AUDIO_SESSION_DIR"):
        enter_private_network()
        return
    for tool in ("pipewire", "wireplumber", "dbus-daemon", "pw-cli", "pw-metadata", "pw-jack", "unshare"):
        if shutil.which(tool) is None:
            skip(tool + " is missing")
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip("cannot make a private network namespace: " + probe.stderr.strip())
    env = dict(os.environ, ZHP_PEER_NETNS="1")
    keep = ["--keep"] if "--keep" in sys.argv else []
    # A helper built as the server's module (a .so) is loaded into the graph's server instead; None:
    # no virtual device at all.
    if helper is None:
        helper_option = ["--no-helper"]
    elif helper.endswith(".so"):
        helper_option = ["--helper-module", os.path.abspath(helper)]
    else:
        helper_option = ["--helper", helper]
    argv = ["unshare", "-n", HARNESS, "--channels", str(channels), "--vad-channels", str(vad_channels)] + \
        helper_option + keep + ["--", sys.executable] + sys.argv
    os.execvpe("unshare", argv, env)


def account_service_address(process):
    """The fake account service's address and the authority that signs its certificate, the two
    lines it prints first."""
    address = process.stdout.readline().strip()
    with open(process.stdout.readline().strip()) as f:
        return address, f.read()


def stop_account_service(process, timeout=10):
    """Ends a fake account service started outside a session the way it expects: its standard input
    closes, and it removes its authority's folder as it leaves (a signal would leave the folder)."""
    process.stdin.close()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise AssertionError("the fake account service did not end within %.0f s of its input closing" % timeout)


class Session:
    """A folder of its own under the harness's session, a configuration folder in it, and the
    processes started there (stopped by close())."""

    def __init__(self, keep=False):
        base = os.environ.get("ZHP_AUDIO_SESSION_DIR") or None
        self.root = tempfile.mkdtemp(prefix="peer-", dir=base)
        self.env = dict(os.environ)
        # A ring the test names for its own programs is removed with the session; the harness's own
        # ring is the harness's to remove.
        self.inherited_ring = os.environ.get("ZHP_VAD_SHM_NAME")
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.root, "config")
        self.env.pop("DISPLAY", None)
        self.processes = []
        self.keep = keep

    def log(self, name):
        return open(os.path.join(self.root, name + ".log"), "ab")

    def start(self, name, argv, **kwargs):
        out = kwargs.pop("stdout", None) or self.log(name)
        process = subprocess.Popen(argv, env=kwargs.pop("env", self.env), stdout=out,
                                   stderr=kwargs.pop("stderr", subprocess.STDOUT), **kwargs)
        process.output_path = out.name if hasattr(out, "name") and isinstance(out.name, str) else None
        self.processes.append(process)
        return process

    @staticmethod
    def output_tail(process, lines=20):
        """The last lines a process started here wrote to its own log, for a failure's message."""
        try:
            with open(process.output_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except (OSError, TypeError, AttributeError):
            return ""

    def program_log(self):
        """The application's own log under the session's HOME, the file before its last rotation
        first; empty before it wrote one."""
        path = os.path.join(self.env["HOME"], "Zolva", "logs", "ZolvaHarthProcessor", "ZolvaHarthProcessor.log")
        text = ""
        for name in (path + ".1", path):
            try:
                with open(name, errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def start_account_service(self, program, email, password):
        """Starts the fake account service for one account; returns its address and authority."""
        # Its authority's folder goes into the session's, which close() removes: the service is
        # stopped by a signal, which its own clean-up does not outlive.
        process = self.start("auth", [program, email, password], stdout=subprocess.PIPE, stdin=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, env=dict(self.env, TMPDIR=self.root))
        return account_service_address(process)

    def run(self, argv, timeout=20, check=True, **kwargs):
        return subprocess.run(argv, env=kwargs.pop("env", self.env), timeout=timeout, check=check,
                              capture_output=True, text=True, **kwargs)

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        ring = self.env.get("ZHP_VAD_SHM_NAME")
        if ring and ring != self.inherited_ring and ring.startswith("/") and "/" not in ring[1:]:
            try:
                os.unlink("/dev/shm" + ring)
            except OSError:
                pass
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print("kept " + self.root, flush=True)

    def default_sink(self):
        return self.run(["pw-metadata", "0", "default.configured.audio.sink"], check=False).stdout

    def recreate_test_output(self, channels=2):
        positions = "FL FR" if channels == 2 else "FL FR FC LFE RL RR SL SR"
        self.run(["pw-cli", "create-node", "adapter",
                  "{ factory.name=support.null-audio-sink node.name=test_out node.description=Test-Output "
                  "media.class=Audio/Sink audio.position=[ %s ] priority.session=1000 priority.driver=1000 "
                  "object.linger=true }" % positions])

    # ---- X ----

    def start_xvfb(self, size="1280x800x24"):
        """A display of the test's own. Its number is claimed through the server's lock file in the
        shared /tmp: -displayfd skips that lock, and inside a network namespace of its own the
        abstract socket never collides, so two tests could both take :0, the later one replacing the
        earlier one's socket file; clients that use the file (python-xlib) then reached the other
        test's server. -noreset: the readiness check's bare connection is the server's first
        client, and its close made the server reset; a program connecting during that reset was
        refused ("cannot open DISPLAY"), under load in about one start in fifty."""
        if shutil.which("Xvfb") is None:
            skip("Xvfb is missing")
        numbers = random.Random(os.getpid() ^ time.monotonic_ns())
        for attempt in range(40):
            number = numbers.randrange(200, 4000)
            process = self.start("xvfb", ["Xvfb", ":%d" % number, "-screen", "0", size, "-nolisten", "tcp", "-noreset"])
            socket_path = "/tmp/.X11-unix/X%d" % number
            deadline = time.monotonic() + 20
            while process.poll() is None and time.monotonic() < deadline:
                if self._xvfb_ready(number, process.pid, socket_path):
                    self.env["DISPLAY"] = ":%d" % number
                    return self.env["DISPLAY"]
                time.sleep(0.05)
            if process.poll() is None:
                process.kill()
            process.wait()
            self.processes.remove(process)
        raise AssertionError("Xvfb did not start")

    @staticmethod
    def _xvfb_ready(number, pid, socket_path):
        # Ours once the lock names our server and its socket takes connections.
        try:
            with open("/tmp/.X%d-lock" % number) as f:
                if int(f.read().strip() or 0) != pid:
                    return False
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(socket_path)
            return True
        except (OSError, ValueError):
            return False


# 127.0.0.1 as /proc/net/tcp and tcp6 write it (IPv4, and IPv4 mapped into IPv6).
LOOPBACK = ("0100007F", "0000000000000000FFFF00000100007F")


def listening(pid):
    """The process's listening TCP sockets, as (table, address as /proc/net writes it, port): its
    socket inodes matched with /proc/net/tcp and tcp6."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table in ("tcp", "tcp6"):
        with open("/proc/net/" + table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    address, port = fields[1].split(":")
                    found.append((table, address, int(port, 16)))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process, sig=signal.SIGTERM, timeout=10):
    if process.poll() is None:
        process.send_signal(sig)
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise AssertionError("process %d did not end within %.0f s" % (process.pid, timeout))
