"""The ICMP permission advice, for real: the program runs as an unprivileged user in the
operator namespace of a private network, where net.ipv4.ping_group_range is "1 0" (as on a
stock Debian 12), so it may open neither a raw nor a datagram ICMP socket. It then says so on
the status line and once in events.log, naming its own path; the same build with cap_net_raw on
its file probes the host and says nothing of the kind.

    permission_e2e.py QUORVEL
"""
import glob
import os
import pwd
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from tmux import Pane, program_environment, program_home, quit_program  # noqa: E402

BINARY = None  # from the command line
ADVICE = "No ICMP: root, ping_group_range or sudo setcap cap_net_raw+ep "
WIDTH, HEIGHT = 120, 30
STATUS_ROW = HEIGHT - 3
NOBODY = pwd.getpwnam("nobody")


TOOLS = ("setpriv", "setcap", "sysctl")


class Permission(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=1), *TOOLS)
        cls.lab.build()
        cls.lab.announce()
        netlab.run(*cls.lab.exec_args(), "sysctl", "-qw", "net.ipv4.ping_group_range=1 0")

    def setUp(self):
        self.home = program_home(self, "quorvel-permission-")
        os.chmod(self.home, 0o755)
        os.chown(self.home, NOBODY.pw_uid, NOBODY.pw_gid)

    def program(self, name, capability):
        """A copy of the build that the user can run, with cap_net_raw on its file or not."""
        folder = os.path.join(self.home, name)
        os.mkdir(folder)
        exe = os.path.join(folder, "quorvel")
        shutil.copy2(BINARY, exe)
        os.chmod(exe, 0o755)
        if capability:
            subprocess.run(["setcap", "cap_net_raw+ep", exe], check=True)
        return exe

    def start(self, exe):
        run = os.path.dirname(exe)
        words = self.lab.exec_args() + [
            "setpriv", "--reuid=%d" % NOBODY.pw_uid, "--regid=%d" % NOBODY.pw_gid,
            "--clear-groups", "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            *program_environment(self.home), exe, "-local", "-devices", self.lab.host_ip(0)]
        pane = Pane.program(words, os.path.join(run, "status"), WIDTH, HEIGHT, cwd=run)
        self.addCleanup(pane.close)
        return pane

    def events(self):
        logs = glob.glob(os.path.join(self.home, "cfg", "quorvel", "*", "events.log"))
        self.assertEqual(len(logs), 1, "one data folder")
        with open(logs[0]) as f:
            return f.read()

    def health(self, screen):
        m = re.search(r"^.   %s\s{2,}(?:\S+\s{2,})?(OK|Error|Waiting|Silent)\b"
                      % re.escape(self.lab.host_ip(0)), screen, re.M)
        return m and m.group(1)

    def test_no_icmp_socket_is_explained_once(self):
        exe = self.program("plain", capability=False)
        pane = self.start(exe)
        advice = ADVICE + exe
        pane.wait(lambda s: s.split("\n")[STATUS_ROW].strip() == advice, "the advice", 10)
        pane.wait(lambda s: self.health(s) == "Error", "the host in Error", 10)
        time.sleep(3)  # more probes, all refused: still said once
        self.assertEqual(pane.lines()[STATUS_ROW].strip(), advice)
        quit_program(self, pane)
        lines = [line for line in self.events().splitlines() if ADVICE in line]
        self.assertEqual(len(lines), 1, self.events())
        self.assertRegex(lines[0], r"^\S+Z  %s$" % re.escape(advice))

    def test_with_the_capability_probes_work(self):
        exe = self.program("capable", capability=True)
        pane = self.start(exe)
        pane.wait(lambda s: self.health(s) == "OK", "the host OK", 15)
        self.assertNotIn("No ICMP", pane.screen())
        quit_program(self, pane)
        self.assertNotIn("No ICMP", self.events())


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    netlab.main(*TOOLS, verbosity=2)
