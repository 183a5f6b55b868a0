"""Alerts in a real run in a private network of namespaces, in tmux: the bell (counted in the
pane's raw output), the window title (tmux's pane title), the mute key, and the event hook (a
script that records what it is given). The program only ever runs inside the operator namespace;
every probe, lookup and scan stays inside the namespaces this test creates."""
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from tmux import Pane, program_environment, program_home, quit_program, wait_file  # noqa: E402

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel")
WIDTH, HEIGHT = 150, 30
# A reverse name as hostile as a hosts file can carry: a command substitution, quotes, a
# terminal sequence and a byte that is not UTF-8. (A line break cannot be in a hosts file; the
# unit tests carry one through the same cleaning.)
HOSTILE = b"$(touch${IFS}pwned)'q'\"d\"\x1b]2;evil\x07\xff`id`"
# What the event log, the hook and the title make of it: control characters as spaces, the
# invalid byte as U+FFFD.
CLEANED = "$(touch${IFS}pwned)'q'\"d\" ]2;evil \ufffd`id`"
OUTER = "outer title"

# The hook: records each run's QUORVEL_ variables and standard input as hex, one JSON line per
# run in "runs"; then does what the file "mode" says: "sleep" sleeps 60 s (after starting a
# child that sleeps too) on a mute event, "gate" waits until the file "gate" exists.
HOOK = r"""#!/usr/bin/python3
import json, os, subprocess, sys, time
d = os.path.dirname(os.path.abspath(__file__))
data = sys.stdin.buffer.read()
env = {k.decode(): v.hex() for k, v in os.environb.items() if k.startswith(b"QUORVEL_")}
with open(os.path.join(d, "runs"), "a") as f:
    f.write(json.dumps({"env": env, "stdin": data.hex(), "args": sys.argv[1:]}) + "\n")
mode = open(os.path.join(d, "mode")).read().strip() if os.path.exists(os.path.join(d, "mode")) else ""
if mode == "sleep" and os.environ.get("QUORVEL_EVENT") == "mute":
    child = subprocess.Popen(["sleep", "60"])
    open(os.path.join(d, "child"), "w").write(str(child.pid))
    time.sleep(60)
if mode == "gate":
    while not os.path.exists(os.path.join(d, "gate")):
        time.sleep(0.02)
"""


def health(screen, ip):
    """The health word of the row of `ip`, or None when the row is not shown."""
    for line in screen.split("\n"):
        m = re.match(r"^.(..) (10\.\d+\.\d+\.\d+)\s{1,}(.{14}) (\S+)", line)
        if m and m.group(2) == ip:
            return m.group(4)
    return None


class Session:
    """One run of the program in tmux, with its raw output, its home and its hook folder."""

    def __init__(self, test, lab, *options, hook=True, mode=""):
        self.test, self.lab = test, lab
        self.home = program_home(test, "quorvel-alerts-")
        self.hooks = os.path.join(self.home, "hook")
        os.mkdir(self.hooks)
        self.hook = os.path.join(self.hooks, "hook.py")
        with open(self.hook, "w") as f:
            f.write(HOOK)
        os.chmod(self.hook, 0o755)
        with open(os.path.join(self.hooks, "mode"), "w") as f:
            f.write(mode)
        self.raw = os.path.join(self.home, "raw")
        words = (lab.exec_args() + ["env", *program_environment(self.home), BINARY, "-local",
                                    *options] + (["-on-event", self.hook] if hook else []))
        # The pane's own title first, so that the one given back can be told from tmux's.
        before = "printf '\\033]2;%s\\033\\\\'; sleep 1" % OUTER
        self.pane = Pane.program(words, os.path.join(self.home, "status"), WIDTH, HEIGHT,
                                 cwd=self.home, before=before)
        test.addCleanup(self.pane.close)
        self.pane._tmux("pipe-pane", "-o", "cat >> %s" % self.raw)

    def bells(self):
        """BEL bytes the program wrote: every other sequence it writes ends with ST."""
        if not os.path.exists(self.raw):
            return 0
        with open(self.raw, "rb") as f:
            return f.read().count(b"\x07")

    def wait_health(self, ips, word, timeout):
        return self.pane.wait(lambda s: all(health(s, ip) == word for ip in ips),
                              "%s %s" % (" ".join(ips), word), timeout)

    def title(self):
        return self.pane.value("pane_title")

    def wait_title(self, text, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.title() != text:
            time.sleep(0.1)
        self.test.assertEqual(self.title(), text)

    def events(self):
        folder = os.path.join(self.home, "cfg", "quorvel")
        [name] = os.listdir(folder)
        with open(os.path.join(folder, name, "events.log"), encoding="utf-8") as f:
            return f.read().split("\n")[:-1]

    def wait_event(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [l for l in self.events() if re.search(pattern, l)]
            if found:
                return found
            time.sleep(0.1)
        raise AssertionError("no event %r in %s" % (pattern, self.events()))

    def runs(self):
        path = os.path.join(self.hooks, "runs")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(l) for l in f.read().split("\n") if l]

    def down(self, i):
        self.lab.sw("link", "set", self.lab.host_port(i), "down")

    def up(self, i):
        self.lab.sw("link", "set", self.lab.host_port(i), "up")


def text_of(run):
    """A hook run's variables as texts, and its input as the JSON object it holds."""
    env = {k: bytes.fromhex(v).decode("utf-8") for k, v in run["env"].items()}
    raw = bytes.fromhex(run["stdin"])
    return env, raw


class Alerts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=2), "python3")
        cls.lab.build()
        with open(cls.lab.etc + "/hosts", "wb") as f:
            f.write(b"127.0.0.1 localhost\n%s %s\n" % (cls.lab.host_ip(0).encode(), HOSTILE))
        cls.lab.announce()

    def test_bell_title_mute_and_hook(self):
        lab = self.lab
        vip, other = lab.host_ip(0), lab.host_ip(1)
        s = Session(self, lab)
        s.wait_health([vip, other], "OK", 15)
        s.wait_title("Quorvel: all good")
        s.pane.keys("v")  # the first row, in address order: the first host
        s.pane.wait(lambda sc: re.search(r"^.!\s+%s " % re.escape(vip), sc, re.M), "the VIP mark")
        s.pane.wait(lambda sc: "pwned" in sc, "the reverse name", 10)

        # A VIP taken down: no ring at Loss, exactly one at Down.
        s.down(0)
        s.wait_health([vip], "Loss", 10)
        self.assertEqual(s.bells(), 0, "a ring at Loss")
        s.wait_health([vip], "Down", 10)
        time.sleep(0.5)
        self.assertEqual(s.bells(), 1)
        s.wait_title("Quorvel: 1 alert: VIP %s %s Down" % (vip, CLEANED))
        time.sleep(3)
        self.assertEqual(s.bells(), 1, "rang again while it stayed Down")
        s.up(0)
        s.wait_health([vip], "OK", 10)
        s.wait_title("Quorvel: all good")

        # A host that is not a VIP rings nothing with the default -bell vip.
        s.down(1)
        s.wait_health([other], "Down", 15)
        s.wait_title("Quorvel: 1 alert: %s Down" % other)
        time.sleep(0.5)
        self.assertEqual(s.bells(), 1)
        s.up(1)
        s.wait_health([other], "OK", 10)

        # Muted: the VIP goes Down without a ring; the countdown shows; m again unmutes.
        s.pane.keys("m")
        s.pane.wait(lambda sc: re.search(r"Bell muted 1[45]:\d\d", sc), "the countdown", 5)
        s.pane.wait(lambda sc: "Bell muted 14:5" in sc, "the countdown counting", 5)
        s.down(0)
        s.wait_health([vip], "Down", 15)
        time.sleep(0.5)
        self.assertEqual(s.bells(), 1, "a ring while muted")
        s.pane.keys("m")
        s.pane.wait(lambda sc: "Bell muted" not in sc, "the countdown to go", 5)
        s.up(0)
        s.wait_health([vip], "OK", 10)
        quit_program(self, s.pane)
        s.wait_title(OUTER)
        self.check_hook(s, vip, other)

    def check_hook(self, s, vip, other):
        events = s.events()
        self.assertTrue(any(l.endswith("  Alerts muted for 15 minutes") for l in events), events)
        self.assertTrue(any(l.endswith("  Alerts on") for l in events), events)
        runs = s.runs()
        told = {}
        for run in runs:
            self.assertEqual(run["args"], [], "the hook gets no arguments")
            env, raw = text_of(run)
            self.assertEqual(raw.count(b"\n"), 1, raw)
            self.assertTrue(raw.endswith(b"}\n"))
            doc = json.loads(raw)
            self.assertEqual(sorted(env), sorted("QUORVEL_" + k.upper() for k in doc))
            for k, v in doc.items():
                want = ("1" if v else "0") if k == "vip" else v
                self.assertEqual(env["QUORVEL_" + k.upper()], want, k)
            self.assertIn(env["QUORVEL_TEXT"], events, "every text is an event line")
            self.assertTrue(env["QUORVEL_TEXT"].startswith(env["QUORVEL_TIME"] + "  "))
            self.assertEqual(env["QUORVEL_NETWORK"], self.lab.prefix)
            told.setdefault(env["QUORVEL_EVENT"], []).append(env)
        self.assertEqual(sorted(told), ["discovered", "health", "mute", "unmute"])
        self.assertEqual({e["QUORVEL_IP"] for e in told["discovered"]}, {vip, other})
        # Every health line of the log was told, except those logged while muted.
        downs = [e for e in told["health"] if e["QUORVEL_TO"] == "Down"]
        self.assertEqual([(e["QUORVEL_IP"], e["QUORVEL_VIP"]) for e in downs],
                         [(vip, "1"), (other, "0")], "no health event while muted")
        first = downs[0]
        self.assertEqual(first["QUORVEL_NAME"], CLEANED)
        self.assertEqual(first["QUORVEL_FROM"], "Loss")
        self.assertEqual(first["QUORVEL_MAC"], self.lab.macs[0])
        self.assertEqual(first["QUORVEL_TEXT"][first["QUORVEL_TEXT"].index("  ") + 2:],
                         "VIP %s %s  Loss -> Down" % (vip, CLEANED))
        self.assertFalse(os.path.exists(os.path.join(s.home, "pwned")))
        self.assertFalse(os.path.exists(os.path.join(s.hooks, "pwned")))

    def test_all_rings_for_any_host(self):
        other = self.lab.host_ip(1)
        s = Session(self, self.lab, "-bell", "all", hook=False)
        s.wait_health([other], "OK", 15)
        s.down(1)
        try:
            s.wait_health([other], "Down", 15)
            time.sleep(0.5)
            self.assertEqual(s.bells(), 1)
        finally:
            s.up(1)
        quit_program(self, s.pane)

    def test_a_hung_hook_is_ended_at_ten_seconds_while_keys_answer(self):
        s = Session(self, self.lab, mode="sleep")
        s.wait_health([self.lab.host_ip(0)], "OK", 15)
        s.pane.keys("m")
        started = time.monotonic()
        child = wait_file(os.path.join(s.hooks, "child"), 5)
        self.assertIsNotNone(child, "the hook did not start")
        # Keys answer while the hook hangs.
        for key, shown in (("?", "Keyboard   /   ? or Esc to close"), ("?", "IP address"),
                           ("l", "Recent events"), ("l", "IP address")):
            pressed = time.monotonic()
            s.pane.keys(key)
            s.pane.wait_for(shown, 2)
            self.assertLess(time.monotonic() - pressed, 1.5)
        line = s.wait_event(r"Event hook timed out: " + re.escape(s.hook) + "$", 15)
        took = time.monotonic() - started
        self.assertEqual(len(line), 1)
        self.assertGreaterEqual(took, 9.5, "ended before its limit")
        self.assertLess(took, 14)
        state = subprocess.run(["ps", "-o", "stat=", "-p", child.strip()],
                               capture_output=True, text=True).stdout.strip()
        self.assertIn(state[:1], ("", "Z"), "the hook's child outlived it")
        quit_program(self, s.pane)


class Crowds(unittest.TestCase):
    HOSTS = 500

    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Crowd(cls.HOSTS), "python3")
        cls.lab.build()

    def start(self, *options):
        s = Session(self, self.lab, *options, hook=False)
        s.pane.wait(lambda sc: "%d visible" % self.HOSTS in sc, "all hosts on screen", 20)
        return s

    def test_a_flood_leaves_a_hundred_waiting_and_tells_the_drops_once(self):
        s = Session(self, self.lab, mode="gate")
        s.pane.wait(lambda sc: "%d visible" % self.HOSTS in sc, "all hosts on screen", 20)
        s.pane.wait(lambda sc: "All good" in sc, "every host OK", 30)
        open(os.path.join(s.hooks, "gate"), "w").close()
        line = s.wait_event(r"  Event hook: \d+ events dropped$", 60)
        time.sleep(2)
        events = s.events()
        drops = [l for l in events if "Event hook:" in l]
        self.assertEqual(len(drops), 1, drops)
        dropped = int(re.search(r"(\d+) events dropped", line[0]).group(1))
        told = [l for l in events if " discovered " in l or " -> " in l]
        runs = s.runs()
        self.assertGreaterEqual(dropped, self.HOSTS - 101)
        # While the first run waited at the gate, a hundred events waited behind it.
        self.assertEqual(len(runs) + dropped, len(told))
        self.assertEqual(len(runs), 101)
        self.assertEqual(bytes.fromhex(runs[-1]["env"]["QUORVEL_EVENT"]), b"health")
        quit_program(self, s.pane)

    def test_twenty_hosts_down_at_once_ring_once(self):
        s = self.start("-bell", "all")
        s.pane.wait(lambda sc: "All good" in sc, "every host OK", 30)
        gone = list(range(100, 120))  # not the first address: its removal takes all the rest
        self.lab.take_away(gone)
        try:
            s.pane.keys("l")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                downs = [l for l in s.events() if l.endswith("Loss -> Down")]
                if len(downs) == 20:
                    break
                time.sleep(0.2)
            self.assertEqual(len(downs), 20)
            stamps = sorted(l[:20] for l in downs)
            sys.stderr.write("20 hosts Down from %s to %s\n" % (stamps[0], stamps[-1]))
            time.sleep(0.5)
            self.assertEqual(s.bells(), 1)
        finally:
            self.lab.batch(self.lab.peers, ["addr add %s/16 dev eth0" % self.lab.host_ip(i)
                                            for i in gone])
        quit_program(self, s.pane)


if __name__ == "__main__":
    netlab.main("python3")
