"""The show in a private network of namespaces: a show file of planned devices merged at
start-up, the missing one as an alert at once, labels and group views, the keys a, g and x across
a restart, a new host that the show does not list, and two hosts taking turns with one address.
The program only ever runs inside the operator namespace."""
import csv
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from netns_e2e import InNamespaces, field, health, table  # noqa: E402  (takes the binary argument)
from tmux import quit_program  # noqa: E402

OTHER = "192.168.77.5"  # a row for another network
PAGE = "127.0.0.1:19131"  # the metrics page, on the operator namespace's own loopback


def view_rows(screen):
    return [r[1] for r in table(screen)]


class Show(InNamespaces):
    @classmethod
    def setUpClass(cls):
        # Hosts 1 to 3 are in the show; host 4 comes later and is not.
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=4), "promtool")
        cls.lab.build()
        cls.lab.announce(3)

    def speak(self, i):
        """Host i pings the operator, which puts it in the operator's neighbour table."""
        netlab.run(*self.lab.exec_args(self.lab.hosts[i]), "ping", "-c1", "-W1",
                   self.lab.operator_ip, timeout=15)

    def write_show(self):
        lab = self.lab
        self.missing = lab.address(40)
        rows = [["Notes", "IP", "label", "group", "expected", "vip"],
                ["desk, front", lab.host_ip(0), "Desk", "Audio", "yes", ""],
                ["", lab.host_ip(1), "Cam", "Video", "no", ""],
                ["never patched", self.missing, "Stagebox-L", "Audio", "yes", "no"],
                ["", OTHER, "Elsewhere", "Audio", "yes", ""],
                ["", lab.host_ip(2), "Encoder", "", "", "yes"]]
        with open(os.path.join(self.home, "show.csv"), "w", newline="", encoding="utf-8") as f:
            csv.writer(f, lineterminator="\r\n").writerows(rows)

    def test_the_show(self):
        lab = self.lab
        ips = [lab.host_ip(i) for i in range(3)]
        self.write_show()
        pane = self.start("-show", "show.csv", "-metrics", PAGE)
        # The device that never answers is Missing, an alert, named in the summary band.
        screen = pane.wait(lambda s: health(s, self.missing) == "Missing", "Missing", 5)
        self.assertRegex(screen, r"\d+ alerts?   Missing %s Stagebox-L" % re.escape(self.missing))
        screen = self.wait_health(pane, ips, "OK", 10)
        self.assertEqual([field(screen, ip, "host") for ip in ips + [self.missing]],
                         ["Desk", "Cam", "Encoder", "Stagebox-L"])
        self.assertNotIn(OTHER, screen)
        self.assertIn("Started eth0 %s   show show.csv: 4 added, 0 updated, 1 row for another "
                      "network skipped" % lab.operator_ip, self.events())
        self.group_views(pane, ips)
        self.expected_key(pane, ips)
        self.new_host_not_in_the_show(pane)
        self.export(pane, ips)
        self.metrics(ips)
        pane.keys("g")  # Audio, kept for the restart
        pane.wait_for("Group  Audio")
        quit_program(self, pane)
        self.restart_keeps_the_show(ips)

    def group_views(self, pane, ips):
        pane.keys("g")
        screen = pane.wait_for("Group  Audio   /")
        self.assertEqual(view_rows(screen), [ips[0], self.missing])
        pane.keys("g")
        self.assertEqual(view_rows(pane.wait_for("Group  Video   /")), [ips[1]])
        pane.keys("g")
        self.assertEqual(view_rows(pane.wait_for("Group  No group   /")), [ips[2]])
        pane.keys("g")
        screen = pane.wait(lambda s: "Group  " not in s and len(table(s)) == 4, "all devices")
        self.assertEqual(view_rows(screen), ips + [self.missing])

    def saved(self, ip, member):
        """A member of the device at `ip` in devices.json, or None before the file has it."""
        try:
            return self.inventory()["Devices"][ip].get(member)
        except (OSError, KeyError, ValueError):
            return None

    def expected_key(self, pane, ips):
        # To the top row, then the second: Cam.
        pane.keys("PPage", "Down", "a")
        pane.wait(lambda s: self.saved(ips[1], "Expected") is True, "Cam expected in the file", 5)

    def new_host_not_in_the_show(self, pane):
        lab = self.lab
        ip, mac = lab.host_ip(3), lab.macs[3]
        self.speak(3)
        pane.wait(lambda s: field(s, ip, "host") is not None, "the new host", 10)
        line = "New device %s %s (Apple, Inc.) not in the show" % (ip, mac)
        pane.wait(lambda s: line in self.events(), "the new device's event", 5)
        # The scans after it, two at least (one every five seconds), tell it no more.
        self.speak(3)
        time.sleep(11)
        self.assertEqual(self.events().count(line), 1)

    def export(self, pane, ips):
        pane.keys("x")
        screen = pane.wait(lambda s: re.search(r"Saved \./quorvel-show-\d+\.csv", s), "export", 5)
        name = re.search(r"Saved \./(quorvel-show-\d+\.csv)", screen).group(1)
        with open(os.path.join(self.home, name), newline="", encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("ip,mac,label,group,vip,expected\r\n"), text)
        rows = {r["ip"]: r for r in csv.DictReader(text.splitlines())}
        self.assertEqual(sorted(rows), sorted(ips + [self.missing, self.lab.host_ip(3)]))
        self.assertEqual([rows[ips[0]][k] for k in ("mac", "label", "group", "vip", "expected")],
                         [self.lab.macs[0], "Desk", "Audio", "no", "yes"])
        self.assertEqual(rows[ips[1]]["expected"], "yes")  # the a key's
        self.assertEqual(rows[ips[2]]["vip"], "yes")
        self.assertEqual(rows[self.missing]["mac"], "")

    def metrics(self, ips):
        code = ("import sys, urllib.request\n"
                "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())")
        page = netlab.run(*self.lab.exec_args(), "python3", "-c", code,
                          "http://%s/metrics" % PAGE, timeout=20).stdout
        self.assertRegex(page, r'quorvel_device_info\{ip="%s",[^}]*,label="Desk",group="Audio"\} 1'
                         % re.escape(ips[0]))
        for ip, expected in ((ips[0], 1), (ips[1], 1), (ips[2], 0), (self.missing, 1)):
            self.assertIn('quorvel_device_expected{ip="%s"} %d\n' % (ip, expected), page)
        self.assertIn('quorvel_devices{health="Missing"} 1\n', page)
        self.assertIn("quorvel_devices_unknown 1\n", page)
        checked = subprocess.run(["promtool", "check", "metrics"], input=page,
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, "", ""))

    def restart_keeps_the_show(self, ips):
        pane = self.start(run="second")
        screen = pane.wait(lambda s: table(s), "the first frame with rows", 5)
        self.assertIn("Group  Audio", screen)
        self.assertEqual(view_rows(screen), [ips[0], self.missing])
        pane.wait(lambda s: health(s, self.missing) == "Missing", "Missing after the restart", 5)
        pane.keys("g", "g", "g")  # Video, No group, All
        screen = pane.wait(lambda s: "Group  " not in s and len(table(s)) == 5, "all devices")
        self.assertEqual(field(screen, ips[1], "host"), "Cam")
        quit_program(self, pane)
        devices = self.inventory()["Devices"]
        self.assertTrue(devices[ips[1]]["Expected"])
        self.assertEqual(devices[self.missing]["Label"], "Stagebox-L")


class AddressConflict(InNamespaces):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=2))
        cls.lab.build()

    def take_address(self, i, shared):
        """Host i takes the address `shared` from the other one and tells the operator, whose
        neighbour entry then names host i's MAC."""
        lab = self.lab
        other = lab.hosts[1 - i]
        lab.ip(other, "addr", "flush", "dev", "eth0")
        lab.ip(lab.hosts[i], "addr", "replace", shared + "/24", "dev", "eth0")
        lab.ip(lab.hosts[i], "neigh", "flush", "all")
        netlab.run(*lab.exec_args(lab.hosts[i]), "ping", "-c1", "-W1", "-I", shared,
                   lab.operator_ip, timeout=15, check=False)

    def test_two_macs_taking_turns_log_one_conflict(self):
        lab = self.lab
        shared = lab.address(60)
        for i in (0, 1):
            lab.ip(lab.hosts[i], "addr", "flush", "dev", "eth0")
        pane = self.start()
        line = "Address conflict on %s: %s and %s" % (shared, lab.macs[0], lab.macs[1])
        # A, B, A: the conflict; B, A again within ten minutes: no second line.
        for i in (0, 1, 0, 1, 0):
            self.take_address(i, shared)
            pane.wait(lambda s: field(s, shared, "mac") == lab.macs[i], "MAC of host %d" % i, 15)
        quit_program(self, pane)
        events = self.events()
        self.assertEqual([e for e in events if e.startswith("Address conflict")], [line])
        self.assertEqual(events.count(shared + " MAC changed, starting new history"), 4)


class WithoutShow(InNamespaces):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=2))
        cls.lab.build()
        cls.lab.announce()

    def test_devices_json_keeps_its_layout(self):
        ips = [self.lab.host_ip(i) for i in range(2)]
        pane = self.start()
        self.wait_health(pane, ips, "OK", 10)
        pane.keys("s")  # a key, so the file is written with a change
        pane.wait_for("Sort  Name")
        quit_program(self, pane)
        with open(os.path.join(self.folder(), "devices.json"), encoding="utf-8") as f:
            text = f.read()
        doc = json.loads(text)
        # Exactly the members and layout that the builds before the show wrote.
        self.assertEqual(list(doc), ["Devices", "Order", "Filter"])
        for d in doc["Devices"].values():
            self.assertEqual(list(d), ["IP", "MAC", "Name", "Link", "Star", "VIP", "Answered",
                                       "First"])
        self.assertEqual(json.dumps(doc, indent=2, ensure_ascii=False), text)


if __name__ == "__main__":
    netlab.main()
