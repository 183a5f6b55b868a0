"""Probing at the size of a real event network: 254 hosts that answer at once behind one link.
The probe rate, counted on the hosts' side, is one probe per host every 3 s, and a host that
stops answering is shown Down within 15 s; a status page read every second leaves the rate as it
is. And a VIP host among silent ones, whose misses hold the slots for the whole limit, is probed
every second. The program only ever runs inside the operator namespace; every probe stays inside
the namespaces this test creates."""
import glob
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from tmux import Pane, program_environment, program_home, quit_program  # noqa: E402

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel")
HOSTS = 254
# Reads http://ADDR:PORT/api/v1/status once a second for N seconds; prints how many documents
# held all HOSTS hosts.
READER = """
import json, sys, time, urllib.request
count = 0
for _ in range(int(sys.argv[2])):
    started = time.monotonic()
    try:
        with urllib.request.urlopen("http://%s/api/v1/status" % sys.argv[1], timeout=5) as r:
            count += len(json.load(r)["devices"]) == int(sys.argv[3])
    except OSError:
        pass
    time.sleep(max(0, 1 - (time.monotonic() - started)))
print(count)
"""


def start(test, lab, *options, home=None):
    """The program in the operator namespace with `options`, with `home` (a new one by default)
    as its home."""
    home = home or program_home(test, "quorvel-scale-")
    words = lab.exec_args() + ["env", *program_environment(home), BINARY, "-local", *options]
    pane = Pane.program(words, os.path.join(home, "status"), 150, 40, cwd=home)
    test.addCleanup(pane.close)
    return pane


class Crowd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Crowd(HOSTS))
        cls.lab.build()

    def start(self, *options):
        self.home = program_home(self, "quorvel-scale-")
        return start(self, self.lab, *options, home=self.home)

    def rate(self, seconds):
        before, start = self.lab.echo_requests(), time.monotonic()
        time.sleep(seconds)
        after, end = self.lab.echo_requests(), time.monotonic()
        return (after - before) / (end - start)

    def first_down(self, pane, hosts, limit, every=None):
        """Takes `hosts` away and waits until the first of them is shown Down; with `every`,
        then also until every one of them has been logged Down, `every` seconds after."""
        self.lab.take_away(hosts)
        taken = time.monotonic()
        addresses = {self.lab.host_ip(i) for i in hosts}
        down = re.compile(r"(10\.\d+\.\d+\.\d+)\s+Loss -> Down")
        pane.wait(lambda s: any(ip in addresses for ip in down.findall(s)),
                  "the first of %d hosts gone shown Down" % len(addresses), limit)
        sys.stderr.write("%d hosts gone: the first shown Down after %.1f s\n"
                         % (len(addresses), time.monotonic() - taken))
        if every is None:
            return
        while not addresses <= self.logged(down) and time.monotonic() < taken + every:
            time.sleep(0.1)
        late = addresses - self.logged(down)
        sys.stderr.write("%d hosts gone: %d Down after %.1f s\n"
                         % (len(addresses), len(addresses) - len(late), time.monotonic() - taken))
        self.assertFalse(late, "hosts not Down %d s after they went" % every)

    def logged(self, pattern):
        """The addresses the run's event log names in lines that match `pattern`."""
        found = set()
        for log in glob.glob(os.path.join(self.home, "cfg", "quorvel", "*", "events.log")):
            with open(log, encoding="utf-8") as f:
                found.update(pattern.findall(f.read()))
        return found

    def test_a_status_page_read_every_second_leaves_the_rate(self):
        # Runs before the test below takes hosts away (unittest orders by name).
        target = "%s:%d" % (self.lab.operator_ip, 19120)
        pane = self.start("-metrics", target)
        pane.wait(lambda s: "%d visible" % HOSTS in s, "all hosts on screen", 15)
        # A browser's page, from the operator's namespace: the document once a second.
        reader = subprocess.Popen(self.lab.exec_args() + ["python3", "-c", READER, target, "22",
                                                           str(HOSTS)],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(reader.kill)
        time.sleep(4)
        wanted = HOSTS / 3
        rate = self.rate(15)
        read = int(reader.communicate(timeout=30)[0] or 0)
        sys.stderr.write("%d hosts, status page read %d times: %.1f probes/s (wanted %.1f)\n"
                         % (HOSTS, read, rate, wanted))
        self.assertGreaterEqual(read, 15, "documents of all hosts read")
        self.assertLess(abs(rate - wanted), wanted * 0.10, "probes per second")
        quit_program(self, pane)

    def test_rate_and_down_within_15_s(self):
        pane = self.start()
        pane.wait(lambda s: "%d visible" % HOSTS in s, "all hosts on screen", 15)
        time.sleep(4)  # past the first round, which places every host in its interval
        wanted = HOSTS / 3
        rate = self.rate(15)
        sys.stderr.write("%d hosts: %.1f probes/s (wanted %.1f)\n" % (HOSTS, rate, wanted))
        self.assertLess(abs(rate - wanted), wanted * 0.10, "probes per second")

        pane.keys("l")  # the events pane keeps the latest changes in view
        # A few hosts gone: the slots carry every interval, so Down follows the third miss, at
        # most three intervals and the echo limit after they went.
        self.first_down(pane, range(HOSTS - 20, HOSTS), 15, every=12)
        # Half of them gone: each miss holds its slot for the 900 ms limit, and 127 hosts every
        # 3 s would need 38 slots, so each is probed about every 127 * 0.9 / 8 = 14.3 s and the
        # third miss comes two such rounds after the first.
        self.first_down(pane, range(HOSTS // 2, HOSTS - 20), 45)
        quit_program(self, pane)


class TakingHostsAway(unittest.TestCase):
    """The helper that takes hosts away takes those it is given and no others."""

    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Crowd(4))
        cls.lab.build()

    def answers(self, i):
        done = netlab.run(*self.lab.exec_args(), "ping", "-c1", "-W1", self.lab.host_ip(i),
                          check=False, timeout=15)
        return done.returncode == 0

    def test_the_first_host_goes_alone(self):
        lab = self.lab
        self.assertEqual([self.answers(i) for i in range(4)], [True] * 4)
        lab.take_away([0, 2])
        shown = netlab.run("ip", "-n", lab.peers, "-4", "-o", "addr", "show", "eth0").stdout
        self.assertEqual(re.findall(r"inet (\S+)/16", shown), [lab.host_ip(1), lab.host_ip(3)])
        self.assertEqual([self.answers(i) for i in range(4)], [False, True, False, True])
        self.assertIn(lab.operator_ip + "/16",
                      netlab.run("ip", "-n", lab.operator, "-4", "addr", "show", "eth0").stdout)


# Prints the kernel's receive time of every echo request to the address argv[1] for argv[2]
# seconds, one line each, after a line "ready". Kernel times, so that a busy machine delays only
# the printing. 35 is Linux's SO_TIMESTAMPNS, which the socket module does not name.
ECHO_TIMES = r"""
import select, socket, struct, sys, time
target, seconds = socket.inet_aton(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.setsockopt(socket.SOL_SOCKET, 35, 1)
print("ready", flush=True)
end = time.monotonic() + seconds
while select.select([s], [], [], max(0, end - time.monotonic()))[0]:
    packet, extra, _, _ = s.recvmsg(4096, 256)
    if packet[16:20] != target or packet[(packet[0] & 15) * 4] != 8:
        continue
    for level, kind, value in extra:
        if level == socket.SOL_SOCKET and kind == 35:
            sec, nsec = struct.unpack("qq", value[:16])
            print("%d.%09d" % (sec, nsec), flush=True)
"""


class VipAmongSilentHosts(unittest.TestCase):
    SILENT = 24

    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Crowd(cls.SILENT + 1))
        cls.lab.build()
        cls.lab.take_away(range(1, cls.SILENT + 1))

    def test_every_gap_is_a_second(self):
        vip = self.lab.host_ip(0)
        home = program_home(self, "quorvel-vip-")
        self.lab.store_vips(home, [vip])
        # Past the third round of the silent hosts: the first spreads them over 3 s, the second
        # follows each 3 s after its first, and the third 15 s after the second.
        seconds = 22
        listener = subprocess.Popen(
            self.lab.exec_args(self.lab.peers) + [sys.executable, "-c", ECHO_TIMES, vip,
                                                  str(seconds)],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(listener.kill)
        self.assertEqual(listener.stdout.readline(), "ready\n")
        pane = start(self, self.lab, home=home)
        pane.wait(lambda s: "%d visible" % (self.SILENT + 1) in s, "every host on screen", 15)
        times = [float(line) for line in listener.communicate(timeout=seconds + 10)[0].split()]
        gaps = [b - a for a, b in zip(times, times[1:])]
        sys.stderr.write("VIP probes: %d, gaps %.3f to %.3f s\n"
                         % (len(times), min(gaps), max(gaps)))
        self.assertGreaterEqual(len(times), seconds - 3, "VIP probes seen")
        # A start reads the clock after its tick's wake-up, so two starts are a second apart
        # plus the difference of their wake-ups: a few ms either way, not the 50 ms of a probe
        # started early.
        for i, gap in enumerate(gaps):
            self.assertTrue(0.98 <= gap <= 1.3, "gap %d: %.3f s" % (i + 1, gap))
        quit_program(self, pane)


if __name__ == "__main__":
    netlab.main()
