"""A real terminal for end-to-end tests: one tmux server per test, on a private socket; and the
program under test in it: its environment, its exit status and its sanitizer reports."""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time


def wait_file(path, timeout=10.0):
    """The text of a file once it exists and holds something; None after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if text:
                return text
        time.sleep(0.05)
    return None


def program_environment(home, logs=None):
    """NAME=value words for `env` that run the program with its home and data folder in `home`
    (the data under home/cfg), in a colour terminal, in UTC, and with every sanitizer writing
    its reports as files into `logs` (`home` by default), where `check_sanitizers` finds them."""
    logs = logs or home
    return ["XDG_CONFIG_HOME=" + os.path.join(home, "cfg"), "HOME=" + home,
            "TERM=tmux-256color", "COLORTERM=truecolor", "TZ=UTC",
            "ASAN_OPTIONS=log_path=%s/asan" % logs,
            "TSAN_OPTIONS=halt_on_error=1:log_path=%s/tsan" % logs,
            "UBSAN_OPTIONS=print_stacktrace=1:log_path=%s/ubsan" % logs]


def check_sanitizers(test, logs):
    """Fails `test` when a sanitizer left a report in `logs`, and shows each report."""
    reports = [f for f in os.listdir(logs) if f.startswith(("asan.", "ubsan.", "tsan."))]
    for name in reports:
        with open(os.path.join(logs, name)) as f:
            sys.stderr.write(f.read())
    test.assertEqual(reports, [], "sanitizer reports")


def program_home(test, prefix, parent=None):
    """A new folder for the runs of one test, removed when the test ends, once the sanitizer
    reports written into it have been checked."""
    home = tempfile.mkdtemp(prefix=prefix, dir=parent)
    test.addCleanup(shutil.rmtree, home, True)
    test.addCleanup(check_sanitizers, test, home)
    return home


def quit_program(test, pane, key="q", timeout=10.0, asks=None):
    """Presses `key` in a pane of `Pane.program` and checks that the program ended with status 0
    within `timeout` seconds; a failure shows the screen. With `asks`, a test of the screen for
    a question the program asks before it ends (the Windows program alone on its console asks
    for a key), the program must ask it, and a key answers it. When the pane kept the terminal's modes, checks too that the
    terminal was given back: line editing and echo on again, the main screen shown."""
    pane.keys(key)
    if asks:
        pane.wait(asks, "the question before the end", timeout)
        pane.keys("x")
    text = wait_file(pane.status, timeout)
    if text is None:
        test.fail("the program did not end after %s:\n%s" % (key, pane.screen()))
    test.assertEqual(text.strip(), "0", pane.screen())
    if pane.modes:
        with open(pane.modes) as f:
            modes = f.read()
        test.assertRegex(modes, r"(^|\s)icanon(\s|$)")
        test.assertRegex(modes, r"(^|\s)echo(\s|$)")
        test.assertEqual(pane.value("alternate_on"), "0")


class Pane:
    @classmethod
    def program(cls, words, status, width=120, height=40, cwd=None, before=None, modes=False):
        """Runs the argument list `words` in a new pane, after the shell command `before` if one
        is given. Once it ends, its exit status is written to the file `status` (`pane.status`);
        with `modes`, the terminal's modes once every process of the run has ended are written
        to status.stty (`pane.modes`) just before."""
        if os.path.exists(status):
            os.unlink(status)
        quoted = shlex.quote(status)
        keep = "stty -a > %s.stty; " % quoted if modes else ""
        then = "echo $? > {0}.tmp; {1}mv {0}.tmp {0}".format(quoted, keep)
        command = " ".join(map(shlex.quote, words)) + "; " + then
        pane = cls(before + "; " + command if before else command, width, height, cwd=cwd)
        pane.status = status
        pane.modes = status + ".stty" if modes else None
        return pane

    def __init__(self, command, width=120, height=40, env=None, cwd=None):
        self.socket = tempfile.mktemp(prefix="quorvel-tmux-")
        self.status = self.modes = None  # the files of `program`
        self.width, self.height = width, height
        environment = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in (env or {}).items())
        shell = "cd %s && env %s %s" % (shlex.quote(cwd or os.getcwd()), environment, command)
        self._tmux("new-session", "-d", "-x", str(width), "-y", str(height), "sh", "-c", shell)
        self._tmux("set-option", "-g", "remain-on-exit", "on")

    def _tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=check,
                              capture_output=True, text=True).stdout

    def keys(self, *keys):
        self._tmux("send-keys", *keys)

    def literal(self, text):
        self._tmux("send-keys", "-l", text)

    def screen(self, colours=False):
        args = ["capture-pane", "-p"] + (["-e"] if colours else [])
        return self._tmux(*args)

    def lines(self):
        return self.screen().split("\n")

    def resize(self, width, height):
        self._tmux("resize-window", "-x", str(width), "-y", str(height))
        self.width, self.height = width, height

    def value(self, name):
        return self._tmux("display-message", "-p", "#{%s}" % name).strip()

    def dead(self):
        return self.value("pane_dead") == "1"

    def wait(self, predicate, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shown = self.screen()
            if predicate(shown):
                return shown
            time.sleep(0.1)
        raise AssertionError("timed out waiting for %s; screen:\n%s" % (what, self.screen()))

    def wait_for(self, text, timeout=10.0):
        return self.wait(lambda s: text in s, repr(text), timeout)

    def close(self):
        self._tmux("kill-server", check=False)
        try:
            os.unlink(self.socket)
        except OSError:
            pass
