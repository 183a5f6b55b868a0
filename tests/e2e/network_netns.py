"""The network_hosts.* cases of network_linux_test against real hosts (root only): adapters,
neighbours, probes and names in a netlab.Pair with the operator's second address labelled
eth0:1 and an unplugged eth1, created here and removed on every way out. The cases run twice:
once with raw ICMP sockets, once with unprivileged ICMP datagram sockets.

    network_netns.py NETWORK_LINUX_TEST
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402

TEST = os.path.abspath(sys.argv[1])
del sys.argv[1:]


class NetworkHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Pair("qvnet", "eth0:1", unplugged=True))
        cls.lab.build()

    def test_cases_pass_with_either_kind_of_icmp_socket(self):
        for groups in ("1 0", "0 2147483647"):
            with self.subTest(ping_group_range=groups):
                netlab.run(*self.lab.exec_args(), "sysctl", "-qw",
                           "net.ipv4.ping_group_range=" + groups)
                done = subprocess.run(
                    [*self.lab.exec_args(), TEST, "--gtest_filter=network_hosts.*"],
                    env=dict(os.environ, QUORVEL_NETNS="1"), capture_output=True, text=True,
                    stdin=subprocess.DEVNULL, timeout=100)
                out = done.stdout + done.stderr
                self.assertEqual(done.returncode, 0, out)
                self.assertIn("[  PASSED  ]", out)
                # A case that skips here did not find the namespaces it was built for.
                self.assertNotIn("[  SKIPPED ]", out, out)


if __name__ == "__main__":
    netlab.main()
