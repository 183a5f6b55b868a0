"""The Windows network code under Wine against real hosts (root only): adapters, the default
route, ICMP probes, reverse names and the neighbour table through a stand-in arp program, in
network_windows_test's windows_hosts cases; WinHTTP against the servers of fetch_service.py in
fetch_windows_test; and `-list` of the real program when its path is given. Everything runs
inside an operator namespace joined by a veth pair to a hosts namespace, both created here and
removed on every way out (netlab.Pair; the fetch servers listen on the operator's loopback);
the wine server is started inside the operator namespace.

    wine_network_e2e.py NETWORK_TEST FETCH_TEST WINE_FOLDER [QUORVEL_EXE]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
import wine  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
NETWORK_TEST, FETCH_TEST, WINE_FOLDER = (os.path.abspath(a) for a in sys.argv[1:4])
PROGRAM = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] else None
del sys.argv[1:]
ARP_TABLE = os.path.join(SOURCE, "tests", "fixtures", "arp_windows.txt")


def missing():
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not shutil.which("ip"):
        return "ip (iproute2) is missing"
    if not shutil.which("openssl"):
        return "openssl is missing"
    return wine.missing()


class WineInNamespaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.Pair("qvwn")
        cls.folder = tempfile.mkdtemp(prefix="quorvel-wine-net-")
        cls.service = None
        cls.prefix = None
        try:
            cls.lab.build()
            cls.service = subprocess.Popen(
                ["ip", "netns", "exec", cls.lab.operator, sys.executable,
                 os.path.join(HERE, "fetch_service.py"), cls.folder],
                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
            ready = cls.service.stdout.readline().split()
            if len(ready) != 3 or ready[0] != "ready":
                raise RuntimeError("the fetch service did not start: %r" % ready)
            cls.http, cls.https = ("%s://127.0.0.1:%s" % p for p in zip(("http", "https"),
                                                                          ready[1:]))
            cls.prefix = wine.Prefix(WINE_FOLDER, netns=cls.lab.operator)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.prefix:
            cls.prefix.close()
        if cls.service:
            cls.service.kill()
            cls.service.wait()
        cls.lab.remove()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def gtest(self, exe, case_filter, **env):
        done = self.prefix.run(exe, "--gtest_filter=" + case_filter, timeout=120,
                               env=dict(os.environ, **env))
        out = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, out + done.stderr.decode(errors="replace"))
        self.assertIn("[  PASSED  ]", out)
        # A case that skips here did not find the namespaces or servers it was built for.
        self.assertNotIn("[  SKIPPED ]", out, out)

    def test_adapters_probes_names_and_neighbours(self):
        env = dict(QUORVEL_NETNS="1", QUORVEL_ARP_TABLE=self.prefix.windows_path(ARP_TABLE))
        # First alone, so that its eight probes are the process's first: they load the ICMP
        # library at the same time.
        concurrent = "windows_hosts.concurrent_first_probes_do_not_wait_for_each_other"
        self.gtest(NETWORK_TEST, concurrent, **env)
        self.gtest(NETWORK_TEST, "windows_hosts.*-" + concurrent, **env)

    def test_fetch_on_winhttp(self):
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"):
            os.environ.pop(name, None)
        self.gtest(FETCH_TEST, "fetch_test.*", QUORVEL_HTTP=self.http, QUORVEL_HTTPS=self.https)

    def test_program_lists_the_adapter_addresses(self):
        if not PROGRAM:
            self.skipTest("no program given")
        done = self.prefix.run(PROGRAM, "-list", timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.decode().replace("\r\n", "\n").splitlines()
        self.assertEqual(lines, ["eth0 Ethernet 10.77.0.1 10.77.0.0/24",
                                 "eth0 Ethernet 10.77.1.1 10.77.1.0/24"])


if __name__ == "__main__":
    why = missing()
    if why:
        print("skipped: " + why)
        sys.exit(77)
    unittest.main()
