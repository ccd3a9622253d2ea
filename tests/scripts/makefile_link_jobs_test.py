#!/usr/bin/env python3
"""The README offers two ways to bound the links that run at once: `make test LINK_JOBS=2`, or
configuring the tree with -DVELLUMO_LINK_JOBS=2. Every make command configures the tree again;
one given no LINK_JOBS must keep the count the tree was configured with, not reset it to the
default (a machine short of memory then has its linkers killed again).
"""

import os
import shlex
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def configure_commands(build_dir, *extra):
    """The cmake configure commands `make -n configure` would run (nothing is run)."""
    out = subprocess.run(["make", "-n", "--no-print-directory", "-C", ROOT, "configure", "BUILD_DIR=" + build_dir, *extra],
                         check=True, capture_output=True, text=True).stdout
    return [shlex.split(line) for line in out.splitlines() if line.startswith("cmake ") and " -S " in line]


class LinkJobs(unittest.TestCase):
    def test_a_make_command_without_link_jobs_keeps_the_configured_count(self):
        with tempfile.TemporaryDirectory() as build_dir:
            for extra, expected in ((), None), (("LINK_JOBS=3",), "3"):
                commands = configure_commands(build_dir, *extra)
                self.assertTrue(commands, "make configure runs no cmake")
                given = [word.split("=", 1)[1] for command in commands for word in command
                         if word.startswith("-DVELLUMO_LINK_JOBS=")]
                print(f"make configure {' '.join(extra) or '(no LINK_JOBS)'}: VELLUMO_LINK_JOBS given as {given}")
                if expected is None:
                    self.assertEqual(given, [], "a make command without LINK_JOBS sets VELLUMO_LINK_JOBS (to "
                                     f"{given}), undoing a tree configured with -DVELLUMO_LINK_JOBS=2")
                else:
                    self.assertEqual(given, [expected])


if __name__ == "__main__":
    unittest.main()
