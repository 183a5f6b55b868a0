"""Other ICMP traffic to the monitoring machine never makes an answering host Loss: a ping flood
from the operator's own namespace, and a second copy of the program beside it that probes 150
VIP hosts every second. As root in a new namespace (which admits no group to ICMP datagram
sockets) the program probes on raw sockets, which are offered a copy of every ICMP message to
the address. The program only ever runs inside the operator namespace; every probe stays inside
the namespaces this test creates."""
import hashlib
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from tmux import Pane, program_environment, program_home, quit_program  # noqa: E402

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel")
WATCHED = 6   # the hosts of the copy under test
VIPS = 150    # the hosts of the other copy, all VIP, each probed every second
SECONDS = 20  # how long the other traffic lasts
ALARM = re.compile(r" -> (Loss|Down)$")


class OtherTraffic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Crowd(WATCHED + VIPS))
        cls.lab.build()

    def start(self, name, devices, inventory=None):
        """A copy of the program watching `devices` with a data folder of its own, after
        writing `inventory` as its devices.json; returns the pane and the event log's path."""
        home = program_home(self, "quorvel-icmp-%s-" % name)
        listed = ",".join(devices)
        folder = os.path.join(home, "cfg", "quorvel", self.lab.operator_mac.replace(":", "") +
                              self.lab.prefix.replace("/", "-") + "-" +
                              ("manual-" + sha256(listed))[:20])
        if inventory:
            os.makedirs(folder, mode=0o700)
            os.chmod(os.path.join(home, "cfg"), 0o700)
            os.chmod(os.path.join(home, "cfg", "quorvel"), 0o700)
            with open(os.path.join(folder, "devices.json"), "w") as f:
                json.dump(inventory, f)
        words = self.lab.exec_args() + ["env", *program_environment(home), BINARY, "-local",
                                        "-devices", listed]
        pane = Pane.program(words, os.path.join(home, "status"), 150, 40, cwd=home)
        self.addCleanup(pane.close)
        return pane, os.path.join(folder, "events.log")

    def watched(self):
        ips = [self.lab.host_ip(i) for i in range(WATCHED)]
        pane, log = self.start("watched", ips)
        pane.wait(lambda s: all(re.search(re.escape(ip) + r"\s.*\sOK\s", s) for ip in ips),
                  "every watched host OK", 15)
        return pane, log, ips

    def assert_no_alarm(self, pane, log):
        quit_program(self, pane)
        with open(log) as f:
            alarms = [line for line in f.read().split("\n") if ALARM.search(line)]
        self.assertEqual(alarms, [], "answering hosts shown Loss or Down")

    def test_a_ping_flood_to_one_host(self):
        pane, log, ips = self.watched()
        flood = netlab.run(*self.lab.exec_args(), "ping", "-q", "-i", "0.005", "-w",
                           str(SECONDS), ips[0], timeout=SECONDS + 10, check=False)
        self.assertRegex(flood.stdout, r" 0% packet loss", "the flood itself: " + flood.stdout)
        self.assert_no_alarm(pane, log)

    def test_a_second_copy_probing_vip_hosts(self):
        pane, log, ips = self.watched()
        vips = [self.lab.host_ip(WATCHED + i) for i in range(VIPS)]
        other, other_log = self.start("vips", vips, vip_inventory(vips, self.lab.host_mac))
        other.wait(lambda s: "%d visible" % VIPS in s, "the other copy's hosts on screen", 15)
        time.sleep(SECONDS)
        self.assert_no_alarm(other, other_log)
        self.assert_no_alarm(pane, log)


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def vip_inventory(ips, mac):
    device = {"MAC": mac, "Name": "", "Link": "Ethernet", "Star": False, "VIP": True,
              "Answered": True, "First": "2026-01-01T00:00:00Z"}
    return {"Devices": {ip: {"IP": ip, **device} for ip in ips}, "Order": 0, "Filter": 0}


if __name__ == "__main__":
    netlab.main()
