"""The Windows program's session under Wine, in a real terminal (tmux): keys reach it through
the console, the export goes to the current folder, and a real run inside a network namespace
keeps its data folder, inventory and event log in the prefix's roaming application-data folder,
and the demo serves its metrics page on loopback, also with -headless, without a terminal.
Wine's console mangles full-screen frames, so the screen is not read: files and exit statuses
are.

    wine_session_e2e.py EXE WINE_FOLDER CONSOLE
    (CONSOLE: the console test helper, programs/console_windows.cpp)
"""
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netlab  # noqa: E402
import wine  # noqa: E402
from tmux import Pane, quit_program, wait_file  # noqa: E402

EXE = WINE_FOLDER = CONSOLE = None  # from the command line


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def wait_for(predicate, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = predicate()
        if found:
            return found
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Session(unittest.TestCase):
    def start(self, prefix, cwd, *options, shell=False):
        """The program in a tmux pane under Wine, in `prefix` (and its namespace), or with
        `shell` run by Windows' command shell; its exit status lands in cwd/status."""
        # A moment for the new pane first: Wine's console can lose the first line a program
        # writes into a terminal that is still starting.
        words = ("cmd", "/c", prefix.windows_path(EXE), *options) if shell else (EXE, *options)
        pane = Pane.program(prefix.in_terminal(*words), os.path.join(cwd, "status"),
                            120, 40, cwd=cwd, before="sleep 1")
        self.addCleanup(pane.close)
        return pane

    def test_demo_exports_into_the_current_folder(self):
        with wine.Prefix(WINE_FOLDER) as prefix, tempfile.TemporaryDirectory() as cwd:
            pane = self.start(prefix, cwd, "-demo")
            # The demo logs its hosts' first health changes within its first ticks.
            time.sleep(4)
            pane.keys("e")
            exports = wait_for(lambda: [n for n in os.listdir(cwd) if n.startswith("quorvel-")],
                               "the export file")
            self.assertEqual(len(exports), 1)
            self.assertRegex(exports[0], r"^quorvel-\d+\.log$")
            text = read(os.path.join(cwd, exports[0]), "rb")
            lines = text.split(b"\n")
            self.assertGreater(len(lines), 1, text)
            self.assertNotIn(b"\r", text, "LF line ends, no final one")
            self.assertFalse(text.endswith(b"\n"))
            for line in lines:
                self.assertRegex(line, rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  \S")
            # (Ctrl+C is not sent: Wine's console passes it neither as a key nor as an event.)
            quit_program(self, pane, timeout=20, asks=wine.asks_to_close)
            # The demo writes nothing else anywhere.
            self.assertFalse(os.path.exists(os.path.join(prefix.appdata(), "quorvel")))

    def test_demo_runs_the_event_hook_under_cmd(self):
        with wine.Prefix(WINE_FOLDER) as prefix, tempfile.TemporaryDirectory() as cwd:
            # A batch stand-in that appends its QUORVEL_ variables to a file. (The input is
            # tested with an .exe stand-in in network_windows_test.)
            with open(os.path.join(cwd, "hook.cmd"), "w", newline="\r\n") as f:
                f.write("@echo off\nset QUORVEL_>> \"%~dp0told.txt\"\n"
                        "echo ---->> \"%~dp0told.txt\"\n")
            hook = "Z:" + os.path.join(cwd, "hook.cmd").replace("/", "\\")
            pane = self.start(prefix, cwd, "-demo", "-on-event", hook)
            time.sleep(4)
            pane.keys("m")
            told = os.path.join(cwd, "told.txt")

            # The hook writes its variables a line at a time: the mute run is whole once the
            # line after them is there.
            def mute_written():
                text = os.path.exists(told) and read(told)
                return text if text and "----" in text.partition("QUORVEL_EVENT=mute")[2] else None

            text = wait_for(mute_written, "the mute event", 60)
            runs = [r for r in text.split("----") if "QUORVEL_EVENT=" in r]
            mute = [r for r in runs if "QUORVEL_EVENT=mute" in r][0]
            self.assertRegex(mute, r"QUORVEL_TEXT=\d{4}-\d\d-\d\dT\S+  Alerts muted for 15 minutes")
            self.assertRegex(mute, r"QUORVEL_TIME=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n")
            self.assertIn("QUORVEL_VIP=0\n", mute)
            self.assertIn("QUORVEL_NETWORK=\n", mute, "the demo's network has no prefix")
            health = [r for r in runs if "QUORVEL_EVENT=health" in r]
            self.assertTrue(health, text)
            self.assertRegex(health[0], r"QUORVEL_FROM=\w+")
            self.assertRegex(health[0], r"QUORVEL_IP=192\.168\.1\.\d+")
            quit_program(self, pane, timeout=20, asks=wine.asks_to_close)

    def test_demo_serves_metrics_on_loopback(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        url = "http://127.0.0.1:%d" % port

        def fetch(path, method="GET"):
            request = urllib.request.Request(url + path, method=method)
            try:
                with urllib.request.urlopen(request, timeout=10) as r:
                    return r.status, r.headers, r.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, e.headers, e.read().decode()
            except OSError:
                return None

        with wine.Prefix(WINE_FOLDER) as prefix, tempfile.TemporaryDirectory() as cwd:
            pane = self.start(prefix, cwd, "-demo", "-metrics", "127.0.0.1:%d" % port)
            status, headers, page = wait_for(lambda: fetch("/metrics"), "the first page")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
            ips = set(re.findall(r'quorvel_device_health\{ip="([0-9.]+)"', page))
            self.assertEqual(len(ips), 9, page)
            status, headers, body = fetch("/metrics", "HEAD")
            self.assertEqual((status, body), (200, ""))
            self.assertGreater(int(headers["Content-Length"]), 0)
            self.assertEqual(fetch("/other")[0], 404)
            self.assertEqual(fetch("/metrics", "POST")[0], 405)
            # The status page and its document, with the fields that keep a browser safe.
            status, headers, body = fetch("/")
            self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
            self.assertIn('<script src="/status.js" defer></script>', body)
            status, headers, body = fetch("/api/v1/status")
            self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
            self.assertEqual(headers["Cache-Control"], "no-store")
            self.assertEqual(headers["Content-Security-Policy"], "default-src 'self'")
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
            self.assertEqual(headers["Referrer-Policy"], "no-referrer")
            doc = json.loads(body)
            self.assertEqual((doc["version"], doc["demo"]), (1, True))
            self.assertEqual(sorted(d["ip"] for d in doc["devices"]), sorted(ips))
            # A second program cannot take the port: start-up ends before the screen.
            taken = prefix.run(EXE, "-demo", "-metrics", "127.0.0.1:%d" % port)
            self.assertEqual(taken.returncode, 1)
            self.assertTrue(taken.stderr.decode().startswith("listen 127.0.0.1:%d: " % port),
                            taken.stderr)
            # A client that holds a connection does not hold up the quit, and the port is free
            # afterwards.
            held = socket.create_connection(("127.0.0.1", port))
            self.addCleanup(held.close)
            held.sendall(b"GET /metr")
            quit_program(self, pane, timeout=20, asks=wine.asks_to_close)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()

    def test_headless_demo_serves_metrics_without_a_terminal(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with wine.Prefix(WINE_FOLDER) as prefix, tempfile.TemporaryDirectory() as cwd:
            out = open(os.path.join(cwd, "out"), "w")
            self.addCleanup(out.close)
            program = subprocess.Popen(
                prefix.command(EXE, "-headless", "-demo", "-metrics", "127.0.0.1:%d" % port),
                env=wine.environment(prefix.path, prefix.folder, prefix.env), cwd=cwd,
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            self.addCleanup(program.kill)

            def page():
                try:
                    url = "http://127.0.0.1:%d/metrics" % port
                    with urllib.request.urlopen(url, timeout=10) as r:
                        return r.read().decode()
                except OSError:
                    return None
            first = wait_for(page, "the first page", 30)
            self.assertEqual(len(set(re.findall(r'quorvel_device_health\{ip="([0-9.]+)"', first))),
                             9, first)
            # The demo makes up a result per host and second: a later scrape sees more probes.
            sent = re.compile(r'(?m)^quorvel_device_probes_sent_total\{ip="192\.168\.1\.20"\} (\d+)')
            before = int(sent.search(first).group(1))
            wait_for(lambda: int(sent.search(page() or first).group(1)) > before, "more probes")
            self.assertIsNone(program.poll(), "runs until it is stopped")
            # Wine hands SIGINT to the program as Ctrl+C, a console control event.
            program.send_signal(signal.SIGINT)
            self.assertEqual(program.wait(30), 0)
            out.close()
            # No screen: not one escape sequence, and the demo's events are not printed.
            self.assertEqual(read(os.path.join(cwd, "out")), "")

    def test_console_shows_text_outside_its_code_page(self):
        # The console's code page is not UTF-8: the text must reach it as characters.
        with wine.Prefix(WINE_FOLDER) as prefix, tempfile.TemporaryDirectory() as cwd:
            pane = self.start(prefix, cwd, "-zählung☃")
            pane.wait(wine.asks_to_close, "the question", 20)
            pane.keys("x")
            status = wait_file(pane.status, 20)
            self.assertEqual((status or "").strip(), "2")
            shown = pane._tmux("capture-pane", "-p", "-S", "-")  # with what scrolled away
            self.assertIn("flag provided but not defined: -zählung☃\nUsage of ", shown)

    def test_alone_on_its_console_it_asks_before_the_window_closes(self):
        # Started straight in the pane the program is alone on its console, as when a double
        # click in Explorer opened the window, which closes with the program.
        with socket.socket() as taken, wine.Prefix(WINE_FOLDER) as prefix, \
                tempfile.TemporaryDirectory() as cwd:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            cases = [("a normal end", ["-version"], "0", "Quorvel "),
                     ("a start-up error", ["-demo", "-metrics", "127.0.0.1:%d" % port], "1",
                      "listen 127.0.0.1:%d: " % port)]
            for name, options, status, said in cases:
                with self.subTest(name):
                    pane = self.start(prefix, cwd, *options)
                    shown = pane.wait(wine.asks_to_close, "the question", 20)
                    self.assertIn(said, shown)
                    # It waits for the key, however long.
                    time.sleep(1)
                    self.assertFalse(os.path.exists(pane.status), pane.screen())
                    pane.keys("x")
                    self.assertEqual((wait_file(pane.status, 20) or "").strip(), status)
            # From a shell the window stays: the program ends at once, without a key. (Wine's
            # console clears the pane when the shell ends, so the screen cannot tell.)
            for name, options, status, _ in cases:
                with self.subTest(name + ", from a shell"):
                    pane = self.start(prefix, cwd, *options, shell=True)
                    self.assertEqual((wait_file(pane.status, 20) or "").strip(), status,
                                     pane.screen())

    def test_console_modes_come_back_on_every_way_out(self):
        # Read by a second process on the same console: while the terminal is open, QuickEdit
        # and insert mode are off (with the extended-flags bit), input is raw with VT keys and
        # window records, output takes VT sequences without auto-return and without wrapping;
        # after every way out the modes and code pages the console had are back.
        ways = [("quit", 0), ("error", 1), ("ctrl-c", 0), ("exception", 3),
                ("crash", 0xC0000005)]
        with wine.Prefix(WINE_FOLDER) as prefix, tempfile.TemporaryDirectory() as cwd:
            for way, status in ways:
                with self.subTest(way):
                    report = os.path.join(cwd, way + ".txt")
                    pane = Pane.program(
                        prefix.in_terminal(CONSOLE, "check", way, prefix.windows_path(report)),
                        os.path.join(cwd, "status"), 120, 40, cwd=cwd, before="sleep 1")
                    self.addCleanup(pane.close)
                    self.assertEqual((wait_file(pane.status, 60) or "").strip(), "0",
                                     pane.screen())
                    self.assertEqual(read(report).splitlines(),
                                     ["open 288 d", "after 1f7 3 850 850", "status %d" % status])

    def test_real_run_keeps_its_files_in_the_roaming_folder(self):
        why = netlab.missing_tools()
        if why:
            self.skipTest(why)
        lab = netlab.Lab(hosts=1)
        self.addCleanup(lab.remove)
        lab.build()
        host = lab.host_ip(0)
        with wine.Prefix(WINE_FOLDER, netns=lab.operator) as prefix, \
                tempfile.TemporaryDirectory() as cwd:
            pane = self.start(prefix, cwd, "-devices", host, "-local")
            digest = hashlib.sha256(host.encode()).hexdigest()
            name = (lab.operator_mac.replace(":", "") + lab.prefix.replace("/", "-") +
                    "-" + ("manual-" + digest)[:20])
            folder = os.path.join(prefix.appdata(), "quorvel", name)
            log = os.path.join(folder, "events.log")
            wait_for(lambda: os.path.exists(log) and "Started " in read(log), "the start event")
            # Every key but movement marks the inventory, written at the next tick.
            pane.keys("f")
            inventory = os.path.join(folder, "devices.json")
            wait_for(lambda: os.path.exists(inventory) and '"Star": true' in read(inventory),
                     "the inventory with the favourite")
            quit_program(self, pane, timeout=20, asks=wine.asks_to_close)
            self.assertEqual(sorted(os.listdir(folder)), ["devices.json", "events.log", "lock"])
            saved = read(inventory, "rb")
            self.assertNotIn(b"\r", saved)
            self.assertIn(b'"IP": "%s"' % host.encode(), saved)
            events = read(log, "rb")
            self.assertNotIn(b"\r", events)
            self.assertTrue(events.endswith(b"\n"))
            lines = events.decode().splitlines()
            self.assertRegex(lines[0], r"Z  %s discovered $" % host.replace(".", r"\."))
            self.assertRegex(lines[1], r"Z  Started .+ %s$" % lab.operator_ip.replace(".", r"\."))
            self.assertEqual(os.listdir(cwd), ["status"])


if __name__ == "__main__":
    EXE, WINE_FOLDER = os.path.abspath(sys.argv.pop(1)), sys.argv.pop(1)
    CONSOLE = os.path.abspath(sys.argv.pop(1))
    for why in (wine.missing(), None if __import__("shutil").which("tmux") else "tmux is missing"):
        if why:
            print("skipped: " + why)
            sys.exit(77)
    unittest.main()
