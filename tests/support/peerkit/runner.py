"""One way for every peer test to fail, skip and report: unittest, with soft checks.

A module defines PeerTest subclasses and ends with
    if __name__ == "__main__":
        peerkit.main(parser)
where parser is an argparse.ArgumentParser for the test's own options (peerkit.args holds them).
The exit status: 1 when a check failed or a test broke, else 77 when a test or a part of one was
skipped (the reasons printed), else 0."""

import argparse
import os
import shutil
import sys
import time
import unittest

SKIP = 77

# When the test program began, and how long it has: ctest's TIMEOUT of the test, which the build
# passes to a folder's peer tests as ZHP_TEST_TIMEOUT. The start is passed on to the test run again
# inside its graph or namespace (the monotonic clock is the whole system's).
try:
    _began = float(os.environ["ZHP_TEST_BEGAN"])
except (KeyError, ValueError):
    _began = time.monotonic()
    os.environ["ZHP_TEST_BEGAN"] = repr(_began)
# What a test keeps of its time for its clean-up (its programs, graph and display stopped) and its
# report, so that its own timeout does not cut them off.
CLEAN_UP_S = 30.0

# The test's options, parsed by main().
args = argparse.Namespace()

# The test that runs now: check() notes its failures there.
_current = None
# Failures noted outside a running test (a helper used at start-up): main() reports them.
_loose = []


def check(condition, text):
    """Notes a failed check and goes on; the test ends red. Returns the condition."""
    text = str(text)  # a test may name what it saw (bytes, a tuple) instead of a sentence
    print(("ok   " if condition else "FAIL ") + text, flush=True)
    if not condition:
        (_current.noted if _current is not None else _loose).append(text)
    return condition


def require(condition, text):
    """A check whose failure ends the test at once (what follows needs it)."""
    text = str(text)
    print(("ok   " if condition else "FAIL ") + text, flush=True)
    if not condition:
        raise AssertionError("cannot go on: " + text)
    return condition


def skip(reason):
    """Skips the running test; before any test runs, the whole program (status 77)."""
    if _current is not None:
        raise unittest.SkipTest(reason)
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def time_left():
    """Seconds until the test's own timeout, less what its clean-up needs (none left: 0 or less);
    None where the test was not told its timeout (run by hand)."""
    try:
        budget = float(os.environ["ZHP_TEST_TIMEOUT"])
    except (KeyError, ValueError):
        return None
    return _began + budget - CLEAN_UP_S - time.monotonic()


def require_tools(*tools):
    """Skips (as skip() does) when a program the test drives is not installed."""
    for tool in tools:
        if shutil.which(tool) is None:
            skip(tool + " is missing")


def options(*required, **defaults):
    """The parser of a test's options: each name in `required` ("program", "auth-server") is an
    option that must be given, each keyword (auth_server="") one with that default; --keep keeps
    the test's folder for a look afterwards."""
    parser = argparse.ArgumentParser()
    for name in required:
        parser.add_argument("--" + name, required=True)
    for name, default in defaults.items():
        parser.add_argument("--" + name.replace("_", "-"), default=default)
    parser.add_argument("--keep", action="store_true")
    return parser


class PeerTest(unittest.TestCase):
    """A test whose soft checks (check) end it red when any failed."""

    def run(self, result=None):
        global _current
        self.noted = []
        _current = self
        # Registered first, so run last: after the test's own clean-ups.
        self.addCleanup(self._verdict)
        try:
            return super().run(result)
        finally:
            _current = None

    def _verdict(self):
        if self.noted:
            raise self.failureException("%d check(s) failed: %s" % (len(self.noted), "; ".join(self.noted)))

    check = staticmethod(check)
    require = staticmethod(require)


def main(parser=None, prepare=None, module="__main__"):
    """Parses the options into peerkit.args, runs prepare(args) (where a test enters its namespace
    or audio session, or skips as a whole), then the module's tests; exits with their verdict."""
    parser = parser or argparse.ArgumentParser()
    parsed, rest = parser.parse_known_args()
    # In place: modules that imported peerkit.args see the options.
    vars(args).update(vars(parsed))
    if prepare is not None:
        prepare(args)
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[module])
    if rest:
        # Test names after the options: only those run.
        names = set(rest)
        suite = unittest.TestSuite(t for group in suite for t in group
                                   if t.id().split(".")[-1] in names or t.id().split(".")[-2] in names)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    for text in _loose:
        print("FAIL " + text)
    if result.failures or result.errors or _loose or result.testsRun == 0:
        sys.exit(1)
    if result.skipped:
        for test, reason in result.skipped:
            print("SKIP: %s: %s" % (test.id(), reason))
        sys.exit(SKIP)
    sys.exit(0)
