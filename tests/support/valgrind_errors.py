#!/usr/bin/python3
"""Runs a command under valgrind's memcheck and fails for each error (an invalid read or write, a
bad free, a jump on an uninitialised value) whose stack passes through a function whose name holds
one of the given words: a suite checks its own code without failing for what other code of the
process does (those errors are listed, not counted); the word * counts every error. Ends with 1
for such an error, else with the command's status; 77 when valgrind is missing.
  valgrind_errors.py WORD[,WORD...] COMMAND [ARG]...
"""

import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: valgrind_errors.py WORD[,WORD...] COMMAND [ARG]...")
    words, command = sys.argv[1].split(","), sys.argv[2:]
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        print("SKIP: valgrind is not installed (scripts/setup installs it)")
        return 77
    with tempfile.TemporaryDirectory(prefix="valgrind-") as folder:
        report = os.path.join(folder, "report.xml")
        status = subprocess.call([valgrind, "-q", "--xml=yes", "--xml-file=" + report] + command)
        errors = ET.parse(report).getroot().findall("error")
    ours = 0
    for error in errors:
        kind = error.findtext("kind", "")
        # (Memory still held at the end is no error of this kind.)
        if kind.startswith("Leak_"):
            continue
        what = error.findtext("what") or error.findtext("xwhat/text") or ""
        functions = [frame.findtext("fn", "?") for frame in error.iter("frame")]
        mine = "*" in words or any(word in fn for fn in functions for word in words)
        ours += mine
        print("%s %s: %s" % ("ERROR" if mine else "(other code)", kind, what))
        for fn in functions[:12]:
            print("    " + fn)
    if ours:
        print("%d error(s) in code matching %s" % (ours, ", ".join(words)))
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
