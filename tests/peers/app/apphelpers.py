"""What the application's peer tests share: a private network namespace, a private PipeWire graph
with a null sink as the loudspeakers and the virtual device's helper, an Xvfb display, tones and
the measurement of captured audio.

Nothing here touches the desktop's own graph or display: every server is started by the test in
folders of its own, and stopped by it.
"""

import array
import math
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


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


HARNESS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "audio",
                                        "pw_session.sh"))


def enter_audio_session(helper, channels=2, vad_channels=2):
    """Runs the rest of the test inside the private PipeWire graph of the audio-test harness
    (a null sink "Test-Output" as the default output, the virtual device's helper), itself inside a
    network namespace of its own."""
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
    argv = ["unshare", "-n", HARNESS, "--channels", str(channels), "--vad-channels", str(vad_channels),
            "--helper", helper] + keep + ["--", sys.executable] + sys.argv
    os.execvpe("unshare", argv, env)


def account_service_address(process):
    """The fake account service's address and the authority that signs its certificate, the two
    lines it prints first."""
    address = process.stdout.readline().strip()
    with open(process.stdout.readline().strip()) as f:
        return address, f.read()


class Session:
    """A folder of its own under the harness's session, a configuration folder in it, and the
    processes started there (stopped by close())."""

    def __init__(self, keep=False):
        base = os.environ.get("ZHP_AUDIO_SESSION_DIR") or None
        self.root = tempfile.mkdtemp(prefix="peer-", dir=base)
        self.env = dict(os.environ)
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
        self.processes.append(process)
        return process

    def start_account_service(self, program, email, password):
        """Starts the fake account service for one account; returns its address and authority."""
        process = self.start("auth", [program, email, password], stdout=subprocess.PIPE, stdin=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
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
        test's server."""
        if shutil.which("Xvfb") is None:
            skip("Xvfb is missing")
        numbers = random.Random(os.getpid() ^ time.monotonic_ns())
        for attempt in range(40):
            number = numbers.randrange(200, 4000)
            process = self.start("xvfb", ["Xvfb", ":%d" % number, "-screen", "0", size, "-nolisten", "tcp"])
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


# ---- Audio ----

def write_tone(path, seconds, frequency=1000.0, dbfs=-6.0, rate=48000, channels=2, lead=0.0):
    """A float WAV: `lead` seconds of silence, then the tone on every channel."""
    amplitude = 10 ** (dbfs / 20.0)
    samples = array.array("f")
    for n in range(int(lead * rate)):
        samples.extend([0.0] * channels)
    for n in range(int(seconds * rate)):
        value = amplitude * math.sin(2 * math.pi * frequency * n / rate)
        samples.extend([value] * channels)
    data = samples.tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * channels * 4, channels * 4, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wav(path):
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise AssertionError(path + " is not a WAV file")
    pos, fmt, frames = 12, None, b""
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if size == 0xFFFFFFFF or pos + 8 + size > len(data):
            size = len(data) - pos - 8  # a recorder stopped before it fixed the sizes
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            tag, ch, rate, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if tag == 0xFFFE:
                tag = struct.unpack_from("<H", body, 24)[0]
            fmt = (tag, ch, rate, bits)
        elif cid == b"data":
            frames = body
        pos += 8 + size + (size & 1)
    tag, ch, rate, bits = fmt
    if tag == 3 and bits == 32:
        values = array.array("f", frames[:len(frames) // 4 * 4])
    elif tag == 1 and bits == 16:
        values = array.array("f", (v / 32768.0 for v in array.array("h", frames[:len(frames) // 2 * 2])))
    elif tag == 1 and bits == 32:
        values = array.array("f", (v / 2147483648.0 for v in array.array("i", frames[:len(frames) // 4 * 4])))
    elif tag == 1 and bits == 24:
        values = array.array("f")
        for i in range(0, len(frames) - 2, 3):
            v = int.from_bytes(frames[i:i + 3], "little", signed=True)
            values.append(v / 8388608.0)
    else:
        raise AssertionError("unsupported WAV format %r" % (fmt,))
    return rate, [values[c::ch] for c in range(ch)]


def onset(x, threshold=1e-3):
    for i, v in enumerate(x):
        if abs(v) > threshold:
            return i
    return None


def measure(x, rate, start, length):
    """Frequency (zero crossings), RMS level in dBFS, clicks (second differences a sine of that
    level cannot have) and gaps (64 or more samples of exact silence) of x[start:start+length]."""
    seg = x[start:start + length]
    if len(seg) < 16:
        raise AssertionError("segment too short")
    crossings = [i for i in range(1, len(seg)) if (seg[i - 1] < 0) != (seg[i] < 0)]
    if len(crossings) > 2:
        frequency = (len(crossings) - 1) / 2.0 / ((crossings[-1] - crossings[0]) / rate)
    else:
        frequency = 0.0
    rms = math.sqrt(sum(v * v for v in seg) / len(seg))
    level = 20 * math.log10(rms * math.sqrt(2)) if rms > 0 else -math.inf
    peak = max(abs(v) for v in seg)
    bound = peak * (2 * math.pi * max(frequency, 1.0) / rate) ** 2 * 3 + 1e-3
    clicks = [start + i for i in range(2, len(seg)) if abs(seg[i] - 2 * seg[i - 1] + seg[i - 2]) > bound]
    run = gaps = 0
    for v in seg:
        run = run + 1 if v == 0.0 else 0
        if run == 64:
            gaps += 1
    return dict(frequency=frequency, level=level, peak=peak, clicks=clicks, gaps=gaps)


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
