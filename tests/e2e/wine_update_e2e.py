"""Signed self-update of the Windows program under Wine: the running 0.1.2, started in a real
terminal (tmux) inside a network namespace of its own, finds the published 0.1.3 at a small HTTP
service in the same namespace, installs it with -auto-update, renames its own running .exe,
moves the new one into its place and runs it with the same arguments, waits for it and passes
its exit status on; the next start removes the old image left behind. Nothing leaves the
namespace. A second run updates twice in a row: the 0.1.3 it started finds 0.1.4, published
meanwhile, while the first old build still runs from the fixed old name. Wine's console mangles
frames, so files, requests and exit statuses are checked.

    wine_update_e2e.py OLD SITE PORT WINE_FOLDER NEXT
    (OLD: the 0.1.2 test build; SITE and NEXT: the 0.1.3 and 0.1.4 release folders of
    tools/release)
"""
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netlab  # noqa: E402
import wine  # noqa: E402
from tmux import Pane, quit_program  # noqa: E402

OLD = SITE = PORT = WINE_FOLDER = NEXT = None  # from the command line
SERVICE = os.path.join(HERE, "update_service.py")
ASSET = "quorvel-windows-amd64.exe"
LOCATION = "52.52,13.40"
FORECAST = "/v1/forecast?latitude=52.52&longitude=13.40&current=temperature_2m,weather_code"


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def wait_for(predicate, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Update(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quorvel-wine-update-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.site = os.path.join(cls.root, "site")
        shutil.copytree(SITE, cls.site)
        os.makedirs(os.path.join(cls.site, "v1"))
        with open(os.path.join(cls.site, "v1", "forecast"), "w") as f:
            json.dump({"latitude": 52.52, "current": {"temperature_2m": 21.4,
                                                      "weather_code": 3}}, f)
        cls.new_bytes = read(os.path.join(cls.site, "bin", ASSET), "rb")
        cls.next_site = os.path.join(cls.root, "next")
        shutil.copytree(NEXT, cls.next_site)
        shutil.copytree(os.path.join(cls.site, "v1"), os.path.join(cls.next_site, "v1"))
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=0))
        cls.lab.build()

    def setUp(self):
        # A service, a prefix (and so a data folder) of each test's own.
        self.requests = os.path.join(self.root, self.id() + ".log")
        open(self.requests, "w").close()
        self.prefix = wine.Prefix(WINE_FOLDER, netns=self.lab.operator)
        self.addCleanup(self.prefix.close)

    def serve(self, *options):
        service = subprocess.Popen(
            self.lab.exec_args() + [sys.executable, SERVICE, self.site, PORT, self.requests,
                                    *options],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(service.wait, 5)
        self.addCleanup(service.terminate)
        ready, _, _ = select.select([service.stdout], [], [], 10)
        if not ready or service.stdout.readline().strip() != "ready":
            raise RuntimeError("the update service did not start")

    def asked(self):
        return read(self.requests).split()

    def start(self, run, exe, *options):
        pane = Pane.program(self.prefix.in_terminal(exe, *options), os.path.join(run, "status"),
                            120, 40, cwd=run)
        self.addCleanup(pane.close)
        return pane

    def assert_one_log_started(self, runs):
        """One data folder served every build: one event log, with `runs` starts and no failed
        update."""
        logs = []
        for top, _, files in os.walk(os.path.join(self.prefix.appdata(), "quorvel")):
            logs += [os.path.join(top, f) for f in files if f == "events.log"]
        self.assertEqual(len(logs), 1)
        self.assertEqual(read(logs[0]).count("  Started "), runs)
        self.assertNotIn("Update check or install failed", read(logs[0]))

    def install(self, name):
        """The 0.1.2 build as the program of a new folder below the test's own."""
        run = os.path.join(self.root, name)
        app = os.path.join(run, "Programs")
        os.makedirs(app)
        exe = os.path.join(app, ASSET)
        shutil.copy2(OLD, exe)
        return run, app, exe

    def test_auto_update_swaps_the_running_exe_and_restarts_with_the_same_arguments(self):
        self.serve()
        run, app, exe = self.install("run")
        options = ["-auto-update", "-location", LOCATION, "-devices", self.lab.address(11)]
        pane = self.start(run, exe, *options)
        # The new build asks for the manifest again: it runs, and its own version is on offer.
        wait_for(lambda: self.asked().count("/bin/latest.json") == 2, "the new build's check")
        self.assertEqual(self.asked().count("/bin/" + ASSET), 1)
        self.assertEqual(sha256(read(exe, "rb")), sha256(self.new_bytes))
        # Both builds fetched the weather of the location they were given.
        wait_for(lambda: self.asked().count(FORECAST) == 2, "the new build's weather")
        # The staged file became the .exe; the old build still runs from its renamed image,
        # which Windows does not let anyone remove meanwhile.
        self.assertEqual(sorted(os.listdir(app)), [ASSET, ASSET + ".quorvel-old"])
        self.assertEqual(read(exe + ".quorvel-old", "rb"), read(OLD, "rb"))
        # The old process waits for the new one and ends with its status.
        quit_program(self, pane, timeout=20, asks=wine.asks_to_close)
        self.assertTrue(self.prefix.run(exe, "-version").stdout.startswith(b"Quorvel 0.1.3 "))
        # The old image could not go while it ran; the next start removes it.
        later = self.start(run, exe, "-demo")
        wait_for(lambda: not os.path.exists(exe + ".quorvel-old"), "the old image's removal")
        quit_program(self, later, timeout=20, asks=wine.asks_to_close)
        self.assertEqual(os.listdir(app), [ASSET])
        # The same data folder served both builds: one inventory, the events of both runs.
        self.assert_one_log_started(2)

    def test_two_updates_in_one_run_both_restart(self):
        # 0.1.4 is published once 0.1.3 has been downloaded: the 0.1.3 that starts finds it.
        self.serve("--next", "/bin/" + ASSET + "=" + self.next_site)
        run, app, exe = self.install("twice")
        pane = self.start(run, exe, "-auto-update", "-location", LOCATION, "-devices",
                          self.lab.address(11))
        # Three builds asked for the manifest: 0.1.2, 0.1.3 and 0.1.4, which has nothing to do.
        wait_for(lambda: self.asked().count("/bin/latest.json") == 3, "the third build's check",
                 timeout=60)
        self.assertEqual(self.asked().count("/bin/" + ASSET), 2)
        next_bytes = read(os.path.join(self.next_site, "bin", ASSET), "rb")
        self.assertEqual(read(exe, "rb"), next_bytes)
        self.assertTrue(self.prefix.run(exe, "-version").stdout.startswith(b"Quorvel 0.1.4 "))
        # 0.1.2 still runs from the fixed old name and 0.1.3 from the next one; each waits for
        # the build it started.
        self.assertEqual(sorted(os.listdir(app)),
                         [ASSET, ASSET + ".quorvel-old", ASSET + ".quorvel-old-2"])
        self.assertEqual(read(exe + ".quorvel-old", "rb"), read(OLD, "rb"))
        self.assertEqual(read(exe + ".quorvel-old-2", "rb"), self.new_bytes)
        # q ends 0.1.4, then 0.1.3 and 0.1.2 end with its status.
        quit_program(self, pane, timeout=30, asks=wine.asks_to_close)
        # The third start removes both old images.
        later = self.start(run, exe, "-demo")
        wait_for(lambda: os.listdir(app) == [ASSET], "the old images' removal")
        quit_program(self, later, timeout=20, asks=wine.asks_to_close)
        self.assertEqual(os.listdir(app), [ASSET])
        self.assert_one_log_started(3)


if __name__ == "__main__":
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    OLD, SITE = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
    PORT, WINE_FOLDER = sys.argv.pop(1), sys.argv.pop(1)
    NEXT = os.path.abspath(sys.argv.pop(1))
    for path in (OLD, os.path.join(SITE, "bin", ASSET), os.path.join(NEXT, "bin", ASSET)):
        if not os.path.isfile(path):
            sys.exit("no build at %s: run the wine_update_builds and wine_update_release tests"
                     % path)
    why = wine.missing() or netlab.missing_tools()
    if why:
        print("skipped: " + why)
        sys.exit(77)
    unittest.main()
