"""The command line of the real binary: version, usage, exit statuses, no terminal."""
import itertools
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel"


def run(*args, **kw):
    return run_in([], *args, **kw)


def run_in(prefix, *args, **kw):
    return subprocess.run([*prefix, BINARY, *args], capture_output=True, text=True, timeout=20,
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
            self.assertIn("  -demo\n    \toffline sample data\n  -devices string\n", r.stdout)
            self.assertIn("  -headless\n    \trun without a terminal until stopped; event lines on"
                          " standard output\n  -interface string\n", r.stdout)

    def test_mistakes_exit_2_with_usage(self):
        for args, complaint in ((["-bogus"], "-bogus"), (["-interface"], "-interface"),
                                (["-demo=maybe"], "maybe"), (["-headless=maybe"], "maybe"),
                                (["-headless", "-headles"], "-headles"),
                                (["-metrics", "127.0.0.1"], "ADDR:PORT"),
                                (["-demo", "-metrics=localhost:19120"], "ADDR:PORT"),
                                (["-bell=loud"], "-bell"),
                                (["-demo", "-bell", "VIP"], "off, vip or all")):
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

    def test_a_hook_that_cannot_run_ends_start_up_before_the_screen(self):
        with tempfile.TemporaryDirectory() as home:
            plain = os.path.join(home, "hook.sh")
            with open(plain, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(plain, 0o644)
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "cfg"))
            for program, why in ((plain, "not an executable file"), (home, "not an executable file"),
                                 (os.path.join(home, "missing"), "No such file")):
                with self.subTest(program=program):
                    r = run("-demo", "-on-event", program, env=env, cwd=home)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr, "-on-event: %s\n" % r.stderr[11:-1])
                    self.assertIn(why, r.stderr)
                    self.assertNotIn("terminal", r.stderr)
                    self.assertEqual(sorted(os.listdir(home)), ["hook.sh"])


class Headless(unittest.TestCase):
    """-headless -demo, safe anywhere: no terminal, and a stop signal ends it as q does."""

    def start(self, *args, **kw):
        return subprocess.Popen([os.path.abspath(BINARY), "-headless", "-demo", *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)

    def test_stop_signals_end_it_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory() as home:
                env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home)
                p = self.start(env=env, cwd=home)
                time.sleep(1.5)
                self.assertIsNone(p.poll(), "runs until it is stopped")
                p.send_signal(sig)
                out, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 0, err)
                self.assertEqual(err, b"")
                # No screen: not one escape sequence; the demo writes no file.
                self.assertEqual(out, b"")
                self.assertEqual(os.listdir(home), [])

    def test_a_port_in_use_is_a_start_up_error(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            port = held.getsockname()[1]
            p = self.start("-metrics", "127.0.0.1:%d" % port)
            out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 1)
        self.assertIn(str(port), err.decode())
        self.assertEqual(err.count(b"\n"), 1, err)
        self.assertEqual(out, b"")


class InNamespace(unittest.TestCase):
    """Real runs without a terminal. The program runs only inside a namespace that this test
    creates and removes, whose one adapter NAME has the address 192.168.77.2/24."""

    NAME = "eth7"

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("ip"):
            self.skipTest("network namespaces need root and ip")
        self.ns = "qvraw%06x" % random.getrandbits(24)
        subprocess.run(["ip", "netns", "add", self.ns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns])
        for args in (["link", "add", self.NAME, "type", "veth", "peer", "name", "peer0"],
                     ["addr", "add", "192.168.77.2/24", "dev", self.NAME],
                     ["link", "set", "peer0", "up"], ["link", "set", self.NAME, "up"]):
            subprocess.run(["ip", "-n", self.ns, *args], check=True)

    def run_inside(self, *args, **kw):
        return run_in(["ip", "netns", "exec", self.ns], *args, **kw)

    def data_folder(self, home):
        link = subprocess.run(["ip", "-n", self.ns, "-o", "link", "show", self.NAME], check=True,
                              capture_output=True, text=True).stdout
        mac = link.split("link/ether ")[1].split()[0]
        return os.path.join(home, "quorvel", mac.replace(":", "") + "192.168.77.0-24-auto")


class NoTerminal(InNamespace):
    def test_a_start_without_a_terminal_writes_no_inventory(self):
        with tempfile.TemporaryDirectory() as home:
            folder = self.data_folder(home)
            os.makedirs(folder, mode=0o700)
            # A stored device outside the prefix: pruning it would have the table rewritten.
            stored = ('{"devices": {"10.1.2.3": {"IP": "10.1.2.3", "Link": "Ethernet",'
                      ' "First": "2024-03-05T14:03:09Z"}}}')
            inventory = os.path.join(folder, "devices.json")
            with open(inventory, "w") as f:
                f.write(stored)
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home)
            r = self.run_inside("-local", "-interface=192.168.77.2", env=env)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, "standard input and output must be a terminal\n")
            with open(inventory) as f:
                self.assertEqual(f.read(), stored)
            self.assertEqual(sorted(os.listdir(folder)), ["devices.json", "events.log", "lock"])


class HeadlessRun(InNamespace):
    def test_event_lines_reach_stdout_and_a_closed_stdout_ends_nothing(self):
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home)
            read_end, write_end = os.pipe()
            # Nobody answers at .5: after its first probe it goes Silent, an event after the
            # reader has gone.
            p = subprocess.Popen(["ip", "netns", "exec", self.ns, BINARY, "-headless", "-local",
                                  "-interface=192.168.77.2", "-devices=192.168.77.5"],
                                 stdin=subprocess.DEVNULL, stdout=write_end,
                                 stderr=subprocess.PIPE, env=env)
            os.close(write_end)
            self.addCleanup(p.kill)
            with os.fdopen(read_end) as out:
                printed = [out.readline(), out.readline()]
            # A device list has a data folder of its own, the only one.
            folder = os.path.join(home, "quorvel", os.listdir(os.path.join(home, "quorvel"))[0])
            log = os.path.join(folder, "events.log")
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and "Silent" not in self.read(log):
                time.sleep(0.2)
            self.assertIsNone(p.poll(), "a closed standard output does not end the session")
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=10)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(err, b"")
            lines = self.read(log).splitlines(keepends=True)
            self.assertEqual(lines[:2], printed)
            self.assertTrue(printed[0].endswith("  192.168.77.5 discovered \n"), printed)
            self.assertTrue(printed[1].endswith("  Started %s 192.168.77.2\n" % self.NAME),
                            printed)
            self.assertTrue(lines[2].endswith("  192.168.77.5   Waiting -> Silent\n"), lines)
            with open(os.path.join(folder, "devices.json")) as f:
                self.assertIn('"192.168.77.5"', f.read())

    @staticmethod
    def read(path):
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""


class DataFolderTrust(InNamespace):
    """A data folder others could change is refused before the screen opens; nothing planted in
    one is followed."""

    def run_with(self, home, *more):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home)
        return self.run_inside("-local", "-interface=192.168.77.2", *more, env=env)

    UNSAFE = (("writable by all", 0o777, None, "writable by others"),
              ("writable by the group", 0o770, None, "writable by others"),
              ("another user's", 0o700, 65534, "owned by another user"))

    def assert_refused(self, home, unsafe, mode, owner, why, *more):
        """Gives the folder `unsafe` the bits `mode` and the owner `owner` (None: left), runs on
        `home` with the options `more` and checks that the start is refused, naming that folder
        and `why`."""
        os.chmod(unsafe, mode)
        if owner is not None:
            os.chown(unsafe, owner, owner)
        r = self.run_with(home, *more)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "unsafe folder %s: %s\n" % (unsafe, why))

    def test_a_folder_others_may_change_is_refused(self):
        # A headless run refuses the same folders with the same words.
        for (name, mode, owner, why), which, more in itertools.product(
                self.UNSAFE, ("data", "parent"), ([], ["-headless"])):
            with self.subTest(name, folder=which, more=more), tempfile.TemporaryDirectory() as home:
                folder = self.data_folder(home)
                os.makedirs(folder, mode=0o700)
                unsafe = folder if which == "data" else os.path.dirname(folder)
                self.assert_refused(home, unsafe, mode, owner, why, *more)
                self.assertEqual(os.listdir(folder), [])

    def test_nothing_is_made_in_a_configuration_folder_others_may_change(self):
        for name, mode, owner, why in self.UNSAFE:
            with self.subTest(name), tempfile.TemporaryDirectory() as home:
                self.assert_refused(home, home, mode, owner, why)
                self.assertEqual(os.listdir(home), [])

    def test_nothing_planted_in_the_folder_is_followed(self):
        with tempfile.TemporaryDirectory() as home:
            folder = self.data_folder(home)
            os.makedirs(folder, mode=0o700)
            target = os.path.join(home, "target")
            with open(target, "w") as f:
                f.write("someone else's\n")
            os.symlink(target, os.path.join(folder, "events.log"))
            r = self.run_with(home)
            # The start-up event could not be logged; the run ends for want of a terminal.
            self.assertEqual(r.stderr, "standard input and output must be a terminal\n")
            with open(target) as f:
                self.assertEqual(f.read(), "someone else's\n")
            os.unlink(os.path.join(folder, "events.log"))
            for planted, make in (("a pipe", lambda p: os.mkfifo(p)),
                                  ("a link to a device", lambda p: os.symlink("/dev/zero", p))):
                with self.subTest(planted):
                    inventory = os.path.join(folder, "devices.json")
                    make(inventory)
                    r = self.run_with(home)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(inventory, r.stderr)
                    self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                    os.unlink(inventory)


class RawNames(InNamespace):
    """Texts from outside reach the terminal escaped: an adapter whose name holds escape
    sequences, and a -devices piece that does."""

    NAME = "q\x1b[7m\x1b]0;T\x07"  # 11 bytes: reverse video and a window title

    def test_list_escapes_adapter_names(self):
        r = self.run_inside("-list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("\x1b", r.stdout)
        self.assertNotIn("\x07", r.stdout)
        self.assertIn("q\\x1b[7m\\x1b]0;T\\x07 ", r.stdout)
        self.assertIn(" 192.168.77.2 192.168.77.0/24\n", r.stdout)

    def test_devices_complaint_escapes_the_piece(self):
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home)
            r = self.run_inside("-local", "-interface=192.168.77.2",
                                "-devices=192.168.77.5,\x1b]0;T\x07\n8.8.8.8", env=env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "\\x1b]0;T\\x07\\n8.8.8.8 is not a peer on 192.168.77.0/24\n")


if __name__ == "__main__":
    unittest.main()
