#!/usr/bin/python3
"""The model host's start from outside, in a private namespace (10.79.0.1 on a veth pair of its own):

- hostile application settings: nesting hidden from a count (a comment inside a start tag, a start
  tag without a name, an unquoted value ending a tag), in the file and in a stored XML value, a
  stored value of 800,000 escaped '<b' and one that fills the 16 MiB bound (which the framework's
  parser read in quadratic time), a value of as many attribute names as the reader takes (which the
  framework pools in quadratic time), a settings text with a document type or entities (a recursive
  entity, an external one on /dev/zero or on a FIFO, 100,000 references, a parameter entity naming
  a file), the same and deep nesting written with overlong forms of '<' and '!' (which the
  framework's decoder reads as those characters), a processing instruction inside the elements
  (on which its parser loops for ever), the framework's binary property forms, and an
  image setting naming a picture whose header claims 12000 x 12000 or 30000 x 30000 pixels. Each time the host becomes ready within its bound of time and memory, says why in a
  WARNING, keeps the user's file (set aside as "<name>.corrupt" where it was refused) and ends
  with 0, its CPU time until ready within a few times that of a start, just before, on a good file
  of the same size (a reader that is linear in the hostile text passes on a machine however busy,
  one that is quadratic in it takes tens of times as long; a hostile stored value is held against
  the same text under a key no setting reads); a good file is read and kept without a WARNING;
- a quit at any moment of the start: "quit", SIGTERM or SIGINT 0, 50, 100 ... 1000 ms into the
  start of a host with an empty settings folder ends it with 0. A signal is sent once the host
  takes signals (before that the loader is still mapping its libraries, and the system ends any
  program there)."""

import argparse
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402
from model_host_bounds_test import built_with_sanitizer  # noqa: E402
from model_host_peer_test import Host  # noqa: E402

SETTINGS_NAME = "Zolva_Harth_Processor.config"
# Peak resident memory a start may take (it takes about 60 MB; a picture bomb took gigabytes).
PEAK_KB = 400 * 1024
# A deadline for a host that hangs (on a FIFO, say), long enough for a busy machine: how fast a start
# is, is judged by its CPU time against a good file's.
READY_SECONDS = 120
REFUSED = "declares a document type or entities, which settings never hold"


def png(width, height):
    """A real one-bit grey PNG of width x height pixels, all black: a few hundred kilobytes that a
    decoder turns into width x height x 4 bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    row = b"\x00" + bytes((width + 7) // 8)
    packer = zlib.compressobj(9)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def properties(*values, head='<?xml version="1.0" encoding="UTF-8"?>\n'):
    body = "".join('<VALUE name="%s" val="%s"/>' % kv for kv in values)
    return head + "<PROPERTIES>%s</PROPERTIES>\n" % body


def doctype(declaration, *values):
    return properties(*values, head='<?xml version="1.0" encoding="UTF-8"?>\n' + declaration + "\n")


def binary_properties(compressed, values):
    """The framework's binary property forms: "PROP", or "CPRP" before a zlib stream, then a count
    and each key and value NUL-terminated."""
    body = struct.pack("<i", len(values)) + b"".join(k + b"\0" + v + b"\0" for k, v in values)
    return b"CPRP" + zlib.compress(body, 9) if compressed else b"PROP" + body


# The overlong forms of '<' and '!' that the framework's decoder reads as those characters.
LT = {"two-byte": b"\xc0\xbc", "three-byte": b"\xe0\x80\xbc", "four-byte": b"\xf0\x80\x80\xbc"}
BANG = b"\xc0\xa1"
NOT_UTF8 = "is not well-formed UTF-8"


def overlong(declaration, *values, lt=LT["two-byte"], bang=b"!"):
    """A settings text whose declaration's '<' and '!' are written as overlong forms."""
    return doctype(declaration, *values).encode().replace(b"<!", lt + bang)


NOT_XML = "is not well-formed XML"
CHANNEL_GAIN_NOT_READ = "Setting 'channelGain' not read: its text is not well-formed XML"
# A start may take this many times the CPU of a start on a good file of the same size. Both are
# taken back to back in one run, so a busy machine inflates both: a linear reader stays at 1 to 2
# times, a quadratic one takes 10 to 100 times at the 16 MiB bound.
CPU_RATIO = 6.0


def hidden(opening, level, levels, closing):
    """Nesting that a count which does not see what the framework's parser sees misses: a comment
    inside a start tag (a quote in it opening nothing), a start tag without a name, an unquoted
    value ending a tag."""
    return properties(head='<?xml version="1.0" encoding="UTF-8"?>\n').replace(
        "</PROPERTIES>", opening + level * levels + closing + "</PROPERTIES>")


def escaped(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def largest_value(unit):
    """One stored value of unit repeated up to the file's bound of 16 MiB, less the few bytes of
    indentation and line ends the program's writer adds: a file that loads is one it can save."""
    room = (16 << 20) - 256 - len(properties(("channelGain", "")))
    return properties(("channelGain", unit * (room // len(unit))))


def attribute_names(distinct):
    """A stored value of 63 elements of 256 attributes each: 16,128 names, every one its own when
    distinct, else the same 256 names in each element (padded to the same length, so both texts
    are as long)."""
    def name(e, i):
        own = "a%d" % (e * 256 + i)
        return own if distinct else ("a%d" % i).ljust(len(own), "_")
    return properties(head='<?xml version="1.0" encoding="UTF-8"?>\n').replace(
        "</PROPERTIES>", '<VALUE name="channelGain"><g>' + "".join(
            "<e %s/>" % " ".join('%s=""' % name(e, i) for i in range(256)) for e in range(63)) +
        "</g></VALUE></PROPERTIES>")


# The good file (and the ratio) a case's CPU time is held against where a plain value of the same
# size is no fair measure: the same elements with names that repeat. Distinct names cost about 5
# times as much up to the reader's bound on them, where the framework's pooling of them stops.
GOOD_OF_THE_SAME_SIZE = {"a stored value of 16,128 attribute names": (lambda: attribute_names(False), 12.0)}


# Each case: name, settings text or bytes (from the home folder), files to make first (name ->
# bytes, or None for a FIFO), whether the settings file is set aside, and the WARNING's text (None:
# a good file, read without a WARNING about it).
CASES = [
    ("an empty file", lambda home: b"", {}, False, None),
    ("1,000,000 levels behind a comment inside a start tag",
     lambda home: hidden('<a <!-- " -->>', "<b>", 1000000, '">'), {}, True, NOT_XML),
    ("1,000,000 levels behind a start tag without a name",
     lambda home: hidden('< <!-- " -->a>', "<b>", 1000000, '">'), {}, True, NOT_XML),
    ("100,000 levels behind an unquoted value",
     lambda home: hidden('<VALUE name="name" val="Lounge" x=1 "', "<a>", 100000, '"/>'), {}, True, NOT_XML),
    ("a stored value hiding 1,000,000 levels behind a comment inside a start tag",
     lambda home: properties(("channelGain", escaped('<a <!-- " -->>' + "<b>" * 1000000 + '">'))), {}, False,
     CHANNEL_GAIN_NOT_READ),
    ("a stored value hiding 100,000 levels behind an unquoted value",
     lambda home: properties(("channelGain", escaped('<GAINS Left="-3" x=1 "' + "<a>" * 100000 + '"/>'))), {}, False,
     CHANNEL_GAIN_NOT_READ),
    ("a stored value of 800,000 escaped '<b'", lambda home: properties(("channelGain", "&lt;b" * 800000)), {}, False,
     CHANNEL_GAIN_NOT_READ),
    ("16 MiB of escaped '<b' in one stored value", lambda home: largest_value("&lt;b"), {}, False,
     CHANNEL_GAIN_NOT_READ),
    ("a stored value of 16,128 attribute names", lambda home: attribute_names(True), {}, False, None),
    ("a recursive entity", lambda home: doctype('<!DOCTYPE PROPERTIES [ <!ENTITY a "&XXa;"> ]>', ("name", "&a;")),
     {}, True, REFUSED),
    ("an external document type on /dev/zero",
     lambda home: doctype('<!DOCTYPE PROPERTIES SYSTEM "/dev/zero">', ("name", "&a;")), {}, True, REFUSED),
    ("an external document type on a FIFO",
     lambda home: doctype('<!DOCTYPE PROPERTIES SYSTEM "%s/fifo">' % home, ("name", "&a;")), {"fifo": None}, True,
     REFUSED),
    ("100,000 entity references",
     lambda home: doctype('<!DOCTYPE PROPERTIES [ <!ENTITY a "x"> ]>', ("name", "&a;" * 100000)), {}, True, REFUSED),
    ("a parameter entity naming a file",
     lambda home: doctype('<!DOCTYPE PROPERTIES [ <!ENTITY %% s SYSTEM "%s/secret"> <!ENTITY a %%s; > ]>' % home,
                          ("name", "&a;")), {"secret": b"SECRET"}, True, REFUSED),
] + [
    ("a recursive entity behind %s '<'" % size,
     lambda home, lt=lt: overlong('<!DOCTYPE PROPERTIES [ <!ENTITY a "&XXa;"> ]>', ("name", "&a;"), lt=lt), {}, True,
     NOT_UTF8) for size, lt in LT.items()
] + [
    ("a recursive entity behind overlong '<' and '!'",
     lambda home: overlong('<!DOCTYPE PROPERTIES [ <!ENTITY a "&XXa;"> ]>', ("name", "&a;"), bang=BANG), {}, True,
     NOT_UTF8),
    ("an external document type on /dev/zero behind overlong '<'",
     lambda home: overlong('<!DOCTYPE PROPERTIES SYSTEM "/dev/zero">', ("name", "&a;")), {}, True, NOT_UTF8),
    ("an external document type on a FIFO behind overlong '<'",
     lambda home: overlong('<!DOCTYPE PROPERTIES SYSTEM "%s/fifo">' % home, ("name", "&a;")), {"fifo": None}, True,
     NOT_UTF8),
    ("100,000 references to an entity behind overlong '<'",
     lambda home: overlong('<!DOCTYPE PROPERTIES [ <!ENTITY a "x"> ]>', ("name", "&a;" * 100000)), {}, True,
     NOT_UTF8),
    ("the port from an entity behind overlong '<'",
     lambda home: overlong('<!DOCTYPE PROPERTIES [ <!ENTITY p "47321"> ]>', ("port", "&p;")), {}, True, NOT_UTF8),
    ("200,000 elements opened with overlong '<'",
     lambda home: b"<PROPERTIES>" + (LT["two-byte"] + b"VALUE>") * 200000, {}, True, NOT_UTF8),
    ("a stored value holding a document type behind overlong '<'",
     lambda home: properties(("channelGain", "\0!DOCTYPE GAINS [\0!ENTITY a &quot;&amp;XXa;&quot;&gt;]&gt;"
                              "&lt;GAINS L=&quot;&amp;a;&quot;/&gt;")).encode().replace(b"\0", LT["four-byte"]),
     {}, True, NOT_UTF8),
    ("a stored value referring to an overlong '<'",
     lambda home: properties(("channelGain", "&#x400003C;!DOCTYPE GAINS [&#x400003C;!ENTITY a &quot;&amp;XXa;&quot;"
                              "&gt;]&gt;&lt;GAINS L=&quot;&amp;a;&quot;/&gt;")), {}, True,
     "refers to a character that is no text"),
    ("a processing instruction inside the elements",
     lambda home: '<?xml version="1.0"?>\n<PROPERTIES><?x?>y<VALUE name="name" val="x"/></PROPERTIES>\n', {}, True,
     "holds a processing instruction inside its elements"),
    ("a stored value ending in an open character reference",
     lambda home: properties(("channelGain", "&lt;GAINS Left=&quot;-3&quot;&gt;&amp;#x")), {}, False,
     "holds a '&' that starts no reference the settings use"),
    ("the binary form", lambda home: binary_properties(False, [(b"name", b"binary"), (b"port", b"47321")]), {}, True,
     "is in a binary form, which settings never take"),
    ("the compressed binary form holding 64 MB",
     lambda home: binary_properties(True, [(b"name", b"A" * (64 << 20))]), {}, True,
     "is in a binary form, which settings never take"),
    ("a good file with text beyond ASCII after a byte order mark",
     lambda home: b"\xef\xbb\xbf" + properties(("name", "K\u00fcche \u20ac"),
                                                ("channelGain", "&lt;GAINS Left=&quot;-3&quot;/&gt;")).encode(),
     {}, False, None),
    ("a picture of 12000 x 12000 pixels", lambda home: properties(("imagePath", home + "/wall.png")),
     {"wall.png": png(12000, 12000)}, False, "claims 12000 x 12000 pixels"),
    ("a picture of 30000 x 30000 pixels", lambda home: properties(("imagePath", home + "/huge.png")),
     {"huge.png": png(30000, 30000)}, False, "claims 30000 x 30000 pixels"),
]


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


def takes_signals(pid):
    """True once the process blocks or catches SIGTERM (it no longer dies of it)."""
    try:
        fields = status(pid)
    except OSError:
        return True  # gone: the caller sees its status
    bit = 1 << (signal.SIGTERM - 1)
    return any(int(fields[key][0], 16) & bit for key in ("SigBlk", "SigCgt"))


def device_namespace():
    ns = kit.Namespace()
    ns.ip("link", "add", "va", "type", "veth", "peer", "name", "vb")
    ns.ip("addr", "add", "10.79.0.1/24", "dev", "va")
    ns.ip("link", "set", "va", "up")
    ns.ip("link", "set", "vb", "up")
    return ns


def cpu_seconds(pid):
    """User and system CPU time the process has taken."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def same_size_good_file(size):
    """A good settings file of `size` bytes (at least a small one): one stored value of letters that
    no setting reads."""
    empty = properties(("filler", ""))
    return properties(("filler", "a" * max(0, size - len(empty))))


def good_twin(name, settings_text):
    """The good file of the same size a case's CPU time is held against, and the ratio allowed. A
    stored value the settings read as XML (channelGain) gets its twin under a key no setting reads:
    the file's own reader takes both texts alike (the escapes of a stored value cost it more per
    byte than letters, the more so on a busy machine), and only the reading of the value itself
    differs. Otherwise a plain value of letters, or the twin the case names."""
    if name in GOOD_OF_THE_SAME_SIZE:
        build, ratio = GOOD_OF_THE_SAME_SIZE[name]
        return build(), ratio
    key, unread = 'name="channelGain"', 'name="unreadValue"'
    if isinstance(settings_text, bytes):
        key, unread = key.encode(), unread.encode()
    if key in settings_text:
        return settings_text.replace(key, unread), CPU_RATIO
    return same_size_good_file(len(settings_text)), CPU_RATIO


def ready_cpu(ns, program, settings_text):
    """The CPU time a host takes until it is ready on the settings text, in a home of its own; None
    when it does not become ready."""
    with tempfile.TemporaryDirectory(prefix="zhp-model-good-") as home:
        config = os.path.join(home, ".config", "Zolva")
        os.makedirs(config)
        with open(os.path.join(config, SETTINGS_NAME), "wb") as f:
            f.write(settings_text if isinstance(settings_text, bytes) else settings_text.encode())
        host = Host(ns, program, home)
        try:
            reply = []
            reader = threading.Thread(target=lambda: reply.append(host.line(READY_SECONDS)), daemon=True)
            reader.start()
            reader.join(READY_SECONDS)
            if not reply or not reply[0].startswith("ready "):
                return None
            cpu = cpu_seconds(host.process.pid)
            host.send("quit")
            host.process.wait(timeout=30)
            return cpu
        finally:
            host.kill()


def start_with(ns, program, home, name, settings_text, files, aside, logged, measure_memory):
    """Starts the host on the settings text; returns the CPU time it took until it was ready."""
    config = os.path.join(home, ".config", "Zolva")
    os.makedirs(config)
    for file, data in files.items():
        path = os.path.join(home, file)
        if data is None:
            os.mkfifo(path)
        else:
            with open(path, "wb") as f:
                f.write(data)
    settings = os.path.join(config, SETTINGS_NAME)
    with open(settings, "wb") as f:
        f.write(settings_text if isinstance(settings_text, bytes) else settings_text.encode())
    with open(settings, "rb") as f:
        before = f.read()

    host = Host(ns, program, home)
    try:
        began = time.monotonic()
        # The line arrives from a thread: a host that hangs is noticed by the deadline.
        reply = []
        reader = threading.Thread(target=lambda: reply.append(host.line(READY_SECONDS)), daemon=True)
        reader.start()
        reader.join(READY_SECONDS)
        took = time.monotonic() - began
        ready = bool(reply) and reply[0].startswith("ready ")
        check(ready, f"{name}: the host is ready ({reply[:1]}, {took:.1f} s, exit {host.process.poll()})")
        if not ready:
            sys.stderr.write("\n".join(host.log[-15:]) + "\n")
            return
        cpu = cpu_seconds(host.process.pid)
        if measure_memory:
            peak = int(status(host.process.pid)["VmHWM"][0])
            check(peak <= PEAK_KB, f"{name}: peak memory {peak // 1024} MB")
        host.send("quit")
        code = host.process.wait(timeout=30)
        check(code == 0, f"{name}: quit ends it with 0 ({code})")
        # The log comes on stderr, read by its own thread, and may trail the ready line on stdout:
        # it is judged whole, once the host has ended and the thread has read all of it.
        host.reader.join(10)
        if logged is None:
            warned = [line for line in host.log if " WARNING " in line and SETTINGS_NAME in line]
            check(not warned, f"{name}: no WARNING about the settings file ({warned[:1]})")
        else:
            warned = [line for line in host.log if " WARNING " in line and logged in line]
            check(bool(warned), f"{name}: a WARNING says '{logged}'")
        kept = settings + ".corrupt" if aside else settings
        try:
            with open(kept, "rb") as f:
                check(f.read() == before, f"{name}: the user's text is kept in {os.path.basename(kept)}")
        except OSError as e:
            check(False, f"{name}: the user's text is kept ({e})")
        return cpu
    finally:
        host.kill()


def quit_during_start(ns, program, home, delay, how):
    host = Host(ns, program, home)
    try:
        if how == "quit":
            time.sleep(delay)
            host.send("quit")
        else:
            kit.wait_for(lambda: takes_signals(host.process.pid), 10, "the host takes signals", interval=0.001)
            time.sleep(delay)
            host.process.send_signal(how)
        try:
            code = host.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = "still running after 30 s"
        name = how if how == "quit" else signal.Signals(how).name
        check(code == 0, f"{name} {delay * 1000:.0f} ms into the start: exit {code}")
        if code != 0:
            sys.stderr.write("\n".join(host.log[-8:]) + "\n")
    finally:
        host.kill()


class ModelHostStart(kit.PeerTest):
    def setUp(self):
        kit.skip_unless_namespaces_work()
        self.ns = device_namespace()
        self.addCleanup(self.ns.close)

    def test_hostile_settings_are_set_aside_and_the_host_starts(self):
        measure_memory = not built_with_sanitizer(kit.args.host)
        if not measure_memory:
            print("SKIP: memory not measured, the host is built with a sanitizer", flush=True)
        only = kit.args.only
        for name, text, files, aside, logged in CASES:
            if only and only not in name:
                continue
            print("== " + name, flush=True)
            with tempfile.TemporaryDirectory(prefix="zhp-model-start-") as home:
                settings_text = text(home)
                # Sanitizers multiply the cost of every byte read: only the plain build is timed.
                good_text, ratio = good_twin(name, settings_text)
                # The costlier of two starts on it: a busy machine's noise counts in the case's favour.
                goods = [ready_cpu(self.ns, kit.args.host, good_text) for _ in range(2)] if measure_memory else []
                good = None if None in goods or not goods else max(goods)
                cpu = start_with(self.ns, kit.args.host, home, name, settings_text, files, aside, logged,
                                 measure_memory)
            if cpu is None or not measure_memory:
                continue
            if not check(good is not None, f"{name}: the host is ready on a good file of the same size"):
                continue
            print(f"   CPU until ready {cpu:.2f} s (a good file of the same size: {good:.2f} s)", flush=True)
            check(cpu <= ratio * good,
                  f"{name}: {cpu:.2f} s of CPU until ready, {good:.2f} s with a good file of the same size "
                  f"(at most {ratio:.0f} times)")

    def test_a_quit_at_any_moment_of_the_start_ends_the_host_with_0(self):
        for step in range(21):
            for how in ("quit", signal.SIGTERM, signal.SIGINT):
                with tempfile.TemporaryDirectory(prefix="zhp-model-quit-") as home:
                    quit_during_start(self.ns, kit.args.host, home, step * 0.05, how)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--only", default="")
    kit.main(parser)
