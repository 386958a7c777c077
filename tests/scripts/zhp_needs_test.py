#!/usr/bin/python3
"""zhp_needs (cmake/ZhpHelpers.cmake): a folder whose target is missing is a configure error naming
it in a full build, and is left out of a partial one (ZHP_LIBS set)."""

import os
import subprocess
import tempfile
import textwrap
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

PROJECT = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.25)
    project(needs NONE)
    set(ZHP_LIBS "" CACHE STRING "")
    include(%s/cmake/ZhpHelpers.cmake)
    add_custom_target(app_model)
    add_subdirectory(processor)
    message(STATUS "configure went on")
    """) % TOP

FOLDER = textwrap.dedent("""\
    zhp_needs(app_model app_views)
    message(STATUS "processor folder added")
    """)


class ZhpNeeds(unittest.TestCase):
    def configure(self, *args):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            os.makedirs(os.path.join(src, "processor"))
            with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
                f.write(PROJECT)
            with open(os.path.join(src, "processor", "CMakeLists.txt"), "w") as f:
                f.write(FOLDER)
            return subprocess.run(["cmake", "-S", src, "-B", os.path.join(tmp, "b"), *args],
                                  capture_output=True, text=True)

    def test_a_full_build_refuses_a_missing_target(self):
        run = self.configure()
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("processor needs the target(s) app_views", run.stderr)
        self.assertNotIn("processor folder added", run.stdout)

    def test_a_partial_build_leaves_the_folder_out(self):
        run = self.configure("-DZHP_LIBS=zrpc")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("processor folder added", run.stdout)
        self.assertIn("configure went on", run.stdout)


if __name__ == "__main__":
    unittest.main()
