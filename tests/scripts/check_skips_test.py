#!/usr/bin/python3
"""scripts/check-skips on the report of a real ctest run: a GoogleTest-style skip, a peer-kit skip
(exit 77) and a pass. Every skip is named with its reason; --strict fails on any of them."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(TOP, "scripts", "check-skips")

PROJECT = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.25)
    project(skips NONE)
    enable_testing()
    add_test(NAME gtest_style COMMAND sh -c "echo 'x_test.cpp:9: Skipped'; echo 'needs a private mount namespace'; echo '[  SKIPPED ] A.B'")
    set_tests_properties(gtest_style PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
    add_test(NAME peer_style COMMAND sh -c "echo 'SKIP: no pipewire here'; exit 77")
    set_tests_properties(peer_style PROPERTIES SKIP_RETURN_CODE 77 LABELS other)
    add_test(NAME passes COMMAND true)
    """)


class CheckSkips(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        src, build = os.path.join(cls.tmp.name, "src"), os.path.join(cls.tmp.name, "build")
        os.mkdir(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        subprocess.run(["cmake", "-S", src, "-B", build], check=True, capture_output=True)
        cls.report = os.path.join(build, "report.xml")
        run = subprocess.run(["ctest", "--test-dir", build, "--output-junit", cls.report],
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr
        cls.build = build

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check(self, *args):
        return subprocess.run([CHECK, *args, self.build, self.report], capture_output=True, text=True)

    def test_every_skip_is_named_with_its_reason(self):
        run = self.check()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("skipped: gtest_style: needs a private mount namespace", run.stdout)
        self.assertIn("skipped: peer_style: SKIP: no pipewire here", run.stdout)
        self.assertNotIn("passes", run.stdout)

    def test_strict_fails_on_a_skip_of_any_label(self):
        run = self.check("--strict")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("2 test(s) skipped", run.stdout)

    def test_an_unreadable_report_fails(self):
        run = subprocess.run([CHECK, "--strict", self.build, os.path.join(self.build, "missing.xml")],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("cannot read the test report", run.stdout)


if __name__ == "__main__":
    unittest.main()
