"""Signed self-update of the Windows program under Wine: the running 0.1.2, started in a real
terminal (tmux) inside a network namespace of its own, finds the published 0.1.3 at a small HTTP
service in the same namespace, installs it with -auto-update, renames its own running .exe,
moves the new one into its place and runs it with the same arguments, waits for it and passes
its exit status on; the next start removes the old image left behind. Nothing leaves the
namespace. Wine's console mangles frames, so files, requests and exit statuses are checked.

    wine_update_e2e.py OLD SITE PORT WINE_FOLDER
    (OLD: the 0.1.2 test build; SITE: the 0.1.3 release folder of tools/release)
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

OLD = SITE = PORT = WINE_FOLDER = None  # from the command line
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
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=0))
        cls.lab.build()
        cls.requests = os.path.join(cls.root, "requests.log")
        open(cls.requests, "w").close()
        cls.service = subprocess.Popen(
            cls.lab.exec_args() + [sys.executable, SERVICE, cls.site, PORT, cls.requests],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        cls.addClassCleanup(cls.stop_service)
        ready, _, _ = select.select([cls.service.stdout], [], [], 10)
        if not ready or cls.service.stdout.readline().strip() != "ready":
            raise RuntimeError("the update service did not start")
        cls.prefix = wine.Prefix(WINE_FOLDER, netns=cls.lab.operator)
        cls.addClassCleanup(cls.prefix.close)

    @classmethod
    def stop_service(cls):
        cls.service.terminate()
        cls.service.wait(5)

    def asked(self):
        return read(self.requests).split()

    def start(self, run, exe, *options):
        pane = Pane.program(self.prefix.in_terminal(exe, *options), os.path.join(run, "status"),
                            120, 40, cwd=run)
        self.addCleanup(pane.close)
        return pane

    def test_auto_update_swaps_the_running_exe_and_restarts_with_the_same_arguments(self):
        run = os.path.join(self.root, "run")
        app = os.path.join(run, "Programs")
        os.makedirs(app)
        exe = os.path.join(app, ASSET)
        shutil.copy2(OLD, exe)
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
        logs = []
        for top, _, files in os.walk(os.path.join(self.prefix.appdata(), "quorvel")):
            logs += [os.path.join(top, f) for f in files if f == "events.log"]
        self.assertEqual(len(logs), 1)
        self.assertEqual(read(logs[0]).count("  Started "), 2)
        self.assertNotIn("Update check or install failed", read(logs[0]))


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    OLD, SITE = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
    PORT, WINE_FOLDER = sys.argv.pop(1), sys.argv.pop(1)
    for path in (OLD, os.path.join(SITE, "bin", ASSET)):
        if not os.path.isfile(path):
            sys.exit("no build at %s: run the wine_update_builds and wine_update_release tests"
                     % path)
    why = wine.missing() or netlab.missing_tools()
    if why:
        print("skipped: " + why)
        sys.exit(77)
    unittest.main()
