"""A real terminal for end-to-end tests: one tmux server per test, on a private socket."""
import os
import shlex
import subprocess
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


class Pane:
    def __init__(self, command, width=120, height=40, env=None, cwd=None):
        self.socket = tempfile.mktemp(prefix="quorvel-tmux-")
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
