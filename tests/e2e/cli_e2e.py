"""The command line of the real binary: version, usage, exit statuses, no terminal."""
import os
import subprocess
import sys
import tempfile
import unittest

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel"


def run(*args, **kw):
    return subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=20,
                          stdin=subprocess.DEVNULL, **kw)


class CommandLine(unittest.TestCase):
    def test_version_wins(self):
        for args in (["-version"], ["-version", "-list", "-demo"], ["-demo", "--version=true"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, "Quorvel 0.1.2 b190012\n")

    def test_help(self):
        for flag in ("-h", "-help", "--help"):
            r = run(flag)
            self.assertEqual(r.returncode, 0)
            self.assertTrue(r.stdout.startswith("Usage of %s:\n" % BINARY), r.stdout)
            self.assertIn("  -auto-update\n    \tinstall signed updates and restart automatically",
                          r.stdout)

    def test_mistakes_exit_2_with_usage(self):
        for args, complaint in ((["-bogus"], "-bogus"), (["-interface"], "-interface"),
                                (["-demo=maybe"], "maybe")):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2)
                first, rest = r.stderr.split("\n", 1)
                self.assertIn(complaint, first)
                self.assertTrue(rest.startswith("Usage of"), r.stderr)
                self.assertEqual(r.stdout, "")

    def test_list_is_safe_and_succeeds(self):
        r = run("-list")
        self.assertEqual(r.returncode, 0, r.stderr)
        for line in r.stdout.splitlines():
            self.assertGreaterEqual(len(line.split(" ")), 4, line)

    def test_no_terminal_is_an_error_that_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "cfg"))
            r = run("-demo", env=env, cwd=home)
            self.assertEqual(r.returncode, 1)
            self.assertIn("terminal", r.stderr)
            self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
            self.assertEqual(os.listdir(home), [])


if __name__ == "__main__":
    unittest.main()
