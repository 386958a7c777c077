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


def errors_in(report, words, where_it_happened=False):
    """The errors of a valgrind XML report whose stacks pass through a function whose name holds one
    of `words` (with where_it_happened, only the stack of the faulting access counts, not those of
    the block's allocation or release), and a listing of every error (those of other code marked
    so)."""
    ours, lines = 0, []
    for error in ET.parse(report).getroot().findall("error"):
        kind = error.findtext("kind", "")
        # (Memory still held at the end is no error of this kind.)
        if kind.startswith("Leak_"):
            continue
        what = error.findtext("what") or error.findtext("xwhat/text") or ""
        functions = [frame.findtext("fn", "?") for frame in error.iter("frame")]
        judged = functions
        if where_it_happened and error.find("stack") is not None:
            judged = [frame.findtext("fn", "?") for frame in error.find("stack").iter("frame")]
        mine = "*" in words or any(word in fn for fn in judged for word in words)
        ours += mine
        lines.append("%s %s: %s" % ("ERROR" if mine else "(other code)", kind, what))
        lines.extend("    " + fn for fn in functions[:12])
    return ours, lines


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
        ours, lines = errors_in(report, words)
    for line in lines:
        print(line)
    if ours:
        print("%d error(s) in code matching %s" % (ours, ", ".join(words)))
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
