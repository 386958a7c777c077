#!/usr/bin/python3
"""scripts/setup's look at what is installed: one package query for the whole list, whose answer
decides what apt-get installs. A package counts as there only when fully installed (for any of its
architectures); one removed with its configuration kept, half installed or unknown to dpkg is
installed. With everything there it prints nothing and starts no apt-get. The query, apt-get and
sudo are stand-ins first on PATH that record their calls; the real query on this machine is the
last case."""

import os
import re
import subprocess
import tempfile
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = os.path.join(TOP, "scripts", "setup")


def listed_packages():
    with open(SETUP) as f:
        text = f.read()
    body = re.search(r"^packages=\((.*?)^\)", text, re.S | re.M).group(1)
    words = []
    for line in body.splitlines():
        words += line.split("#", 1)[0].split()
    return words


class Setup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.calls = os.path.join(self.tmp.name, "calls")
        self.fakes = os.path.join(self.tmp.name, "fakes")
        os.mkdir(self.fakes)
        self.fake("apt-get", 'echo "apt-get $*" >> "%s"' % self.calls)
        self.fake("sudo", 'echo "sudo $*" >> "%s"\nexec "$@"' % self.calls)

    def tearDown(self):
        self.tmp.cleanup()

    def fake(self, name, body):
        path = os.path.join(self.fakes, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)

    def run_setup(self):
        env = dict(os.environ, PATH=self.fakes + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        return subprocess.run([SETUP], env=env, capture_output=True, text=True, timeout=60)

    def calls_made(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_one_query_decides_what_is_installed(self):
        packages = listed_packages()
        self.assertGreater(len(packages), 20)
        kept = set(packages) - {"cmake", "xvfb", "trayer", "openbox"}
        # The answer dpkg gives: a line per package it knows (two for one of two architectures),
        # nothing for one it does not know.
        answer = ["%s install ok installed" % name for name in sorted(kept)]
        answer += ["cmake deinstall ok config-files", "xvfb install ok half-installed",
                   "trayer install ok installed", "trayer deinstall ok not-installed"]
        with open(os.path.join(self.tmp.name, "answer"), "w") as f:
            f.write("\n".join(answer) + "\n")
        self.fake("dpkg-query", 'echo "dpkg-query with $# arguments" >> "%s"\ncat "%s"\n'
                  'echo "dpkg-query: no packages found matching openbox" >&2\nexit 1'
                  % (self.calls, os.path.join(self.tmp.name, "answer")))
        run = self.run_setup()
        self.assertEqual(run.returncode, 0, run.stderr)
        calls = self.calls_made()
        queries = [call for call in calls if call.startswith("dpkg-query")]
        self.assertEqual(len(queries), 1, calls)
        installs = [call for call in calls if call.startswith("apt-get") and " install " in call]
        self.assertEqual(len(installs), 1, calls)
        self.assertEqual(sorted(set(installs[0].split()[-3:])), ["cmake", "openbox", "xvfb"], installs)
        self.assertIn("Installing: ", run.stdout)

    def test_nothing_to_install_prints_nothing(self):
        packages = listed_packages()
        answer = "\\n".join("%s install ok installed" % name for name in packages)
        self.fake("dpkg-query", 'echo "dpkg-query with $# arguments" >> "%s"\nprintf "%s\\n"' % (self.calls, answer))
        run = self.run_setup()
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        self.assertEqual([call.split()[0] for call in self.calls_made()], ["dpkg-query"])

    def test_this_machine_has_everything_scripts_setup_installs(self):
        # What CI has after its own scripts/setup: the real query finds every package, so the run
        # installs nothing and says nothing.
        run = self.run_setup()
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        self.assertEqual(self.calls_made(), [])


if __name__ == "__main__":
    unittest.main()
