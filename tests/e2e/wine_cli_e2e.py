"""The Windows program's command line under Wine: version, usage, exit statuses, no console.
Only modes that touch no network run here, in the machine's namespace.

    wine_cli_e2e.py EXE WINE_FOLDER
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine  # noqa: E402

EXE = WINE_FOLDER = None  # from the command line
PREFIX = None


def run(*args, **kw):
    """Exit status, standard output and standard error. The C runtime writes line ends as CR LF
    on Windows; they are checked here and compared as LF."""
    done = PREFIX.run(EXE, *args, **kw)
    out, err = done.stdout.decode(), done.stderr.decode()
    for text in (out, err):
        if text.replace("\r\n", "").count("\n") or text.replace("\r\n", "").count("\r"):
            raise AssertionError("a line end that is not CR LF: %r" % text)
    return done.returncode, out.replace("\r\n", "\n"), err.replace("\r\n", "\n")


class CommandLine(unittest.TestCase):
    def test_version_wins(self):
        for args in (["-version"], ["-version", "-list", "-demo"], ["-demo", "--version=true"]):
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual(status, 0, err)
                self.assertEqual(out, "Quorvel 0.1.2 b190012\n")

    def test_help(self):
        for flag in ("-h", "-help", "--help"):
            with self.subTest(flag=flag):
                status, out, err = run(flag)
                self.assertEqual(status, 0, err)
                first = out.split("\n", 1)[0]
                self.assertTrue(first.startswith("Usage of "), out)
                self.assertTrue(first.endswith("quorvel-windows-amd64.exe:"), first)
                self.assertIn("  -auto-update\n    \tinstall signed updates and restart "
                              "automatically", out)

    def test_mistakes_exit_2_with_usage(self):
        for args, complaint in ((["-bogus"], "-bogus"), (["-interface"], "-interface"),
                                (["-demo=maybe"], "maybe"),
                                (["-metrics", "127.0.0.1"], "ADDR:PORT"),
                                # Non-ASCII words reach the parser whole, as UTF-8.
                                (["-zählung"], "-zählung")):
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual(status, 2)
                first, rest = err.split("\n", 1)
                self.assertIn(complaint, first)
                self.assertTrue(rest.startswith("Usage of"), err)
                self.assertEqual(out, "")

    def test_no_console_is_an_error_that_leaves_nothing(self):
        appdata = PREFIX.appdata()
        before = sorted(os.listdir(appdata)) if os.path.isdir(appdata) else []
        with tempfile.TemporaryDirectory() as cwd:
            status, out, err = run("-demo", cwd=cwd)
            self.assertEqual(status, 1, err)
            self.assertEqual(err, "standard input and output must be a terminal: run it in "
                                  "Windows Terminal, the console, or with winpty\n")
            self.assertEqual(os.listdir(cwd), [])
        after = sorted(os.listdir(appdata)) if os.path.isdir(appdata) else []
        self.assertEqual(after, before)
        self.assertNotIn("quorvel", after)

    def test_runs_leave_nothing_in_the_home_or_the_temporary_folder(self):
        with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as tmp:
            status, out, err = run("-version", env=dict(os.environ, HOME=home, TMPDIR=tmp))
            self.assertEqual(status, 0, err)
            self.assertEqual((os.listdir(home), os.listdir(tmp)), ([], []))


if __name__ == "__main__":
    EXE, WINE_FOLDER = sys.argv.pop(1), sys.argv.pop(1)
    why = wine.missing()
    if why:
        print("skipped: " + why)
        sys.exit(77)
    PREFIX = wine.Prefix.shared(WINE_FOLDER)
    unittest.main()
