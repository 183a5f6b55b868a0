"""Signed self-update in a real terminal. Two builds whose update service and forecast service
are http://127.0.0.1:PORT and whose update key is the RFC 8032 TEST 1 public key run in real
mode inside a network namespace of their own, beside a small HTTP service in the same namespace
that serves the folder tools/release wrote for the newer build (its bin/latest.json, signed
with the TEST 1 secret key, and bin/ASSET), so the publisher's side and the program are tested
against each other. Nothing leaves the namespace: it has no route but its own loopback and an
empty private /24.

    update_e2e.py OLD RELEASE PORT   (OLD is version 0.1.2, RELEASE the folder of 0.1.3)
"""
import glob
import hashlib
import json
import os
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netlab  # noqa: E402
from tmux import Pane, program_environment, program_home, quit_program  # noqa: E402

OLD = RELEASE = PORT = None  # from the command line
VECTORS = os.path.join(HERE, "..", "vectors", "rfc8032_ed25519.json")
SERVICE = os.path.join(HERE, "update_service.py")
ASSET = "quorvel-linux-amd64"
DOWNLOAD = "/bin/" + ASSET
BANNER = "Update v0.1.3 available   u Install & restart"
FAILED = "Update check or install failed: invalid or older update"
FORECAST = "/v1/forecast?latitude=52.52&longitude=13.40&current=temperature_2m,weather_code"
WEATHER = "21°C Cloud Berlin"
WIDTH, HEIGHT = 120, 30
STATUS_ROW = HEIGHT - 3


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class Signer:
    """Ed25519 signatures (RFC 8032) by the openssl command with the TEST 1 secret key."""

    def __init__(self, folder):
        test = json.loads(read(VECTORS))["tests"][0]
        self.key = os.path.join(folder, "test1.der")
        with open(self.key, "wb") as f:
            # PKCS#8 wrapping of a raw Ed25519 seed.
            f.write(bytes.fromhex("302e020100300506032b657004220420" + test["secret_key"]))
        public = self.openssl("pkey", "-inform", "DER", "-in", self.key, "-pubout",
                              "-outform", "DER")
        if public[-32:].hex() != test["public_key"]:
            raise RuntimeError("openssl derived another public key from the TEST 1 seed")
        self.message = os.path.join(folder, "message")

    def openssl(self, *args):
        done = subprocess.run(["openssl", *args], capture_output=True, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError("openssl %s: %s" % (args[0], done.stderr.decode()))
        return done.stdout

    def sign(self, message):
        # One-shot signing wants the whole message from a file.
        with open(self.message, "w") as f:
            f.write(message)
        return self.openssl("pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", self.key,
                            "-in", self.message).hex()


class Update(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quorvel-update-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.signer = Signer(cls.root)
        cls.site = os.path.join(cls.root, "site")
        os.makedirs(os.path.join(cls.site, "bin"))
        os.makedirs(os.path.join(cls.site, "v1"))
        cls.new_bytes = read(os.path.join(RELEASE, "bin", ASSET), "rb")
        cls.published = read(os.path.join(RELEASE, "bin", "latest.json"), "rb")
        cls.publish("bin/" + ASSET, cls.new_bytes)
        cls.publish("location", json.dumps({"Latitude": "52.52", "Longitude": "13.40",
                                            "City": "Berlin"}).encode())
        cls.publish("v1/forecast", json.dumps(
            {"latitude": 52.52, "current": {"temperature_2m": 21.4, "weather_code": 3}}).encode())
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=0), "openssl")
        cls.lab.build()
        cls.requests = os.path.join(cls.root, "requests.log")
        cls.start_service()

    @classmethod
    def start_service(cls):
        # The download is held back a little, so "Verifying download..." stays on screen.
        cls.service = subprocess.Popen(
            cls.lab.exec_args() + [sys.executable, SERVICE, cls.site, PORT, cls.requests,
                                   "--slow", DOWNLOAD + "=1.5"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        cls.addClassCleanup(cls.stop_service)
        ready, _, _ = select.select([cls.service.stdout], [], [], 10)
        if not ready or cls.service.stdout.readline().strip() != "ready":
            raise RuntimeError("the update service did not start")

    @classmethod
    def stop_service(cls):
        cls.service.terminate()
        cls.service.wait(5)

    @classmethod
    def publish(cls, name, data):
        with open(os.path.join(cls.site, name), "wb") as f:
            f.write(data)

    def offer(self, signed_hash=None, data=None):
        """Publishes the release tool's manifest for the new build; or, given `data` or
        `signed_hash`, a 0.1.3 manifest for `data` (default: the new build) signed here over
        `signed_hash` (default: the hash of `data`)."""
        if signed_hash is None and data is None:
            manifest = json.loads(self.published)
            self.assertEqual(manifest, {"Version": "0.1.3", "Files": {ASSET: {
                "Hash": sha256(self.new_bytes), "Signature": manifest["Files"][ASSET]["Signature"]}}})
            self.publish("bin/latest.json", self.published)
            return
        digest = sha256(self.new_bytes if data is None else data)
        message = "0.1.3 %s %s" % (ASSET, signed_hash or digest)
        manifest = {"Version": "0.1.3",
                    "Files": {ASSET: {"Hash": digest, "Signature": self.signer.sign(message)}}}
        self.publish("bin/latest.json", json.dumps(manifest).encode())

    def setUp(self):
        self.home = program_home(self, "run-", self.root)
        open(self.requests, "w").close()
        self.offer()

    def asked(self):
        return read(self.requests).split()

    # One run of the program, on a copy of the old build: a restart replaces the executable.
    # With `beside`, on the executable of that run instead.
    def start(self, name, *options, beside=None):
        run = os.path.join(self.home, name)
        os.makedirs(os.path.join(run, "app"))
        exe = beside.exe if beside else os.path.join(run, "app", "quorvel")
        if not beside:
            shutil.copy2(OLD, exe)
        words = self.lab.exec_args() + [
            "env", "-i", "PATH=" + os.environ.get("PATH", "/usr/bin:/bin"),
            *program_environment(run, self.home), exe, *options]
        pane = Pane.program(words, os.path.join(run, "status"), WIDTH, HEIGHT, cwd=run,
                            modes=True)
        self.addCleanup(pane.close)
        pane.run, pane.exe = run, exe
        return pane

    def events(self, pane):
        """The event logs of a run, both builds' events in one file per data folder."""
        logs = glob.glob(os.path.join(pane.run, "cfg", "quorvel", "*", "events.log"))
        self.assertEqual(len(logs), 1, "one data folder")
        return read(logs[0])

    def status_line(self, pane):
        return pane.lines()[STATUS_ROW].strip()

    def assert_files(self, exe, data):
        """Only the executable is left in its folder, with these bytes."""
        self.assertEqual(os.listdir(os.path.dirname(exe)), ["quorvel"])
        self.assertEqual(sha256(read(exe, "rb")), sha256(data))
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o755)

    # The tests.
    def test_signed_update_restarts_into_the_new_build(self):
        listed = self.lab.address(11)
        pane = self.start("update", "-devices", listed)
        pane.wait(lambda s: BANNER in s and WEATHER in s, "the banner and the weather", 10)
        self.assertIn("Quorvel  v0.1.2 / ", pane.screen())
        self.assertEqual(self.status_line(pane), BANNER)
        self.assertEqual(sorted(self.asked()), ["/bin/latest.json", "/location", FORECAST])
        pane.keys("u")
        screen = self.restarted(pane, ["-devices", listed])
        self.assertIn(listed, screen)

    def test_auto_update_installs_without_a_key(self):
        self.restarted(self.start("auto", "-auto-update"), ["-auto-update"])

    def restarted(self, pane, options):
        """Follows an install of the offered build: verifying, the new build running with
        `options`, its own update check offering nothing, and quitting it. Returns the new
        build's first screen."""
        pane.wait(lambda s: s.split("\n")[STATUS_ROW].strip() == "Verifying download...",
                  "the download being verified", 10)
        screen = pane.wait_for("Quorvel  v0.1.3 / ", 10)
        self.assertIn(DOWNLOAD, self.asked())
        self.assert_files(pane.exe, self.new_bytes)
        self.assert_restarted_with_the_same_options(pane.exe, options)
        # The new build asks again, finds its own version and offers nothing.
        pane.wait(lambda s: self.asked().count("/bin/latest.json") == 2 and WEATHER in s,
                  "the new build's update check and weather", 10)
        time.sleep(2)  # results are painted on the next tick
        self.assertNotRegex(self.status_line(pane), "^(Update|Verifying)")
        quit_program(self, pane)
        self.assert_files(pane.exe, self.new_bytes)
        self.assertNotIn("Update check or install failed", self.events(pane))
        return screen

    def assert_restarted_with_the_same_options(self, exe, options):
        running = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                running[pid] = os.readlink("/proc/%s/exe" % pid)
            except OSError:
                pass
        new = [pid for pid, path in running.items() if path == exe]
        self.assertEqual(len(new), 1, "one process runs the new build")
        arguments = read("/proc/%s/cmdline" % new[0], "rb").decode().split("\0")[:-1]
        self.assertEqual(arguments, [exe, *options])
        # The old build waits for the new one, its file already removed.
        parent = read("/proc/%s/stat" % new[0]).rsplit(")", 1)[1].split()[1]
        self.assertEqual(running.get(parent), exe + ".quorvel-old (deleted)")

    def offer_build(self, data):
        """Offers `data` as the 0.1.3 build, until the test ends."""
        self.publish("bin/" + ASSET, data)
        self.addCleanup(self.publish, "bin/" + ASSET, self.new_bytes)
        self.offer(data=data)

    def test_a_build_lagging_its_manifest_is_installed_once(self):
        # A build that calls itself 0.1.2 under a 0.1.3 manifest: the old one, a byte longer.
        lagging = read(OLD, "rb") + b"\n"
        self.offer_build(lagging)
        pane = self.start("lagging", "-auto-update")
        # The old build installs it and restarts into it; the restarted build checks too...
        pane.wait(lambda s: self.asked().count("/bin/latest.json") >= 2 and WEATHER in s,
                  "the restarted build's update check", 20)
        # ... finds its own file on offer, and stays.
        time.sleep(3)
        self.assertEqual(self.asked().count(DOWNLOAD), 1, self.asked())
        self.assertEqual(self.asked().count("/bin/latest.json"), 2, self.asked())
        self.assertNotRegex(self.status_line(pane), "^(Update|Verifying)")
        quit_program(self, pane)
        self.assert_files(pane.exe, lagging)
        self.assertNotIn("Update check or install failed", self.events(pane))

    def test_the_running_file_on_offer_is_no_offer(self):
        self.offer_build(read(OLD, "rb"))
        pane = self.start("same", "-auto-update")
        pane.wait(lambda s: "/bin/latest.json" in self.asked() and WEATHER in s,
                  "the update check", 10)
        time.sleep(2)  # results are painted on the next tick
        self.assertNotIn(DOWNLOAD, self.asked())
        self.assertNotRegex(self.status_line(pane), "^(Update|Verifying)")
        quit_program(self, pane)
        self.assert_files(pane.exe, read(OLD, "rb"))

    def test_a_second_instance_updates_after_the_first_replaced_the_file(self):
        first = self.start("first")
        second = self.start("second", beside=first)
        for pane in (first, second):
            pane.wait(lambda s: BANNER in s, "the banner", 10)
        first.keys("u")
        first.wait_for("Quorvel  v0.1.3 / ", 10)
        self.assert_files(first.exe, self.new_bytes)
        # The second instance still runs the old build, whose file is gone from its path.
        second.keys("u")
        screen = second.wait(lambda s: "Quorvel  v0.1.3 / " in s or second.dead(),
                             "the second instance's restart", 15)
        self.assertIn("Quorvel  v0.1.3 / ", screen)
        self.assertEqual(self.asked().count(DOWNLOAD), 2)
        self.assertNotIn("Update check or install failed", screen)
        quit_program(self, second)
        quit_program(self, first)
        self.assert_files(first.exe, self.new_bytes)

    def test_bad_signature_is_reported(self):
        self.offer(signed_hash=sha256(b"other bytes"))
        pane = self.start("bad")
        pane.wait(lambda s: s.split("\n")[STATUS_ROW].strip() == FAILED, "the failure notice", 10)
        self.assertNotIn("Update v", pane.screen())
        pane.keys("l")
        screen = pane.wait_for("Recent events   /   e export   l close")
        self.assertRegex(screen, r"\n *\S+Z  %s *\n" % FAILED)
        # A rejected offer is not kept: u finds nothing to install.
        pane.keys("u")
        time.sleep(0.5)
        self.assertNotIn("Verifying", pane.screen())
        self.assertEqual(sorted(self.asked()), ["/bin/latest.json", "/location", FORECAST])
        quit_program(self, pane)
        self.assert_files(pane.exe, read(OLD, "rb"))
        self.assertIn("  " + FAILED + "\n", self.events(pane))

    def test_local_and_demo_ask_nothing(self):
        local = self.start("local", "-local")
        demo = self.start("demo", "-demo")
        local.wait_for("Weather off")
        demo.wait_for("DEMO  192.168.1.10")
        time.sleep(3)  # the first tick's jobs start at once; two more ticks pass
        self.assertEqual(self.asked(), [])
        self.assertIn("Weather off", local.screen())
        for pane in (local, demo):
            self.assertNotIn("Update v", pane.screen())
            quit_program(self, pane)
        # The service was listening all along.
        subprocess.run(self.lab.exec_args() + [sys.executable, "-c",
                       "import urllib.request; urllib.request.urlopen("
                       "'http://127.0.0.1:%s/location', timeout=5).read()" % PORT],
                       check=True, timeout=10)
        self.assertEqual(self.asked(), ["/location"])


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    OLD, RELEASE, PORT = (os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1)),
                          sys.argv.pop(1))
    if not os.access(OLD, os.X_OK):
        sys.exit("no build at %s: build quorvel_update_old" % OLD)
    if not os.path.isfile(os.path.join(RELEASE, "bin", "latest.json")):
        sys.exit("no release in %s: run the update_e2e_release test first" % RELEASE)
    netlab.main("openssl")
