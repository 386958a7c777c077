#!/usr/bin/python3
"""The program a user starts, with hostile files where it reads at start: each case seeds one file
(or setting), starts the program under Xvfb on the private PipeWire graph (see program_peer_test.py),
and checks that its window comes up, that SIGTERM ends it with 0, that the user's file is kept
(aside as "<name>.corrupt" where the program set it aside, else where it was) and that the log says
why. Large files are sparse: they take no disk.

Settings texts that are not well-formed UTF-8 (overlong forms of '<' and '!' that the framework's
decoder reads as those characters) or in the framework's binary forms are set aside (the all-users
file is passed over); good files of every kind are read and kept. A layout document with brackets
behind a single-quoted string, as the layout file or inside a stored processor state, is refused
with a WARNING and the program starts with its own layout.

Usage: startup_files_peer_test.py --program zolva-harth-processor --helper zolva-vad-sink [--only NAME]
"""

import os
import signal
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerkit as h  # noqa: E402
import desktop_peer_test as d  # noqa: E402
import program_peer_test as p  # noqa: E402
import valgrind_errors  # noqa: E402

check = p.check
DEEP = 200000


def config(session, *parts):
    return os.path.join(session.env["XDG_CONFIG_HOME"], *parts)


def app_settings(session):
    return p.app_settings_file(session)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sparse(path, size, head=b""):
    write(path, head)
    os.truncate(path, size)


def settings_xml(values):
    body = "".join('<VALUE name="%s" val="%s"/>' % kv for kv in values.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>%s</PROPERTIES>\n' % body).encode()


def deep_xml(head):
    return head + b"<PROPERTIES>" + b"<VALUE>" * DEEP


# Each case: name, how it seeds the session (returns the path of the user's file), where that file
# must be afterwards ("aside" or "kept"), and a text the log must hold.
def seed_deep_app(session):
    path = app_settings(session)
    write(path, deep_xml(b'<?xml version="1.0"?>'))
    return path


def seed_deep_window(session):
    path = p.window_file(session)
    write(path, deep_xml(b'<?xml version="1.0"?>'))
    return path


def seed_layout_zero(session):
    write(app_settings(session), settings_xml({"channelsConfig": "/dev/zero"}))
    return "/dev/zero"


def seed_layout_huge(session):
    path = config(session, "Zolva", "studio.json")
    sparse(path, 300 << 20, b'{"speakerInfo": [')
    write(app_settings(session), settings_xml({"channelsConfig": "studio.json"}))
    return path


# A layout document whose brackets hide behind a single-quoted string: the framework's JSON parser
# read the string and then recursed once per bracket; a count of brackets skipped from the '"' on.
SINGLE_QUOTED_LAYOUT = b'{"speakerInfo": [\'"\', ' + b"[" * 900000


def seed_layout_single_quoted(session):
    path = config(session, "Zolva", "studio.json")
    write(path, SINGLE_QUOTED_LAYOUT)
    write(app_settings(session), settings_xml({"channelsConfig": "studio.json"}))
    return path


def seed_image_zero(session):
    write(app_settings(session), settings_xml({"imagePath": "/dev/zero"}))
    return "/dev/zero"


def seed_slot_huge(session):
    path = config(session, "Zolva", "filters", "0", "filter.bin")
    sparse(path, 4 << 30, b"AVLZTEVK\x01\x00\x00\x00")
    return path


def seed_session_huge(session):
    path = config(session, "ZolvaHarth", ".session", "session_data")
    sparse(path, 2 << 30)
    return path


def seed_entity_app(session):
    path = app_settings(session)
    write(path, b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE PROPERTIES [ <!ENTITY a "&XXa;"> ]>\n'
                b'<PROPERTIES><VALUE name="name" val="&a;"/></PROPERTIES>\n')
    return path


def seed_external_window(session):
    path = p.window_file(session)
    write(path, b'<?xml version="1.0"?>\n<!DOCTYPE PROPERTIES SYSTEM "/dev/zero">\n'
                b'<PROPERTIES><VALUE name="windowPosition" val="&a;"/></PROPERTIES>\n')
    return path


def seed_picture_bomb(session):
    """A real PNG of 30000 x 30000 one-bit pixels: a few hundred kilobytes that a decoder turns
    into 3.6 GB."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    packer = zlib.compressobj(9)
    row = bytes(1 + 30000 // 8)
    data = b"".join(packer.compress(row) for _ in range(30000)) + packer.flush()
    picture = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 30000, 30000, 1, 0, 0, 0, 0)) +
               chunk(b"IDAT", data) + chunk(b"IEND", b""))
    path = config(session, "wall.png")
    write(path, picture)
    write(app_settings(session), settings_xml({"imagePath": path}))
    return path


def seed_filter_type(session):
    path = app_settings(session)
    write(path, settings_xml({"filterType": "fiir"}))
    return path


# The overlong forms of '<' and '!' that the framework's decoder reads as those characters.
LT2, LT3, LT4, BANG = b"\xc0\xbc", b"\xe0\x80\xbc", b"\xf0\x80\x80\xbc", b"\xc0\xa1"
NOT_UTF8 = "is not well-formed UTF-8"
BINARY = "is in a binary form, which settings never take"


def all_users_file(session):
    """The window settings of all users, under a system folder of the session's own."""
    folder = os.path.join(session.root, "etc-xdg")
    session.env["XDG_CONFIG_DIRS"] = folder
    return os.path.join(folder, "Zolva", "Zolva_Harth_Processor", "ZolvaHarthProcessor.settings")


def binary_properties(compressed, values):
    """The framework's binary property forms: "PROP", or "CPRP" before a zlib stream."""
    body = struct.pack("<i", len(values)) + b"".join(k + b"\0" + v + b"\0" for k, v in values)
    return b"CPRP" + zlib.compress(body, 9) if compressed else b"PROP" + body


def seed_overlong_entity_app(session):
    path = app_settings(session)
    write(path, LT2 + BANG + b'DOCTYPE PROPERTIES [ ' + LT2 + BANG + b'ENTITY a "&XXa;"> ]>\n'
                b'<PROPERTIES><VALUE name="name" val="&a;"/></PROPERTIES>\n')
    return path


def seed_overlong_external_window(session):
    path = p.window_file(session)
    write(path, LT3 + b'!DOCTYPE PROPERTIES SYSTEM "/dev/zero">\n'
                b'<PROPERTIES><VALUE name="windowPosition" val="&a;"/></PROPERTIES>\n')
    return path


def seed_overlong_entity_all_users(session):
    path = all_users_file(session)
    write(path, LT4 + b'!DOCTYPE PROPERTIES [ ' + LT4 + b'!ENTITY a "&XXa;"> ]>\n'
                b'<PROPERTIES><VALUE name="startMinimized" val="&a;"/></PROPERTIES>\n')
    return path


def seed_overlong_value(session):
    path = app_settings(session)
    write(path, settings_xml({"channelGain": "\0!DOCTYPE GAINS [\0!ENTITY a &quot;&amp;XXa;&quot;&gt;]&gt;"
                                             "&lt;GAINS L=&quot;&amp;a;&quot;/&gt;"}).replace(b"\0", LT2))
    return path


def seed_overlong_deep_app(session):
    path = app_settings(session)
    write(path, b"<PROPERTIES>" + (LT2 + b"VALUE>") * DEEP)
    return path


def seed_binary_app(session):
    path = app_settings(session)
    write(path, binary_properties(False, [(b"name", b"binary"), (b"port", b"47321")]))
    return path


def seed_compressed_window(session):
    path = p.window_file(session)
    write(path, binary_properties(True, [(b"windowPosition", b"A" * (64 << 20))]))
    return path


def seed_good_files(session):
    """A good file of every kind, with text beyond ASCII: all are read, none is set aside."""
    text = "K\u00fcche \u20ac"
    write(app_settings(session), b"\xef\xbb\xbf" + settings_xml({"name": text, "channelGain": "&lt;GAINS/&gt;"}))
    write(p.window_file(session), settings_xml({"closeMinimizeToTray": "0", "windowPosition": "40 40 900 700"}))
    path = all_users_file(session)
    write(path, settings_xml({"closeMinimizeToTray": "0", "name": text}))
    return [app_settings(session), p.window_file(session), path]


CASES = [
    ("application settings nested %d deep" % DEEP, seed_deep_app, "aside", "nests elements deeper than"),
    ("window settings nested %d deep" % DEEP, seed_deep_window, "aside", "nests elements deeper than"),
    ("a layout setting naming /dev/zero", seed_layout_zero, "kept", "Layout file not read: '/dev/zero' is no regular"),
    ("a layout setting naming a 300 MB file", seed_layout_huge, "kept", "is larger than 1048576 bytes"),
    ("a layout file with brackets behind a single-quoted string", seed_layout_single_quoted, "kept",
     "is no JSON document: parse error at line 1, column 18: syntax error"),
    ("an image setting naming /dev/zero", seed_image_zero, "kept", "Setting 'imagePath': '/dev/zero' is no regular"),
    ("a 4 GB slot file", seed_slot_huge, "kept", "is larger than 67108864 bytes"),
    ("a 2 GB session file", seed_session_huge, "aside", "Stored session not read"),
    ("filter type 'fiir'", seed_filter_type, "kept", "Filter type setting fiir not supported, using default"),
    ("application settings with a recursive entity", seed_entity_app, "aside",
     "declares a document type or entities, which settings never hold"),
    ("window settings with an external document type on /dev/zero", seed_external_window, "aside",
     "declares a document type or entities, which settings never hold"),
    ("an image setting naming a picture of 30000 x 30000 pixels", seed_picture_bomb, "kept",
     "claims 30000 x 30000 pixels"),
    ("application settings with a recursive entity behind overlong '<' and '!'", seed_overlong_entity_app, "aside",
     NOT_UTF8),
    ("window settings with an external document type behind overlong '<'", seed_overlong_external_window, "aside",
     NOT_UTF8),
    ("all-users settings with a recursive entity behind overlong '<'", seed_overlong_entity_all_users, "kept",
     NOT_UTF8),
    ("a stored value holding a document type behind overlong '<'", seed_overlong_value, "aside", NOT_UTF8),
    ("application settings nested %d deep with overlong '<'" % DEEP, seed_overlong_deep_app, "aside", NOT_UTF8),
    ("application settings in the binary form", seed_binary_app, "aside", BINARY),
    ("window settings in the compressed binary form", seed_compressed_window, "aside", BINARY),
    ("good settings files of every kind", seed_good_files, "good", "Settings file"),
]


def log_text(session):
    """The program's log file and its own output (the window settings are read before the log file
    is opened: their records go to the standard error)."""
    text = ""
    for path in (os.path.join(session.env["HOME"], "Zolva", "logs", "ZolvaHarthProcessor", "ZolvaHarthProcessor.log"),
                 os.path.join(session.root, "program.log")):
        try:
            with open(path, errors="replace") as f:
                text += f.read()
        except OSError:
            pass
    return text


def run_case(name, seed_files, where, logged):
    session = p.new_session()
    try:
        home = os.path.join(session.root, "home")
        os.makedirs(home)
        session.env["HOME"] = home
        path = seed_files(session)
        if where == "good":
            good = {f: open(f, "rb").read() for f in path}
        size = os.path.getsize(path) if where != "good" and path != "/dev/zero" else 0
        program = p.launch(session)
        try:
            p.main_window(session, program, timeout=30)
            check(program.poll() is None, "%s: the program starts" % name)
        except AssertionError as e:
            check(False, "%s: the program starts (%s, exit %s)" % (name, e, program.poll()))
            return
        code = h.stop(program, signal.SIGTERM, timeout=15)
        check(code == 0, "%s: SIGTERM ends it with 0 (%d)" % (name, code))
        if where == "good":
            for f, data in good.items():
                with open(f, "rb") as kept:
                    now = kept.read()
                # The window file is saved at the end (the window's place); its other values stay.
                if f == p.window_file(session):
                    check(b'name="closeMinimizeToTray"' in now, "%s: the window file keeps its values" % name)
                else:
                    check(now == data, "%s: %s is kept as it was" % (name, os.path.basename(f)))
                check(not os.path.exists(f + ".corrupt"), "%s: %s is not set aside" % (name, os.path.basename(f)))
            check(logged not in log_text(session), "%s: the log says nothing about a settings file" % name)
            return
        if where == "aside":
            aside = path + ".corrupt"
            check(os.path.exists(aside) and os.path.getsize(aside) == size,
                  "%s: the user's file is kept as %s" % (name, os.path.basename(aside)))
        elif path != "/dev/zero":
            check(os.path.exists(path) and os.path.getsize(path) == size, "%s: the user's file stays" % name)
        text = log_text(session)
        check(logged in text, "%s: the log says '%s'" % (name, logged))
    finally:
        session.close()


# The processor state in the window settings: the framework's text form of its value-tree stream.
STATE_ALPHABET = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
STATE_TYPE = b"PluginProcessorState\0"


def state_text(data):
    """The byte count, a '.', then six bits a character, least significant bits first."""
    padded = data + b"\0\0"
    out = []
    for at in range(0, len(data), 3):
        v = padded[at] | padded[at + 1] << 8 | padded[at + 2] << 16
        out.append(STATE_ALPHABET[v & 63] + STATE_ALPHABET[v >> 6 & 63] + STATE_ALPHABET[v >> 12 & 63] +
                   STATE_ALPHABET[v >> 18 & 63])
    return "%d.%s" % (len(data), "".join(out)[:(len(data) * 8 + 5) // 6])


def state_from_text(text):
    count, _, chars = text.partition(".")
    v = 0
    for i, c in enumerate(chars):
        v |= STATE_ALPHABET.index(c) << (6 * i)
    return v.to_bytes((len(chars) * 6 + 7) // 8, "little")[:int(count)]


def deep_state(depth):
    """Trees nested depth deep: the reader recursed once per level."""
    return STATE_TYPE + b"\x00\x01\x01" + b"a\0\x00\x01\x01" * (depth - 1) + b"a\0\x00\x00"


# A root with one property holding an array that claims 2^31 - 1 elements (33 bytes): the reader
# went on reading them past the end.
HUGE_ARRAY_STATE = STATE_TYPE + b"\x01\x01" + b"a\0" + b"\x01\x05\x07" + b"\x04\xff\xff\xff\x7f"
# A sound state that names the device.
GOOD_STATE = STATE_TYPE + b"\x01\x01" + b"deviceName\0" + b"\x01\x0f\x05" + b"Studio Corner\0" + b"\x00"


def compressed(value):
    """The stream's count: its number of bytes, then the bytes, least significant first."""
    data = value.to_bytes((value.bit_length() + 7) // 8, "little")
    return bytes([len(data)]) + data


def stored_value(kind, data):
    return compressed(1 + len(data)) + bytes([kind]) + data


# A state that passes every check of the stream: the custom channel set chosen (the parameter's
# last item) and the single-quoted layout above as its custom document.
CUSTOM_LAYOUT_STATE = (STATE_TYPE + compressed(1) + b"customChannelsConfig\0" +
                       stored_value(5, SINGLE_QUOTED_LAYOUT + b"\0") +
                       compressed(1) + b"PARAM\0" + compressed(2) + b"id\0" + stored_value(5, b"channelSet\0") +
                       b"value\0" + stored_value(4, struct.pack("<d", 33.0)) + compressed(0))

# Each case: name, state (None: a text that is no state), what the log must hold (None: nothing), and
# whether the state is set aside.
STATE_CASES = [
    ("a processor state nested 300,000 deep", deep_state(300000), "nests deeper than 32 levels", True),
    ("a processor state claiming an array of 2^31 - 1 elements", HUGE_ARRAY_STATE, "claims 2147483647 array", True),
    ("a processor state whose text claims 2,000,000,000 bytes", None, "has no valid byte count", True),
    ("a sound processor state", GOOD_STATE, None, False),
    ("a processor state whose custom layout hides brackets behind a single-quoted string", CUSTOM_LAYOUT_STATE,
     "Processor state's custom layout document not read: parse error at line 1, column 18: syntax error", False),
]


def run_state_case(name, state, logged, set_aside):
    """The state under "filterState" in the window file beside another setting: a state that cannot
    be read is kept as "<window file>.filterState.corrupt", the rest of the file stays and the
    program starts; a sound one is restored (its device name comes back in the state stored at
    the end); a sound one with a custom layout document that is refused is restored without it."""
    session = p.new_session()
    try:
        home = os.path.join(session.root, "home")
        os.makedirs(home)
        session.env["HOME"] = home
        path = p.window_file(session)
        text = state_text(state) if state is not None else "2000000000.AAAA"
        write(path, settings_xml({"closeMinimizeToTray": "0", "filterState": text}))
        program = p.launch(session)
        try:
            p.main_window(session, program, timeout=30)
            check(program.poll() is None, "%s: the program starts" % name)
        except AssertionError as e:
            check(False, "%s: the program starts (%s, exit %s)" % (name, e, program.poll()))
            return
        code = h.stop(program, signal.SIGTERM, timeout=15)
        check(code == 0, "%s: SIGTERM ends it with 0 (%d)" % (name, code))
        values = p.read_values(path) or {}
        check(values.get("closeMinimizeToTray") == "0", "%s: the window file keeps its other settings" % name)
        aside = path + ".filterState.corrupt"
        log = log_text(session)
        if not set_aside:
            check(not os.path.exists(aside), "%s: nothing is set aside" % name)
            stored = values.get("filterState", "")
        if logged is not None and not set_aside:
            check(logged in log, "%s: the log says '%s'" % (name, logged))
            check(stored != "" and b"speakerInfo" not in state_from_text(stored),
                  "%s: the stored state holds no refused document" % name)
            return
        if logged is None:
            check("processor state cannot be read" not in log, "%s: no WARNING about the state" % name)
            check(b"Studio Corner" in state_from_text(stored) if stored else False,
                  "%s: the stored state names the restored device" % name)
            return
        try:
            with open(aside) as f:
                check(f.read() == text, "%s: the state is kept as %s" % (name, os.path.basename(aside)))
        except OSError as e:
            check(False, "%s: the state is kept aside (%s)" % (name, e))
        check("The stored processor state cannot be read" in log and logged in log,
              "%s: the log says '%s'" % (name, logged))
    finally:
        session.close()


def small_png():
    """A sound picture of 2 x 2 grey pixels."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    data = zlib.compress(b"\0\x80\x80" * 2)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", data) + chunk(b"IEND", b""))


def run_folders_case():
    """HOME and the working folder named with a byte that is not UTF-8 (0x80: a euro sign written
    on another system), no XDG_CONFIG_HOME, and a picture setting relative to the working folder:
    the program starts and ends, its settings and its log are under that very HOME, and the
    user's settings are read (not set aside)."""
    name = "HOME and the working folder holding 0x80"
    session = p.new_session()
    try:
        home = os.path.join(session.root, os.fsdecode(b"home \x80 Sommerfest"))
        work = os.path.join(session.root, os.fsdecode(b"work \x80" + b"A" * 48))
        os.makedirs(home)
        os.makedirs(work)
        session.env["HOME"] = home
        session.env.pop("XDG_CONFIG_HOME", None)
        settings = os.path.join(home, ".config", "Zolva", "Zolva_Harth_Processor.config")
        written = settings_xml({"imagePath": "logo.png", "name": "Studio"})
        write(settings, written)
        write(os.path.join(work, "logo.png"), small_png())
        program = session.start("program", ["pw-jack", p.ARGS.program], cwd=work)
        try:
            p.main_window(session, program, timeout=30)
            check(program.poll() is None, "%s: the program starts" % name)
        except AssertionError as e:
            check(False, "%s: the program starts (%s, exit %s)" % (name, e, program.poll()))
            return
        code = h.stop(program, signal.SIGTERM, timeout=15)
        check(code == 0, "%s: SIGTERM ends it with 0 (%d)" % (name, code))
        log = os.path.join(home, "Zolva", "logs", "ZolvaHarthProcessor", "ZolvaHarthProcessor.log")
        check(os.path.getsize(log) > 0 if os.path.exists(log) else False, "%s: the log is under HOME" % name)
        window = os.path.join(home, ".config", "Zolva", "Zolva_Harth_Processor", "ZolvaHarthProcessor.settings")
        check(os.path.exists(window), "%s: the window settings are saved under HOME" % name)
        check(not os.path.exists(settings + ".corrupt") and (p.read_values(settings) or {}).get("name") == "Studio",
              "%s: the user's settings are read and kept" % name)
        text = log_text(session)
        check("imagePath" not in text, "%s: the picture is read from the working folder" % name)
    finally:
        session.close()


# Folders the environment names with a byte that is not UTF-8 (0x80, or the overlong C0 BC), with
# tails of several lengths: the variable, the folder's name under the session, whether it exists
# before the start.
FOLDER_CASES = [
    ("HOME", b"h\x80", True),
    ("HOME", b"home \x80 Sommerfest", True),
    ("HOME", b"Dokumente \x80 Ablage/home-of-a-user", True),
    ("HOME", b"home \xc0\xbc" + b"A" * 40, True),
    ("HOME", b"new \x80 home/of-a-user", False),
    ("XDG_DATA_HOME", b"data \x80 Sommerfest", True),
    ("XDG_CONFIG_HOME", b"config \xc0\xbc" + b"A" * 40, True),
    ("XDG_CACHE_HOME", b"cache \x80 Sommerfest", True),
]
# Errors in the framework or the program's own code fail a case (the audio server's client library
# has threads of its own, whose errors are listed, not counted).
VALGRIND_WORDS = ["juce::", "outside::", "settings::", "applog::", "Plugin", "ConfigView", "Standalone"]
MENU_ROW_GLOBAL_SETTINGS = 11
SLOW = 180  # seconds for a step of the program under valgrind


def run_folder_case(variable, name, exists):
    """The program under valgrind, started from a working folder outside the home, shows its
    window, opens Global Settings, and SIGTERM ends it with 0, with no memory error through the
    framework or the program. Its files land in the folder under its very bytes (no folder named
    with U+FFFD is made), the picture "~/pic.png" is served from the home, and no log line names a
    folder as /proc/self/fd/N."""
    label = "%s %r%s" % (variable, name, "" if exists else " (not there yet)")
    session = p.new_session()
    try:
        # The menu is the signed-in editor's: a local account service to sign in to.
        address, authority = session.start_account_service(p.ARGS.auth_server, d.EMAIL, d.PASSWORD)
        session.env.update(ZOLVA_CONNECT_AUTH_TEST_SERVER=address, ZOLVA_CONNECT_LOG_TEST_SERVER=address,
                           ZOLVA_CA_OVERRIDE=authority)
        folder = os.path.join(os.fsencode(session.root), name)
        if exists:
            os.makedirs(folder)
        home = os.path.join(os.fsencode(session.root), b"home")
        os.makedirs(home, exist_ok=True)
        session.env["HOME"] = os.fsdecode(home)
        session.env.pop("XDG_CONFIG_HOME", None)
        session.env[variable] = os.fsdecode(folder)
        home = folder if variable == "HOME" else home
        config = folder if variable == "XDG_CONFIG_HOME" else os.path.join(home, b".config")
        if exists:
            write(os.path.join(config, b"Zolva", b"Zolva_Harth_Processor.config"),
                  settings_xml({"imagePath": "~/pic.png", "name": "Studio"}))
            write(os.path.join(home, b"pic.png"), small_png())
        report = os.path.join(session.root, "valgrind.xml")
        program = session.start("program", ["pw-jack", "valgrind", "-q", "--undef-value-errors=no", "--xml=yes", "--xml-file=" + report,
                                            p.ARGS.program], cwd="/")
        try:
            window = p.main_window(session, program, timeout=SLOW)
        except AssertionError as e:
            check(False, "%s: the program shows its window (%s, exit %s)" % (label, e, program.poll()))
            return
        # (Slowed down, the window may sit at the framework's first size for several looks.)
        h.wait_for(lambda: p.geometry(session, window)[2] > 400, SLOW, "the window at its size")
        d.sign_in(session, window, timeout=SLOW)
        x, y, _, _ = p.geometry(session, window)
        session.run(["xdotool", "windowactivate", "--sync", window], check=False)
        menu = h.desktop.open_menu(session, program.pid, x + 20, y + 20, timeout=SLOW)
        h.desktop.click_row(session, program.pid, menu, x + 80, y + 20 + MENU_ROW_GLOBAL_SETTINGS, timeout=SLOW)

        def dialog():
            return session.run(["xdotool", "search", "--onlyvisible", "--name", "^Global Settings$"],
                               check=False).stdout.split()
        opened = h.wait_for(dialog, SLOW, "Global Settings")
        check(bool(opened), "%s: Global Settings opens" % label)
        session.run(["xdotool", "windowactivate", "--sync", opened[0]], check=False)
        session.run(["xdotool", "key", "Escape"])
        h.wait_for(lambda: not dialog(), SLOW, "Global Settings to close")
        code = h.stop(program, signal.SIGTERM, timeout=SLOW)
        check(code == 0, "%s: SIGTERM ends it with 0 (%d)" % (label, code))
        errors, lines = valgrind_errors.errors_in(report, VALGRIND_WORDS, where_it_happened=True)
        check(errors == 0, "%s: no memory error in the framework or the program:\n%s" % (label, "\n".join(lines)))

        log = os.path.join(home, b"Zolva", b"logs", b"ZolvaHarthProcessor", b"ZolvaHarthProcessor.log")
        text = open(log, "rb").read().decode(errors="replace") if os.path.exists(log) else ""
        check(text != "", "%s: the log is in the home folder" % label)
        check("/proc/self/" not in text, "%s: no log line names a folder as /proc/self/..." % label)
        window_file = os.path.join(config, b"Zolva", b"Zolva_Harth_Processor", b"ZolvaHarthProcessor.settings")
        check(os.path.exists(window_file), "%s: the window settings are saved in the configuration folder" % label)
        replaced = [n for _, dirs, files in os.walk(os.fsencode(session.root)) for n in dirs + files
                    if "\ufffd".encode() in n]
        check(not replaced, "%s: no file or folder named with U+FFFD is made (%r)" % (label, replaced))
        if exists:
            check("imagePath" not in text, "%s: the picture under the home is served" % label)
    finally:
        session.close()


class FoldersNamedOnAnotherSystem(h.PeerTest):
    def test_folders_of_the_environment_that_are_not_utf8_start_open_global_settings_and_quit_cleanly(self):
        h.require_tools("valgrind")
        h.require(p.ARGS.auth_server != "", "--auth-server names the fake account service")
        for variable, name, exists in FOLDER_CASES:
            print("== %s %r" % (variable, name), flush=True)
            try:
                run_folder_case(variable, name, exists)
            except AssertionError as e:
                check(False, "%s %r: %s" % (variable, name, e))


class StartUpFiles(h.PeerTest):
    def test_a_home_and_working_folder_that_are_not_utf8_hold_the_settings_and_log(self):
        run_folders_case()

    def test_hostile_start_up_files_are_set_aside_and_the_program_starts(self):
        for name, seed_files, where, logged in CASES:
            print("== " + name, flush=True)
            try:
                run_case(name, seed_files, where, logged)
            except AssertionError as e:
                check(False, "%s: %s" % (name, e))

    def test_processor_states_the_reader_must_not_see_are_kept_aside_and_the_program_starts(self):
        for name, state, logged, set_aside in STATE_CASES:
            print("== " + name, flush=True)
            try:
                run_state_case(name, state, logged, set_aside)
            except AssertionError as e:
                check(False, "%s: %s" % (name, e))


def prepare(args):
    p.ARGS = args
    h.require_tools("xdotool", "Xvfb")
    h.enter_audio_session(args.helper)
    h.serving_address(p.ADDRESS)


if __name__ == "__main__":
    h.main(h.options("program", "helper", auth_server=""), prepare)
