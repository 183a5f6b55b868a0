"""Paced probing of 4,000 hosts behind one link, counted on the hosts' side from start-up on:
one probe per host every 3 s, no 100 ms window with more than twice that steady rate, and two VIP
hosts among them probed every second. The program only ever runs inside the operator namespace;
every probe stays inside the namespaces this test creates."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from tmux import Pane, program_environment, program_home, quit_program  # noqa: E402

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel")
HOSTS = 4000
VIPS = (0, 2000)
SECONDS = 18

# Prints the destination and the kernel's receive time of every echo request that reaches the
# namespace for argv[1] seconds, one line each, after a line "ready", and at the end how many
# the socket dropped. Kernel times, so that a busy machine delays only the printing. 33, 35 and
# 40 are Linux's SO_RCVBUFFORCE, SO_TIMESTAMPNS and SO_RXQ_OVFL, which the socket module does
# not name.
ECHOES = r"""
import select, socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.setsockopt(socket.SOL_SOCKET, 33, 1 << 24)
s.setsockopt(socket.SOL_SOCKET, 35, 1)
s.setsockopt(socket.SOL_SOCKET, 40, 1)
print("ready", flush=True)
seen, dropped = [], 0
end = time.monotonic() + float(sys.argv[1])
while select.select([s], [], [], max(0, end - time.monotonic()))[0]:
    packet, extra, _, _ = s.recvmsg(4096, 256)
    for level, kind, value in extra:
        if level == socket.SOL_SOCKET and kind == 40:
            dropped = struct.unpack("I", value[:4])[0]
    if packet[(packet[0] & 15) * 4] != 8:
        continue
    for level, kind, value in extra:
        if level == socket.SOL_SOCKET and kind == 35:
            sec, nsec = struct.unpack("qq", value[:16])
            seen.append("%s %d.%09d" % (socket.inet_ntoa(packet[16:20]), sec, nsec))
print("\n".join(seen + ["dropped %d" % dropped]))
"""


def most_in_window(times, width):
    """The most of `times` (sorted) in any window of `width` seconds."""
    most, first = 0, 0
    for last, t in enumerate(times):
        while t - times[first] >= width:
            first += 1
        most = max(most, last - first + 1)
    return most


class Paced(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Crowd(HOSTS))
        cls.lab.build()

    def capture(self):
        """Echo requests per destination over SECONDS from now, from the program's start on."""
        lab = self.lab
        home = program_home(self, "quorvel-pace-")
        lab.store_vips(home, [lab.host_ip(i) for i in VIPS])
        listener = subprocess.Popen(
            lab.exec_args(lab.peers) + [sys.executable, "-c", ECHOES, str(SECONDS)],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(listener.kill)
        self.assertEqual(listener.stdout.readline(), "ready\n")
        words = lab.exec_args() + ["env", *program_environment(home), BINARY, "-local"]
        pane = Pane.program(words, os.path.join(home, "status"), 150, 40, cwd=home)
        self.addCleanup(pane.close)
        pane.wait(lambda s: "%d visible" % HOSTS in s, "every host on screen", 15)
        lines = listener.communicate(timeout=SECONDS + 30)[0].split("\n")
        quit_program(self, pane)
        self.assertEqual(lines[-2], "dropped 0", "echo requests the listener missed")
        times = {}
        for line in lines[:-2]:
            ip, at = line.split()
            times.setdefault(ip, []).append(float(at))
        return times

    def test_rounds_spread_at_the_steady_rate_and_vip_hosts_every_second(self):
        times = self.capture()
        vips = [self.lab.host_ip(i) for i in VIPS]
        steady = (HOSTS - len(vips)) / 3 + len(vips)
        every = sorted(t for ts in times.values() for t in ts)
        start = every[0]
        # From the program's first probe: discovery, then the first round placing every host in
        # its own slot of the interval, then the rounds that follow.
        most = most_in_window(every, 0.1)
        rounds = [t for t in every if start + 3 <= t < start + 12]
        rate = len(rounds) / 9
        sys.stderr.write("%d hosts: %.0f probes/s (steady %.0f), at most %d in 100 ms (steady "
                         "%.0f)\n" % (HOSTS, rate, steady, most, steady / 10))
        self.assertLessEqual(most, 2 * steady / 10, "probes in the busiest 100 ms")
        self.assertLess(abs(rate - steady), steady * 0.05, "probes per second")
        for i in range(HOSTS):
            ip = self.lab.host_ip(i)
            self.assertGreaterEqual(len(times.get(ip, [])), 4, "probes of %s" % ip)
        for ip in vips:
            gaps = [b - a for a, b in zip(times[ip], times[ip][1:])]
            sys.stderr.write("VIP %s: %d probes, gaps %.3f to %.3f s\n"
                             % (ip, len(times[ip]), min(gaps), max(gaps)))
            self.assertGreaterEqual(len(times[ip]), SECONDS - 4, "probes of VIP %s" % ip)
            # A second plus the difference of two wake-ups: a few ms either way.
            for n, gap in enumerate(gaps):
                self.assertTrue(0.98 <= gap <= 1.3, "%s, gap %d: %.3f s" % (ip, n + 1, gap))


if __name__ == "__main__":
    netlab.main()
