"""Real monitoring in a private network of namespaces: discovery from the neighbour table, probes,
health changes, the adapter going away, reverse names, the inventory across a restart, the
device list and a read-only data folder. The program only ever runs inside the operator
namespace; every probe, lookup and scan stays inside the namespaces this test creates."""
import hashlib
import json
import os
import re
import shlex
import stat
import subprocess
import signal
import sys
import time
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from tmux import Pane, program_environment, program_home, quit_program, wait_file  # noqa: E402

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel")
WARNING = "Adapter changed or disconnected. Checks paused. Restart to switch."
NAME = "camera-01"  # the reverse name of the first host, from the operator's hosts file
WIDTH, HEIGHT = 150, 30  # wide enough for every column of the table


def table(screen):
    """The device rows on screen, in order, as (marks, ip, fields): the selection bar in column 0,
    the marks in columns 1 and 2, the address from column 4, then the fields host, health, rtt,
    loss, link, manufacturer, mac, ... (the detail band's address line starts in column 1)."""
    rows = []
    for line in screen.split("\n"):
        m = re.match(r"^.(..) (10\.\d+\.\d+\.\d+)\s{2,}(.*)$", line)
        if m:
            rows.append((m.group(1).strip(), m.group(2), re.split(r"\s{2,}", m.group(3).strip())))
    return rows


FIELDS = ["host", "health", "rtt", "loss", "link", "maker", "mac"]


def field(screen, ip, name):
    """One field of the row of `ip`, or None when the row is not shown."""
    for marks, address, fields in table(screen):
        if address == ip:
            i = FIELDS.index(name)
            return fields[i] if i < len(fields) else None
    return None


def health(screen, ip):
    return field(screen, ip, "health")


class InNamespaces(unittest.TestCase):
    datagram = False  # probes on unprivileged ICMP datagram sockets rather than raw ones

    @classmethod
    def setUpClass(cls):
        # The fourth host never speaks first, so only a sweep could find it.
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=4))
        cls.lab.build({cls.lab.host_ip(0): NAME})
        cls.lab.announce(3)
        if cls.datagram:
            cls.lab.allow_datagram_ping()

    def setUp(self):
        self.home = program_home(self, "quorvel-netns-")
        self.config = os.path.join(self.home, "cfg")
        self.panes = []
        self.addCleanup(lambda: [p.close() for p in self.panes])

    # Running the program inside the operator namespace.
    def command(self, *options):
        return (self.lab.exec_args() + ["env", *program_environment(self.home)] +
                [BINARY, "-local", *options])

    def start(self, *options, read_only=None, file_size=None, run="status", before=None):
        """The program in tmux; with `read_only`, that folder is mounted read-only for it alone;
        with `file_size`, it may write files up to that many bytes. Its exit status goes to the
        file `run` in the home folder, its standard error to `run`.stderr (`pane.errors`);
        `before` is a shell command run first."""
        words = self.command(*options)
        if file_size:
            words = ["prlimit", "--fsize=%d:" % file_size, *words]
        if read_only:
            d = shlex.quote(read_only)
            inner = "mount --bind %s %s && mount -o remount,bind,ro %s && exec " % (d, d, d)
            words = ["unshare", "-m", "sh", "-c", inner + " ".join(map(shlex.quote, words))]
        errors = os.path.join(self.home, run + ".stderr")
        words = ["sh", "-c", 'exec "$@" 2>"$0"', errors, *words]
        pane = Pane.program(words, os.path.join(self.home, run), WIDTH, HEIGHT, cwd=self.home,
                            before=before)
        pane.errors = errors
        self.panes.append(pane)
        return pane

    def quit_failing(self, pane, errors):
        """Quits and checks that the program ended with status 1 and standard error matching
        the pattern `errors`, the terminal already given back."""
        pane.keys("q")
        status = wait_file(pane.status, 10)
        self.assertEqual((status or "").strip(), "1", pane.screen())
        with open(pane.errors) as f:
            self.assertRegex(f.read(), errors)
        self.assertEqual(pane.value("alternate_on"), "0")

    # The data folder.
    def folder(self, devices=""):
        kind = "auto" if not devices else ("manual-" + hashlib.sha256(
            devices.encode()).hexdigest())[:20]
        name = self.lab.operator_mac.replace(":", "") + self.lab.prefix.replace("/", "-")
        return os.path.join(self.config, "quorvel", name + "-" + kind)

    def events(self, devices=""):
        with open(os.path.join(self.folder(devices), "events.log")) as f:
            return [line.split("  ", 1)[1] for line in f.read().split("\n") if line]

    def inventory(self, devices=""):
        with open(os.path.join(self.folder(devices), "devices.json")) as f:
            return json.load(f)

    def wait_health(self, pane, ips, word, timeout):
        return pane.wait(lambda s: all(health(s, ip) == word for ip in ips),
                         "%s %s" % (" ".join(ips), word), timeout)


class Monitoring(InNamespaces):
    def test_session_then_restart(self):
        lab = self.lab
        ips = [lab.host_ip(i) for i in range(3)]
        pane = self.start()
        screen = self.wait_health(pane, ips, "OK", 10)
        self.assertIn(" %s  Ethernet  eth0" % lab.operator_ip, screen)
        for i, ip in enumerate(ips):
            self.assertRegex(field(screen, ip, "rtt"), r"^\d+ms$", "round trip of %s" % ip)
            self.assertEqual([field(screen, ip, f) for f in ("maker", "mac")],
                             ["Apple, Inc.", lab.macs[i]])
        pane.wait(lambda s: field(s, ips[0], "host") == NAME, "reverse name of the first host")
        self.host_goes_away_and_returns(pane, ips[0])
        self.adapter_goes_away_and_returns(pane, ips)
        self.mark_sort_and_filter(pane, ips)
        quit_program(self, pane)
        self.check_files(ips)
        self.restart_keeps_the_view(ips)

    def host_goes_away_and_returns(self, pane, ip):
        port = self.lab.host_port(0)
        self.lab.sw("link", "set", port, "down")
        self.wait_health(pane, [ip], "Loss", 10)
        self.wait_health(pane, [ip], "Down", 15)
        self.lab.sw("link", "set", port, "up")
        self.wait_health(pane, [ip], "OK", 10)

    def adapter_goes_away_and_returns(self, pane, ips):
        lab = self.lab
        lab.ip(lab.operator, "link", "set", "eth0", "down")
        screen = self.wait_health(pane, ips, "Waiting", 10)
        self.assertIn(WARNING, screen)
        lab.ip(lab.operator, "link", "set", "eth0", "up")
        lab.restore_operator_address()
        screen = self.wait_health(pane, ips, "OK", 15)
        self.assertNotIn(WARNING, screen)

    def mark_sort_and_filter(self, pane, ips):
        link = lambda s, ip: field(s, ip, "link")  # noqa: E731
        marks = lambda s, ip: next((r[0] for r in table(s) if r[1] == ip), None)  # noqa: E731
        pane.keys("c")  # the selection starts on the top row, the first host
        pane.wait(lambda s: link(s, ips[0]) == "Ethernet", "first host on Ethernet")
        pane.keys("f")
        pane.wait(lambda s: marks(s, ips[0]) == "*", "first host marked")
        pane.keys("Down", "c")
        pane.wait(lambda s: link(s, ips[1]) == "Ethernet", "second host on Ethernet")
        pane.keys("s")
        # By name: the two hosts without one come first, in address order.
        screen = pane.wait_for("Sort  Name")
        self.assertEqual([r[1] for r in table(screen)], [ips[1], ips[2], ips[0]])
        pane.keys("t")
        screen = pane.wait_for("View  Ethernet   /   Sort  Name   /   2 visible")
        self.assertEqual([r[1] for r in table(screen)], [ips[1], ips[0]])

    def check_files(self, ips):
        lab = self.lab
        folder = self.folder()
        for made in (self.config, os.path.dirname(folder), folder):
            self.assertEqual(stat.S_IMODE(os.stat(made).st_mode), 0o700, made)
        self.assertEqual(stat.S_IMODE(os.stat(folder + "/devices.json").st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(folder + "/events.log").st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(folder + "/lock").st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(folder)), ["devices.json", "events.log", "lock"])
        inventory = self.inventory()
        self.assertEqual((inventory["Order"], inventory["Filter"]), (1, 1))
        devices = inventory["Devices"]
        self.assertEqual(sorted(devices), sorted(ips))
        picked = [(d["Name"], d["Link"], d["Star"], d["MAC"], d["Answered"])
                  for d in (devices[ip] for ip in ips)]
        self.assertEqual(picked, [(NAME, "Ethernet", True, lab.macs[0], True),
                                  ("", "Ethernet", False, lab.macs[1], True),
                                  ("", "Unknown", False, lab.macs[2], True)])
        events = self.events()
        self.assertEqual(events[0], "Started eth0 " + lab.operator_ip)
        for i, ip in enumerate(ips):
            self.assertIn("%s discovered %s" % (ip, lab.macs[i]), events)
        changes = [e for e in events if e.startswith(ips[0] + " " + NAME + "  ")]
        for change in ("OK -> Loss", "Loss -> Down", "Down -> OK"):
            self.assertIn("%s %s  %s" % (ips[0], NAME, change), changes)
        self.assertIn("Adapter status " + WARNING, events)
        self.assertIn("Adapter status ", events)

    def restart_keeps_the_view(self, ips):
        pane = self.start()
        # Results are painted from the next tick on, so the first frame still waits for them.
        first = pane.wait(lambda s: table(s), "the first frame with rows", 5)
        self.assertIn("View  Ethernet   /   Sort  Name   /   2 visible", first)
        self.assertEqual([(r[0], r[1], r[2][1]) for r in table(first)],
                         [("", ips[1], "Waiting"), ("*", ips[0], "Waiting")])
        self.wait_health(pane, [ips[1], ips[0]], "OK", 10)
        quit_program(self, pane)


class MonitoringOnDatagramSockets(Monitoring):
    # Root may open raw sockets, but a datagram socket is tried first when the group range
    # admits it, as it does for ordinary users on most systems.
    datagram = True


class DeviceList(InNamespaces):
    def test_listed_addresses(self):
        lab = self.lab
        a, b = lab.host_ip(0), lab.host_ip(1)
        spaced, tight = "%s, %s" % (a, b), "%s,%s" % (a, b)
        for devices in (spaced, tight):
            pane = self.start("-devices", devices)
            screen = pane.wait(lambda s: field(s, a, "mac") == lab.macs[0],
                               "MAC of a listed host from the neighbour table", 10)
            self.assertEqual([r[1] for r in table(screen)], [a, b], "an unlisted host stays out")
            quit_program(self, pane)
            events = self.events(devices)
            self.assertEqual(events[:3], [a + " discovered ", b + " discovered ",
                                          "Started eth0 " + lab.operator_ip])
        self.assertNotEqual(self.folder(spaced), self.folder(tight))
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.folder()))),
                         sorted(os.path.basename(self.folder(d)) for d in (spaced, tight)))

    def test_pieces_that_are_not_peers(self):
        lab = self.lab
        elsewhere = "10.%d.%d.5" % (lab.octets[0], (lab.octets[1] + 1) % 256)
        cases = [(lab.host_ip(0) + ",", ""), (lab.host_ip(0) + "," + elsewhere, elsewhere)]
        for devices, piece in cases:
            with self.subTest(devices=devices):
                done = subprocess.run(self.command("-devices", devices), capture_output=True,
                                      text=True, stdin=subprocess.DEVNULL, timeout=10)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (1, "", "%s is not a peer on %s\n" % (piece, lab.prefix)))
                folder = self.folder(devices)
                self.assertNotIn("devices.json", os.listdir(folder))
        # Pieces accepted before the failing one keep their events; nothing was started.
        self.assertEqual(self.events(lab.host_ip(0) + ","), [lab.host_ip(0) + " discovered "])


class ReadOnlyFolder(InNamespaces):
    def test_write_errors_leave_the_inventory(self):
        lab = self.lab
        folder = self.folder()
        os.makedirs(folder, mode=0o700)
        outside = "10.%d.%d.7" % (lab.octets[0], (lab.octets[1] + 1) % 256)
        stored = {lab.host_ip(0): lab.macs[0], outside: "00:1b:63:00:00:07"}
        document = {"Devices": {ip: {"IP": ip, "MAC": mac, "Name": "", "Link": "Unknown",
                                     "Star": False, "VIP": False, "Answered": True,
                                     "First": "2026-01-02T03:04:05.5Z"}
                                for ip, mac in stored.items()},
                    "Order": 0, "Filter": 0}
        text = json.dumps(document, indent=2)
        with open(folder + "/devices.json", "w") as f:
            f.write(text)
        pane = self.start(read_only=folder)
        # The address outside the network is pruned, so the first tick's save already fails.
        failed = re.compile(r"devices\.tmp\.\d+: Read-only file system")
        screen = pane.wait(failed.search, "the save failing", 10)
        self.assertNotIn(outside, screen)
        status = [l for l in screen.split("\n") if "Read-only" in l]
        self.assertEqual(status, [screen.split("\n")[HEIGHT - 3]])
        self.wait_health(pane, [lab.host_ip(0)], "OK", 10)
        # A key sets dirty again; the tick after it tries again and fails again. (Events that
        # fail in between show their own error until then: the status line holds the latest.)
        pane.keys("s")
        pane.wait(lambda s: "Sort  Name" in s and failed.search(s.split("\n")[HEIGHT - 3]),
                  "the next save failing", 5)
        # The final save fails too, and says so once the terminal is back.
        self.quit_failing(pane, r"^could not save the inventory: open %s/devices\.tmp\.\d+: "
                          r"Read-only file system\n$" % re.escape(folder))
        with open(folder + "/devices.json") as f:
            self.assertEqual(f.read(), text)
        self.assertEqual(os.listdir(folder), ["devices.json"])
        self.assertTrue(os.access(folder, os.W_OK), "the read-only mount stayed with the program")


class ImmutableFolder(InNamespaces):
    def test_a_final_save_that_fails_is_said_after_the_screen(self):
        lab = self.lab
        ips = [lab.host_ip(i) for i in range(3)]
        pane = self.start()
        self.wait_health(pane, ips, "OK", 10)
        folder = self.folder()
        inventory = os.path.join(folder, "devices.json")
        pane.wait(lambda s: os.path.exists(inventory) and
                  sorted(self.inventory()["Devices"]) == sorted(ips), "the hosts saved", 5)
        with open(inventory) as f:
            saved = f.read()
        made = subprocess.run(["chattr", "+i", folder], capture_output=True, text=True)
        if made.returncode != 0:
            self.skipTest("no immutable folders here: " + made.stderr.strip())
        self.addCleanup(subprocess.run, ["chattr", "-i", folder])
        # A key that sets dirty: the tick's save fails, and the final save again.
        pane.keys("s")
        pane.wait(lambda s: "Operation not permitted" in s.split("\n")[HEIGHT - 3],
                  "the save failing", 5)
        self.quit_failing(pane, r"^could not save the inventory: open %s/devices\.tmp\.\d+: "
                          r"Operation not permitted\n$" % re.escape(folder))
        with open(inventory) as f:
            self.assertEqual(f.read(), saved)
        self.assertEqual(sorted(os.listdir(folder)), ["devices.json", "events.log", "lock"])


class OneRunPerFolder(InNamespaces):
    def running(self):
        """The process ids of this test's runs of the program."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if (os.readlink("/proc/%s/exe" % pid) == BINARY and
                        os.readlink("/proc/%s/cwd" % pid) == self.home):
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def test_two_runs_started_at_once_on_one_network(self):
        lab = self.lab
        ips = [lab.host_ip(i) for i in range(3)]
        folder = self.folder()
        go = os.path.join(self.home, "go")
        panes = []
        for i in range(2):
            ready = os.path.join(self.home, "ready%d" % i)
            wait = "touch %s; while [ ! -e %s ]; do sleep 0.01; done" % (
                shlex.quote(ready), shlex.quote(go))
            panes.append(self.start(run="run%d" % i, before=wait))
        for i in range(2):
            pane_ready = os.path.join(self.home, "ready%d" % i)
            panes[i].wait(lambda s: os.path.exists(pane_ready), "run %d ready" % i, 10)
        open(go, "w").close()
        ended = panes[0].wait(lambda s: any(os.path.exists(p.status) for p in panes),
                              "one run to stop", 10)
        stopped = [p for p in panes if os.path.exists(p.status)]
        self.assertEqual(len(stopped), 1, ended)
        loser = stopped[0]
        winner = panes[1 - panes.index(loser)]
        self.assertEqual(wait_file(loser.status).strip(), "1")
        with open(loser.errors) as f:
            self.assertEqual(f.read(), "another Quorvel is watching this network "
                             "(its data folder is in use: %s)\n" % folder)
        self.wait_health(winner, ips, "OK", 10)
        quit_program(self, winner)
        self.assertEqual(sorted(self.inventory()["Devices"]), sorted(ips))
        self.assertEqual(self.events().count("Started eth0 " + lab.operator_ip), 1)
        self.assertEqual(sorted(os.listdir(folder)), ["devices.json", "events.log", "lock"])

        # A run killed outright leaves its lock file, which blocks no later run.
        killed = self.start(run="killed")
        self.wait_health(killed, ips, "OK", 10)
        (pid,) = self.running()
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(wait_file(killed.status).strip(), str(128 + signal.SIGKILL))
        self.assertTrue(os.path.exists(os.path.join(folder, "lock")))
        # What a run killed while writing leaves is removed by the next one to hold the lock.
        with open(os.path.join(folder, "devices.tmp.4242"), "w") as f:
            f.write('{\n  "Devices": {\n')
        later = self.start(run="later")
        self.wait_health(later, ips, "OK", 10)
        quit_program(self, later)
        self.assertEqual(sorted(self.inventory()["Devices"]), sorted(ips))
        self.assertEqual(sorted(os.listdir(folder)), ["devices.json", "events.log", "lock"])


class FileSizeLimit(InNamespaces):
    def test_a_file_size_limit_is_a_storage_error_not_the_end(self):
        lab = self.lab
        folder = self.folder()
        os.makedirs(folder, mode=0o700)
        log = os.path.join(folder, "events.log")
        older = "2026-01-02T03:04:05Z  an older event\n" * 100
        with open(log, "w") as f:
            f.write(older)
        pane = self.start(file_size=len(older) + 10)
        # No event fits any more: each is a storage error, and the session goes on.
        pane.wait(lambda s: s.split("\n")[HEIGHT - 3].strip().endswith(
            "events.log: File too large"), "the storage error", 10)
        self.wait_health(pane, [lab.host_ip(0), lab.host_ip(1)], "OK", 10)
        with open(log) as f:
            self.assertEqual(f.read(), older, "lines cut short were taken back")
        # Room again: the next event is written whole and the error leaves the status line.
        os.truncate(log, 0)
        port = lab.host_port(1)
        lab.sw("link", "set", port, "down")
        try:
            self.wait_health(pane, [lab.host_ip(1)], "Loss", 10)
            pane.wait(lambda s: "File too large" not in s, "the error to clear", 5)
        finally:
            lab.sw("link", "set", port, "up")
        self.wait_health(pane, [lab.host_ip(1)], "OK", 10)
        quit_program(self, pane)
        with open(log) as f:
            written = f.read()
        self.assertTrue(written.endswith("\n"))
        for line in written.split("\n")[:-1]:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  \S")
        self.assertRegex(written, re.escape(lab.host_ip(1)) + r" +OK -> Loss\n")


def columns(text):
    """The cells a terminal gives `text`: two for each wide or full-width character."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class WideNames(InNamespaces):
    """A reverse name in wide characters shows whole in a real terminal, in its column."""

    WIDE = "\u6771\u4eac\u30ab\u30e1\u30e901"  # 12 cells

    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=2))
        cls.lab.build({cls.lab.host_ip(0): cls.WIDE})
        cls.lab.announce()

    def test_a_wide_name_keeps_the_columns_after_it_in_place(self):
        lab = self.lab
        pane = self.start()
        ips = [lab.host_ip(0), lab.host_ip(1)]
        screen = pane.wait(lambda s: self.WIDE in s and all(health(s, ip) == "OK" for ip in ips),
                           "the wide name and both hosts OK", 15)
        rows = {ip: line for line in screen.split("\n") for ip in ips
                if line[4:].startswith(ip + " ")}
        self.assertEqual(set(rows), set(ips), screen)
        for ip, line in rows.items():
            at = line.index(" OK ") + 1
            self.assertEqual(columns(line[:at]), 35, line)
        self.assertIn(self.WIDE + "  ", rows[ips[0]])
        quit_program(self, pane)


def shown_cells(line):
    """The cells of a captured line as a terminal holds them: each character with the zero-width
    characters after it (combining marks, format characters, Hangul medial and final jamo), a
    wide character in two, the second of them empty."""
    cells = []
    for c in line:
        zero = unicodedata.category(c) in ("Mn", "Me", "Cf") or 0x1160 <= ord(c) <= 0x11FF
        if zero and cells:
            cells[-1 if cells[-1] else -2] += c
            continue
        cells.append(c)
        if unicodedata.east_asian_width(c) in "WF":
            cells.append("")
    return cells


class ZeroWidthNames(InNamespaces):
    """A reverse name with a combining mark shows whole in a real terminal, the mark in the cell
    of its letter, also after the rows are sorted again and the name lands where another was."""

    NAMES = ["e\u0301cole", "abcdefgh", "mmmmmm"]  # "école" as e and a combining acute

    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=3))
        cls.lab.build({cls.lab.host_ip(i): name for i, name in enumerate(cls.NAMES)})
        cls.lab.announce()

    def test_marks_take_no_cell_and_every_column_stays_in_place(self):
        lab = self.lab
        ips = [lab.host_ip(i) for i in range(3)]
        names = dict(zip(ips, self.NAMES))
        pane = self.start()
        pane.wait(lambda s: all(health(s, ip) == "OK" and field(s, ip, "host") == names[ip]
                                for ip in ips), "every host OK under its name", 15)
        # By name, the combining name moves to the row that showed "abcdefgh".
        pane.keys("s")
        screen = pane.wait(lambda s: "Sort  Name" in s and
                           [r[1] for r in table(s)] == [ips[1], ips[0], ips[2]] and
                           all(field(s, ip, "host") == names[ip] for ip in ips),
                           "the rows sorted by name, each under its name", 5)
        lines = screen.split("\n")
        header = next(l for l in lines if "IP address" in l and "Health" in l)
        left = {label: header.index(label)
                for label in ("IP address", "Host", "Health", "Link", "Manufacturer", "MAC")}
        right = {label: header.index(label) + len(label) for label in ("RTT", "Loss")}
        rows = [l for l in lines if any(l[4:].startswith(ip + " ") for ip in ips)]
        self.assertEqual(len(rows), 3, screen)
        for line in rows:
            cells = shown_cells(line)
            for label, start in left.items():
                self.assertEqual((cells[start - 1], cells[start] != " "), (" ", True),
                                 "%s starts in cell %d: %r" % (label, start, line))
            for label, end in right.items():
                self.assertEqual((cells[end - 1] != " ", cells[end]), (True, " "),
                                 "%s ends in cell %d: %r" % (label, end, line))
            ip = "".join(cells[left["IP address"]:left["Host"]]).strip()
            host = "".join(cells[left["Host"]:left["Health"]]).strip()
            self.assertEqual(host, names[ip], line)
        quit_program(self, pane)


if __name__ == "__main__":
    netlab.main()
