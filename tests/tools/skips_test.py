"""tools/skips on a real ctest run: a throw-away project whose tests skip the three ways ours
do (a GoogleTest case, here network_linux_test's namespace cases run outside their namespace; a
script that exits 77; a unittest case), run through a test preset that writes junit.xml. The
namespace cases run inside the network_netns test: a stand-in of it that passes, fails, skips
or is missing shows where they run and how that went.

    skips_test.py SOURCE_DIR NETWORK_TEST_BINARY
"""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = GTEST = None  # from the command line

PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME gtest COMMAND {gtest} --gtest_filter=network_hosts.lists_*)
set_tests_properties(gtest PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
add_test(NAME script COMMAND sh -c "echo 'skipped: network namespaces need root'; exit 77")
add_test(NAME script2 COMMAND sh -c "echo 'skipped: network namespaces need root'; exit 77")
set_tests_properties(script script2 PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME unit COMMAND {python} {here}/unit.py)
set_tests_properties(unit PROPERTIES SKIP_REGULAR_EXPRESSION "skipped '")
add_test(NAME silent COMMAND sh -c "exit 77")
set_tests_properties(silent PROPERTIES SKIP_RETURN_CODE 77)
if(HOST)
  add_test(NAME network_netns COMMAND sh -c "${{HOST}}")
  set_tests_properties(network_netns PROPERTIES SKIP_RETURN_CODE 77)
endif()
add_test(NAME passes COMMAND sh -c "echo 'skipped: said but passed'")
"""

UNIT = """\
import unittest
class T(unittest.TestCase):
    def test_tmux(self):
        self.skipTest("tmux is not installed")
unittest.main(verbosity=2)
"""

PRESETS = """\
{"version": 6,
 "configurePresets": [{"name": "p", "generator": "Unix Makefiles", "binaryDir": "b"}],
 "testPresets": [{"name": "p", "configurePreset": "p",
                  "output": {"outputJUnitFile": "junit.xml"}}]}
"""


class Skips(unittest.TestCase):
    def test_reasons_of_a_real_run(self):
        here = tempfile.mkdtemp(prefix="quorvel-skips-")
        self.addCleanup(shutil.rmtree, here, True)
        files = {"CMakeLists.txt": PROJECT.format(gtest=GTEST, python=sys.executable, here=here),
                 "unit.py": UNIT, "CMakePresets.json": PRESETS}
        for name, text in files.items():
            with open(os.path.join(here, name), "w") as f:
                f.write(text)
        others = textwrap.dedent("""\
            Skipped (1): tmux is not installed
                unit
            Skipped (1): (no reason given)
                silent
            """)
        root = "Skipped (%d): network namespaces need root\n    script\n    script2\n"
        inside = "Run inside network_netns, which %s (1):\n    gtest\n"
        cases = [
            ("exit 0", root % 2 + others, inside % "passed"),
            ("exit 1", root % 2 + others, inside % "failed"),
            ("echo 'skipped: network namespaces need root'; exit 77",
             root % 3 + "    network_netns\n" + others, inside % "was skipped"),
            ("", root % 2 + others, inside % "did not run"),
        ]
        for host, skipped, where in cases:
            with self.subTest(host=host):
                shutil.rmtree(os.path.join(here, "b"), True)
                subprocess.run(["cmake", "--preset", "p", "-DHOST=" + host], cwd=here, check=True,
                               capture_output=True, timeout=120)
                subprocess.run(["ctest", "--preset", "p"], cwd=here, capture_output=True,
                               timeout=120)
                done = subprocess.run([os.path.join(SOURCE, "tools", "skips"),
                                       os.path.join(here, "b")],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, skipped + where)

    def test_a_run_without_junit_is_named(self):
        done = subprocess.run([os.path.join(SOURCE, "tools", "skips"), "/nonexistent"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertIn("/nonexistent/junit.xml", done.stderr)


if __name__ == "__main__":
    SOURCE, GTEST = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
    unittest.main()
