"""Wine for the Windows build's tests: prefixes, wine servers and runs of a .exe.

A prefix is made once per build folder (`template`, about ten seconds) and copied for each use:
`start` copies it for one ctest run, starts a persistent wine server and warms it up; `stop`
ends that server and removes the copy. Runs see no display and only the errors of DLL loading
(a missing DLL is otherwise a silent exit status 53).

A test that runs the program inside a network namespace uses a `Prefix` of its own: the wine
server must start inside the namespace, or the program sees the machine's adapters.

Wine leaves nothing in the user's home or temporary folder: its home is FOLDER/home (where the
prefix's Desktop and Documents lead) and its temporary folder, which holds the servers' sockets
and locks, is the prefix's own "tmp", removed with the prefix. The menu builder, which would
write desktop entries into the home, does not run.

Command line (ctest's emulator and fixtures; FOLDER is the build's wine folder):

    wine.py template FOLDER        make FOLDER/template unless it is there
    wine.py start FOLDER           fresh FOLDER/prefix from the template, server up
    wine.py stop FOLDER            server down, FOLDER/prefix removed
    wine.py run FOLDER EXE ARGS    run EXE under wine in FOLDER/prefix (starting it if missing)
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile

WINEDEBUG = "-all,err+module"
# What the program asks before its window closes when it is the only process on its console,
# as when it runs straight in a terminal here.
CLOSE_QUESTION = "Press any key to close this window."


def asks_to_close(screen):
    """Whether `screen` shows the question. Wine's console breaks lines after so many bytes,
    escape sequences counted, and may lose or overwrite the start of what a program writes
    after a full screen: white space is left out and the first word not asked for."""
    return "".join(CLOSE_QUESTION.split()[1:]) in "".join(screen.split())


# No Mono and no Gecko: the prefix is made without asking to download them. No menu builder.
WINEDLLOVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"


def wine64():
    """The 64-bit loader. Debian's `wine` wrapper warns on every run when wine32 is missing."""
    return shutil.which("wine64") or "/usr/lib/wine/wine64"


def wineserver():
    return shutil.which("wineserver") or "/usr/lib/wine/wineserver"


def missing():
    """Why Wine cannot run here, or None."""
    if not os.path.exists(wine64()):
        return "wine64 is missing (apt-get install wine wine64)"
    return None


def home(folder):
    """The home of Wine's runs for the build's wine folder `folder`."""
    return os.path.join(folder, "home")


def _settings(prefix, folder):
    """The variables of a run in `prefix`: its home and temporary folder, quiet but for DLL
    errors. Every run in a prefix must see the same temporary folder to find its server."""
    return {"WINEPREFIX": prefix, "HOME": home(folder), "TMPDIR": os.path.join(prefix, "tmp"),
            "WINEDEBUG": WINEDEBUG, "WINEDLLOVERRIDES": WINEDLLOVERRIDES}


def environment(prefix, folder, base=None):
    """The environment of a run in `prefix` of the build's wine folder `folder`: no display."""
    env = dict(os.environ if base is None else base)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    env.update(_settings(prefix, folder))
    return env


def _make_folders(prefix, folder):
    for path in (home(folder), os.path.join(prefix, "tmp")):
        os.makedirs(path, exist_ok=True)


def _run(args, env, netns=None, timeout=120, quiet=False):
    """Runs a command of Wine's; `quiet` for one that leaves a server behind, which would hold
    captured output pipes open."""
    if netns:
        args = ["ip", "netns", "exec", netns, *args]
    if quiet:
        return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout)
    return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout)


class _locked:
    """An exclusive lock on FOLDER/.lock, so parallel first uses make one template."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.file = open(os.path.join(folder, ".lock"), "w")

    def __enter__(self):
        fcntl.flock(self.file, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        fcntl.flock(self.file, fcntl.LOCK_UN)
        self.file.close()


def template(folder):
    """FOLDER/template, made once: a booted prefix whose server has saved it and ended."""
    path = os.path.join(folder, "template")
    with _locked(folder):
        if os.path.exists(os.path.join(path, ".ready")):
            return path
        work = path + ".new"
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(path, ignore_errors=True)
        _make_folders(work, folder)
        env = environment(work, folder)
        done = _run([wine64(), "wineboot", "--init"], env, timeout=300, quiet=True)
        if done.returncode != 0:
            raise RuntimeError("wineboot failed with status %d" % done.returncode)
        # The registry is on disk once the server has ended.
        _run([wineserver(), "-w"], env, timeout=120)
        shutil.rmtree(os.path.join(work, "tmp"))
        open(os.path.join(work, ".ready"), "w").close()
        os.rename(work, path)
    return path


class Prefix:
    """A copy of the template with its own wine server, started inside `netns` when given.
    `prefix.run(exe, args)` runs a program in it; `close` ends the server and removes the copy."""

    @classmethod
    def shared(cls, folder):
        """The prefix of the ctest run (the `wine` fixture), in the machine's namespace; started
        here when a test runs alone. Closing it leaves it to the fixture."""
        path = _prefix_path(folder)
        with _locked(folder + "/run"):
            if not os.path.exists(os.path.join(path, ".ready")):
                Prefix(folder, path)
        prefix = cls.__new__(cls)
        prefix.path, prefix.netns, prefix.up, prefix.owned = path, None, False, False
        prefix.folder = folder
        prefix.env = environment(path, folder)
        return prefix

    def __init__(self, folder, path=None, netns=None):
        self.source = template(folder)
        self.path = path or tempfile.mkdtemp(prefix="quorvel-wine-")
        self.folder = folder
        self.netns = netns
        if os.path.exists(os.path.join(self.path, ".ready")):
            # A server left by an earlier run would outlive its prefix's removal.
            _run([wineserver(), "-k"], environment(self.path, folder), self.netns)
        shutil.rmtree(self.path, ignore_errors=True)
        subprocess.run(["cp", "-a", self.source, self.path], check=True)
        _make_folders(self.path, folder)
        self.env = environment(self.path, folder)
        self.up = False
        self.owned = True
        self.start()

    def start(self):
        done = _run([wineserver(), "-p"], self.env, self.netns, quiet=True)
        if done.returncode != 0:
            raise RuntimeError("wineserver -p failed with status %d" % done.returncode)
        self.up = True
        # The first run waits for the server's set-up; later ones start at once.
        _run([wine64(), "cmd", "/c", "exit", "0"], self.env, self.netns, quiet=True)

    def command(self, exe, *args):
        """The argument list that runs `exe` under wine in this prefix (and namespace)."""
        words = [wine64(), exe, *args]
        return ["ip", "netns", "exec", self.netns, *words] if self.netns else words

    def in_terminal(self, exe, *args):
        """`command` for a shell that does not have the prefix's environment (a tmux pane),
        with that environment in front and the clock in UTC."""
        settings = ["%s=%s" % item for item in _settings(self.path, self.folder).items()]
        return ["env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", *settings, "TZ=UTC",
                *self.command(exe, *args)]

    def run(self, exe, *args, timeout=60, env=None, cwd=None, stdin=subprocess.DEVNULL):
        return subprocess.run(self.command(exe, *args),
                              env=environment(self.path, self.folder, env or self.env),
                              cwd=cwd, stdin=stdin, capture_output=True, timeout=timeout)

    def windows_path(self, path):
        """The Windows name of a file of the build machine (wine maps / to drive Z:)."""
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def appdata(self):
        """The roaming application-data folder of the prefix's user, as a Linux path."""
        users = os.path.join(self.path, "drive_c", "users")
        user = next(u for u in sorted(os.listdir(users)) if u not in ("Public", "public"))
        return os.path.join(users, user, "AppData", "Roaming")

    def stop(self):
        if self.up:
            _run([wineserver(), "-k"], self.env, self.netns)
            self.up = False

    def close(self):
        if self.owned:
            self.stop()
            shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _prefix_path(folder):
    return os.path.join(folder, "prefix")


def main(argv):
    if len(argv) < 2 or argv[0] not in ("template", "start", "stop", "run"):
        sys.exit(__doc__)
    what, folder = argv[0], os.path.abspath(argv[1])
    if what == "template":
        template(folder)
    elif what == "start":
        Prefix(folder, _prefix_path(folder))
    elif what == "stop":
        path = _prefix_path(folder)
        _run([wineserver(), "-k"], environment(path, folder))
        shutil.rmtree(path, ignore_errors=True)
    else:
        prefix = Prefix.shared(folder)
        os.execve(wine64(), [wine64(), *argv[2:]], prefix.env)


if __name__ == "__main__":
    main(sys.argv[1:])
