"""A private IPv4 network of Linux network namespaces for end-to-end tests (root only).

In a `Lab`, one switch namespace holds a bridge; the operator namespace and each host namespace
are joined to it by a veth pair. Every name carries a random tag, and `remove` (also run at exit
and on SIGTERM, SIGINT, SIGHUP) deletes the namespaces, and with them every veth and the bridge,
and the /etc/netns entries that `ip netns exec` mounts over /etc/hosts and /etc/resolv.conf.
"""
import atexit
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest

APPLE = "00:1b:63"  # an OUI of the built-in manufacturer list: Apple, Inc.


# Asks http://ADDR:PORT/metrics argv[2] times, each after a random pause of up to 1.5 s (past
# a tick); prints, as JSON, each answer's time in seconds and how many hosts its page held.
SCRAPER = r"""
import json, random, sys, time, urllib.request
seen = []
for _ in range(int(sys.argv[2])):
    time.sleep(random.uniform(0, 1.5))
    started = time.monotonic()
    with urllib.request.urlopen("http://%s/metrics" % sys.argv[1], timeout=10) as r:
        page = r.read().decode()
    took = time.monotonic() - started
    seen.append([took, page.count("\nquorvel_device_info{")])
print(json.dumps(seen))
"""


def missing_tools(*more):
    """Why the lab, or a test that also needs the tools `more`, cannot be built here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("ip", "tmux", "ping", "unshare", "mount", *more):
        if not shutil.which(tool):
            return "%s is missing" % tool
    return None


def main(*tools, **options):
    """Runs the tests of the script (`unittest.main` with `options`), or ends it with ctest's
    skip status 77 when the lab or one of `tools` cannot be had here."""
    why = missing_tools(*tools)
    if why:
        print("skipped: " + why)
        sys.exit(77)
    unittest.main(**options)


def for_class(cls, make, *tools):
    """For `setUpClass`: skips the test class when the lab or one of `tools` cannot be had here;
    else returns the lab that `make()` gives, not yet built, with its removal among the class's
    cleanups. They run when the class is done, and also when the rest of `setUpClass` fails, so
    whatever a failing step leaves behind is removed too."""
    why = missing_tools(*tools)
    if why:
        raise unittest.SkipTest(why)
    lab = make()
    cls.addClassCleanup(lab.remove)
    return lab


def run(*args, check=True, timeout=10):
    return subprocess.run(list(args), check=check, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout)


class Namespaces:
    """Network namespaces of one test, named after a random tag that starts with `prefix`, and
    the /etc/netns entries of one of them. `remove`, also run at exit and on SIGTERM, SIGINT and
    SIGHUP, deletes them all."""

    def __init__(self, prefix="qv"):
        self.tag = "%s%06x" % (prefix, random.getrandbits(24))
        self.operator = self.tag + "-op"
        self.created = []
        self.etc = None
        self.made_etc = False
        atexit.register(self.remove)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, _exit_on_signal)

    def add(self, *names):
        for ns in names:
            run("ip", "netns", "add", ns)
            self.created.append(ns)

    def write_etc(self, ns, hosts, resolv):
        """The texts `ip netns exec` shows in namespace `ns` as /etc/hosts and /etc/resolv.conf."""
        self.etc = "/etc/netns/" + ns
        self.made_etc = not os.path.isdir("/etc/netns")
        for _ in range(20):
            try:
                os.makedirs(self.etc, exist_ok=True)
                break
            except FileNotFoundError:  # another test's cleanup removed /etc/netns meanwhile
                time.sleep(0.05)
        with open(self.etc + "/hosts", "w", encoding="utf-8") as f:
            f.write(hosts)
        with open(self.etc + "/resolv.conf", "w", encoding="utf-8") as f:
            f.write(resolv)

    def remove(self):
        for ns in reversed(self.created):
            run("ip", "netns", "del", ns, check=False)
        self.created = []
        if self.etc:
            shutil.rmtree(self.etc, ignore_errors=True)
        if self.made_etc:
            self.made_etc = False
            try:
                os.rmdir("/etc/netns")  # only when no other test's entries are left in it
            except OSError:
                pass

    def exec_args(self, ns=None):
        return ["ip", "netns", "exec", ns or self.operator]


class Lab(Namespaces):
    """The operator at .1 on eth0 (or on the interface named `link`), hosts at .11, .12, ... on
    a random 10.x.y.0/24."""

    def __init__(self, hosts=3, link="eth0"):
        super().__init__()
        self.link = link
        self.octets = (random.randrange(16, 250), random.randrange(0, 256))
        self.switch = self.tag + "-sw"
        self.hosts = ["%s-h%d" % (self.tag, i + 1) for i in range(hosts)]
        self.macs = ["%s:%02x:%02x:%02x" % (APPLE, random.getrandbits(8), 0x10, 11 + i)
                     for i in range(hosts)]
        self.operator_mac = "02:%02x:%02x:00:00:01" % self.octets

    # Addresses.
    def address(self, last):
        return "10.%d.%d.%d" % (self.octets + (last,))

    @property
    def prefix(self):
        return self.address(0) + "/24"

    @property
    def operator_ip(self):
        return self.address(1)

    def host_ip(self, i):
        return self.address(11 + i)

    # Building and removing.
    def build(self, names=None):
        """Creates the network; `names` maps host addresses to their names in the operator's
        hosts file."""
        self.add(self.switch, self.operator, *self.hosts)
        self.sw("link", "add", "br0", "type", "bridge")
        self._join(self.operator, self.link, self.operator_mac, "p-op")
        for i, ns in enumerate(self.hosts):
            self._join(ns, "eth0", self.macs[i], "p-h%d" % (i + 1))
        self.sw("link", "set", "br0", "up")
        self.ip(self.operator, "addr", "add", self.operator_ip + "/24", "dev", self.link)
        for i, ns in enumerate(self.hosts):
            self.ip(ns, "addr", "add", self.host_ip(i) + "/24", "dev", "eth0")
        lines = ["127.0.0.1 localhost"] + ["%s %s" % item for item in (names or {}).items()]
        # Names the hosts file does not know are asked of the namespace's own loopback only.
        self.write_etc(self.operator, "".join(l + "\n" for l in lines),
                       "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

    def _join(self, ns, name, mac, port):
        run("ip", "link", "add", name, "netns", ns, "address", mac, "type", "veth", "peer", "name",
            port, "netns", self.switch)
        self.sw("link", "set", port, "master", "br0", "up")
        self.ip(ns, "link", "set", "lo", "up")
        self.ip(ns, "link", "set", name, "up")

    # Commands in the namespaces.
    def ip(self, ns, *args):
        return run("ip", "-n", ns, *args).stdout

    def sw(self, *args):
        return self.ip(self.switch, *args)

    def announce(self, count=None):
        """The first `count` hosts (all by default) ping the operator once, which leaves them in
        the operator's neighbour table."""
        for ns in self.hosts[:count]:
            run(*self.exec_args(ns), "ping", "-c1", "-W1", self.operator_ip, timeout=15)

    def restore_operator_address(self):
        """Puts the operator's address and prefix route back if the link going down took them.
        (Linux keeps both for IPv4; this only guards against a kernel that does not.)"""
        link = self.link
        if self.operator_ip + "/24" not in self.ip(self.operator, "-4", "addr", "show", link):
            self.ip(self.operator, "addr", "replace", self.operator_ip + "/24", "dev", link)
        if self.prefix not in self.ip(self.operator, "-4", "route", "show", "dev", link):
            self.ip(self.operator, "route", "replace", self.prefix, "dev", link, "src",
                    self.operator_ip)

    def allow_datagram_ping(self):
        """Lets every group of the operator namespace open ICMP datagram sockets."""
        run(*self.exec_args(), "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647")
        shown = run(*self.exec_args(), "cat", "/proc/sys/net/ipv4/ping_group_range").stdout
        if shown.split() != ["0", "2147483647"]:
            raise RuntimeError("ping_group_range stayed " + shown)

    def host_port(self, i):
        """The bridge side of host i's veth pair."""
        return "p-h%d" % (i + 1)


class Pair(Namespaces):
    """An operator joined by a veth pair to one hosts namespace that answers for four addresses
    and routes to a fifth network it cannot reach. With `label`, the operator's second address
    carries that label; with `unplugged`, the operator also has an eth1 whose peer is down.

        operator                                  hosts
        lo      127.0.0.1                         lo
        eth0    10.77.0.1/24, 10.77.1.1/24  <->   vb  10.77.0.2-5/24, forwarding,
                default via 10.77.1.254               10.77.9.0/24 unreachable
                10.77.9.0/24 via 10.77.0.2
        eth1    192.168.50.1/24, peer down (no carrier)   (only with `unplugged`)

    Its hosts file names 10.77.0.2 camera.stage.; its name server, 10.77.0.200, never answers.
    """

    def __init__(self, prefix, label=None, unplugged=False):
        super().__init__(prefix)
        self.hosts = self.tag + "-hosts"
        self.label = label
        self.unplugged = unplugged

    def build(self):
        op, hs = self.operator, self.hosts
        self.add(op, hs)
        run("ip", "link", "add", "eth0", "netns", op, "address", "02:00:00:00:0a:01", "type",
            "veth", "peer", "name", "vb", "netns", hs, "address", "02:00:00:00:0b:01")
        second = ["addr", "add", "10.77.1.1/24", "dev", "eth0"]
        steps = [["link", "set", "lo", "up"], ["addr", "add", "10.77.0.1/24", "dev", "eth0"],
                 second + (["label", self.label] if self.label else []),
                 ["link", "set", "eth0", "up"]]
        if self.unplugged:
            run("ip", "link", "add", "eth1", "netns", op, "type", "veth", "peer", "name", "peer1",
                "netns", op)
            steps += [["addr", "add", "192.168.50.1/24", "dev", "eth1"],
                      ["link", "set", "eth1", "up"]]
        steps += [["route", "add", "default", "via", "10.77.1.254", "dev", "eth0", "src",
                   "10.77.1.1"],
                  ["route", "add", "10.77.9.0/24", "via", "10.77.0.2", "dev", "eth0", "src",
                   "10.77.0.1"]]
        for args in steps:
            run("ip", "-n", op, *args)
        run("ip", "-n", hs, "link", "set", "lo", "up")
        for host in (2, 3, 4, 5):
            run("ip", "-n", hs, "addr", "add", "10.77.0.%d/24" % host, "dev", "vb")
        run("ip", "-n", hs, "link", "set", "vb", "up")
        run("ip", "-n", hs, "route", "add", "unreachable", "10.77.9.0/24")
        run("ip", "netns", "exec", hs, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.write_etc(op, "127.0.0.1 localhost\n10.77.0.2 camera.stage.\n",
                       "nameserver 10.77.0.200\noptions timeout:5 attempts:1\n")


def _exit_on_signal(number, frame):
    raise SystemExit(128 + number)


class Crowd(Namespaces):
    """Many hosts behind one link: the operator at .0.1 on eth0 of a random 10.x.0.0/16, and
    `hosts` addresses from .1.1 on, all on eth0 of one hosts namespace that answers for each of
    them. The operator's neighbour table holds every host from the start (permanent entries), so
    the first scan finds them all and a host taken away stays in the table and just stops
    answering. Counters of the hosts' side come from that namespace's own /proc/net/snmp."""

    def __init__(self, hosts):
        super().__init__()
        self.octet = random.randrange(16, 250)
        self.peers = self.tag + "-hs"
        self.count = hosts
        self.host_mac = "00:1b:63:%02x:00:02" % random.getrandbits(8)  # Apple, Inc.
        self.operator_mac = "02:%02x:00:00:00:01" % self.octet

    @property
    def prefix(self):
        return "10.%d.0.0/16" % self.octet

    @property
    def operator_ip(self):
        return "10.%d.0.1" % self.octet

    def host_ip(self, i):
        return "10.%d.%d.%d" % (self.octet, 1 + i // 250, 1 + i % 250)

    def build(self):
        self.add(self.operator, self.peers)
        run("ip", "link", "add", "eth0", "netns", self.operator, "address", self.operator_mac,
            "type", "veth", "peer", "name", "eth0", "netns", self.peers, "address", self.host_mac)
        for ns in (self.operator, self.peers):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
        run("ip", "-n", self.operator, "addr", "add", self.operator_ip + "/16", "dev", "eth0")
        # The first host's address is the link's primary one: without promotion, taking it away
        # would take every other host's address with it.
        run(*self.exec_args(self.peers), "sysctl", "-qw",
            "net.ipv4.conf.eth0.promote_secondaries=1")
        self.batch(self.peers, ["addr add %s/16 dev eth0" % self.host_ip(i)
                                for i in range(self.count)])
        self.batch(self.operator, ["neigh replace %s lladdr %s dev eth0 nud permanent"
                                   % (self.host_ip(i), self.host_mac) for i in range(self.count)])

    def batch(self, ns, commands):
        done = subprocess.run(["ip", "-n", ns, "-batch", "-"], input="\n".join(commands) + "\n",
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError("ip -batch in %s: %s" % (ns, done.stderr))

    def take_away(self, indices):
        """The hosts at `indices` stop answering: their addresses leave the hosts namespace."""
        self.batch(self.peers, ["addr del %s/16 dev eth0" % self.host_ip(i) for i in indices])

    def echo_requests(self):
        """Echo requests the hosts' side has received so far."""
        text = run("ip", "netns", "exec", self.peers, "cat", "/proc/net/snmp").stdout
        lines = [l.split() for l in text.split("\n") if l.startswith("Icmp:")]
        return int(lines[1][lines[0].index("InEchos")])

