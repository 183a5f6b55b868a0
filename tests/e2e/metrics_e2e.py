"""The Prometheus page of the real binary. The demo serves it on loopback (no root needed); a
real session in a network of namespaces is scraped by Debian's own Prometheus, which runs in a
host namespace of that network, listens on that namespace's loopback only and scrapes nothing
but the program. Nothing here sends traffic outside loopback and the test's namespaces."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from tmux import Pane, program_environment, program_home, wait_file  # noqa: E402

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel")
PORT = 19120  # inside the test's namespaces
DEMO_IPS = ["192.168.1.%d" % (20 + i) for i in range(9)]
WORDS = ["OK", "Slow", "Loss", "Down", "Silent", "Error", "Missing", "Waiting"]


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def samples(page, name):
    """{frozenset of label pairs: value} of one metric on a page."""
    out = {}
    for line in page.split("\n"):
        m = re.match(r"^%s(?:\{(.*)\})? (\S+)$" % re.escape(name), line)
        if m:
            labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(1) or ""))
            out[labels] = float(m.group(2))
    return out


def promtool_check(page):
    return subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True,
                          text=True, timeout=30)


class Demo(unittest.TestCase):
    def setUp(self):
        if not shutil.which("tmux"):
            self.skipTest("tmux is missing")
        self.home = program_home(self, "quorvel-metrics-")
        self.port = free_loopback_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.status = os.path.join(self.home, "status")
        words = ["env", *program_environment(self.home), BINARY, "-demo", "-metrics",
                 "127.0.0.1:%d" % self.port]
        self.pane = Pane.program(words, self.status, 120, 40, cwd=self.home)
        self.addCleanup(self.pane.close)
        self.pane.wait_for("Encoder")

    def get(self, path="/metrics", method="GET"):
        request = urllib.request.Request(self.url + path, method=method)
        try:
            with urllib.request.urlopen(request, timeout=5) as r:
                return r.status, dict(r.headers), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read().decode()

    def test_demo_hosts_are_served(self):
        status, headers, page = self.get()
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        health = samples(page, "quorvel_device_health")
        self.assertEqual(sorted({dict(k)["ip"] for k in health}), DEMO_IPS)
        for ip in DEMO_IPS:
            words = {dict(k)["health"]: v for k, v in health.items() if dict(k)["ip"] == ip}
            self.assertEqual(sorted(words), sorted(WORDS), ip)
            self.assertEqual(sum(words.values()), 1, "one word is current for %s" % ip)
        self.assertEqual(sum(samples(page, "quorvel_devices").values()), 9)
        self.assertEqual(samples(page, "quorvel_devices")[frozenset({("health", "Missing")})], 1)
        info = {dict(k)["ip"]: dict(k) for k in samples(page, "quorvel_device_info")}
        self.assertEqual(info["192.168.1.23"]["name"], "Encoder")
        self.assertEqual((info["192.168.1.28"]["label"], info["192.168.1.28"]["group"]),
                         ("Stagebox-L", "Audio"))
        expected = {dict(k)["ip"]: v for k, v in samples(page, "quorvel_device_expected").items()}
        self.assertEqual([ip for ip, v in expected.items() if v == 1], ["192.168.1.28"])
        # The show lists every host of the demo.
        self.assertEqual(samples(page, "quorvel_devices_unknown"), {frozenset(): 0})
        vip = {dict(k)["ip"]: v for k, v in samples(page, "quorvel_device_vip").items()}
        self.assertEqual(vip["192.168.1.23"], 1)
        self.assertEqual(samples(page, "quorvel_adapter_info"),
                         {frozenset({("name", "Stage"), ("address", "192.168.1.10"),
                                     ("range", "")}): 1})
        checked = promtool_check(page)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, "", ""))
        # The demo makes up a result per host and second: the counters rise.
        sent = samples(page, "quorvel_device_probes_sent_total")
        time.sleep(2.5)
        later = samples(self.get()[2], "quorvel_device_probes_sent_total")
        for k, v in sent.items():
            self.assertGreater(later[k], v, dict(k)["ip"])

    def test_only_get_and_head_of_the_page(self):
        status, headers, body = self.get(method="HEAD")
        self.assertEqual((status, body), (200, ""))
        for path, method, expected in (("/index.html", "GET", 404), ("/metrics/x", "GET", 404),
                                       ("/metrics", "POST", 405), ("/metrics", "DELETE", 405)):
            with self.subTest(path=path, method=method):
                self.assertEqual(self.get(path, method)[0], expected)

    def test_a_stalled_scrape_does_not_hold_up_quit(self):
        stalled = socket.create_connection(("127.0.0.1", self.port))
        self.addCleanup(stalled.close)
        stalled.sendall(b"GET /metr")
        time.sleep(0.2)
        started = time.monotonic()
        self.pane.keys("q")
        self.assertEqual((wait_file(self.status, 5) or "").strip(), "0")
        self.assertLess(time.monotonic() - started, 1.5)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()

    def test_start_up_errors_before_the_screen(self):
        taken = "127.0.0.1:%d" % self.port
        # A malformed value is a command-line mistake (status 2 and the usage); an address and
        # port that cannot be bound end start-up (status 1 and the reason alone).
        for value, status, message in (
                (taken, 1, "listen %s: Address already in use" % taken),
                ("localhost:%d" % self.port, 2, "-metrics needs ADDR:PORT"),
                ("127.0.0.1", 2, "-metrics needs ADDR:PORT")):
            with self.subTest(value=value):
                # Without a terminal: the screen would be the next failure, so this status with
                # this message shows the check came first.
                r = subprocess.run([BINARY, "-demo", "-metrics", value], capture_output=True,
                                   text=True, stdin=subprocess.DEVNULL, timeout=10)
                self.assertEqual(r.returncode, status)
                self.assertTrue(r.stderr.startswith(message), r.stderr)
                first, rest = r.stderr.split("\n", 1)
                if status == 2:
                    self.assertTrue(rest.startswith("Usage of "), r.stderr)
                else:
                    self.assertEqual(rest, "", r.stderr)


class Scraped(unittest.TestCase):
    """Prometheus in the third host's namespace scrapes the program on the operator's address."""

    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=3), "prometheus", "promtool")
        cls.lab.build()
        cls.lab.announce(2)

    def setUp(self):
        self.home = program_home(self, "quorvel-metrics-")
        self.scraper = self.lab.hosts[2]
        self.target = "%s:%d" % (self.lab.operator_ip, PORT)

    def start_program(self):
        words = self.lab.exec_args() + ["env", *program_environment(self.home), BINARY,
                                         "-local", "-metrics", self.target]
        self.status = os.path.join(self.home, "status")
        pane = Pane.program(words, self.status, 150, 30, cwd=self.home)
        self.addCleanup(pane.close)
        return pane

    def start_prometheus(self):
        config = os.path.join(self.home, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\n"
                    "scrape_configs:\n  - job_name: quorvel\n    static_configs:\n"
                    "      - targets: ['%s']\n" % self.target)
        log = open(os.path.join(self.home, "prometheus.log"), "w")
        self.addCleanup(log.close)
        server = subprocess.Popen(
            self.lab.exec_args(self.scraper) + [
                "prometheus", "--config.file=" + config,
                "--storage.tsdb.path=" + os.path.join(self.home, "tsdb"),
                "--web.listen-address=127.0.0.1:9090", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)

        def stop():
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        self.addCleanup(stop)

    def fetch(self, ns, url):
        """The body at `url`, fetched from inside namespace `ns`."""
        code = ("import sys, urllib.request\n"
                "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())")
        r = subprocess.run(self.lab.exec_args(ns) + ["python3", "-c", code, url],
                           capture_output=True, text=True, timeout=20)
        return r.stdout if r.returncode == 0 else None

    def query(self, expr):
        """The instant vector of a PromQL expression as {ip or "": value}; None while Prometheus
        is not ready."""
        body = self.fetch(self.scraper, "http://127.0.0.1:9090/api/v1/query?query=" +
                          urllib.parse.quote(expr))
        if body is None:
            return None
        answer = json.loads(body)
        if answer.get("status") != "success":
            return None
        return {r["metric"].get("ip", ""): float(r["value"][1]) for r in answer["data"]["result"]}

    def wait_query(self, expr, predicate, what, timeout):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.query(expr)
            if last is not None and predicate(last):
                return last
            time.sleep(0.5)
        self.fail("timed out waiting for %s: %s gave %r" % (what, expr, last))

    def test_prometheus_sees_health_changes_and_rising_counters(self):
        lab = self.lab
        a, b = lab.host_ip(0), lab.host_ip(1)
        pane = self.start_program()
        pane.wait(lambda s: s.count(" OK ") >= 2, "two hosts OK on screen", 15)
        self.start_prometheus()
        self.wait_query("count_over_time(quorvel_build_info[1m])", lambda r: r.get("", 0) >= 2,
                        "two scrapes", 60)
        self.wait_query('quorvel_device_health{health="OK"} == 1',
                        lambda r: a in r and b in r, "both hosts OK", 20)
        sent = self.query("quorvel_device_probes_sent_total")
        answered = self.query("quorvel_device_probes_answered_total")
        self.wait_query("quorvel_device_probes_sent_total",
                        lambda r: r.get(a, 0) > sent[a] and r.get(b, 0) > sent[b],
                        "sent counters rising", 20)
        self.wait_query("quorvel_device_probes_answered_total",
                        lambda r: r.get(a, 0) > answered[a], "answered counter rising", 20)

        # The first host's link goes down: Prometheus sees its word become Down.
        lab.sw("link", "set", lab.host_port(0), "down")
        try:
            self.wait_query('quorvel_device_health{health="Down"} == 1', lambda r: a in r,
                            "the first host Down", 30)
            missed = self.query("quorvel_device_probes_missed_total")
            self.assertGreaterEqual(missed[a], 3)
            self.assertEqual(self.query('max_over_time(quorvel_device_health{health="OK"}[5m])')[a],
                             1, "it was OK before")
            self.assertEqual(self.query('quorvel_device_health{health="OK"}')[a], 0)
            self.assertEqual(self.query('quorvel_device_health{health="OK"}')[b], 1)
            self.assertGreaterEqual(self.query('quorvel_devices{health="Down"}')[""], 1)
            self.wait_query("quorvel_device_probes_missed_total",
                            lambda r: r.get(a, 0) > missed[a], "missed counter rising", 20)
            self.assertIsNone(self.query("quorvel_device_round_trip_seconds").get(a),
                              "no round trip while the newest probe missed")
        finally:
            lab.sw("link", "set", lab.host_port(0), "up")
        self.wait_query('quorvel_device_health{health="OK"} == 1', lambda r: a in r,
                        "the first host OK again", 30)

        # A page as Prometheus scrapes it passes promtool's checks.
        page = self.fetch(lab.operator, "http://%s/metrics" % self.target)
        self.assertIsNotNone(page)
        checked = promtool_check(page)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, "", ""))
        self.assertEqual(samples(page, "quorvel_adapter_info"),
                         {frozenset({("name", "eth0"), ("address", lab.operator_ip),
                                     ("range", lab.prefix)}): 1})

        # The server ends with the session, although Prometheus keeps its connection open.
        pane.keys("q")
        self.assertEqual((wait_file(self.status, 5) or "").strip(), "0", pane.screen())
        self.wait_query('up{job="quorvel"}', lambda r: r.get("") == 0, "the target down", 20)
        self.files_as_without_metrics()

    def files_as_without_metrics(self):
        """The inventory keeps its fields (no counters) and the event log its kinds of line."""
        cfg = os.path.join(self.home, "cfg", "quorvel")
        (folder,) = os.listdir(cfg)
        self.assertEqual(sorted(os.listdir(os.path.join(cfg, folder))),
                         ["devices.json", "events.log", "lock"])
        with open(os.path.join(cfg, folder, "devices.json")) as f:
            inventory = json.load(f)
        self.assertEqual(sorted(inventory), ["Devices", "Filter", "Order"])
        for ip, d in inventory["Devices"].items():
            self.assertEqual(sorted(d), ["Answered", "First", "IP", "Link", "MAC", "Name", "Star",
                                         "VIP"], ip)
        with open(os.path.join(cfg, folder, "events.log")) as f:
            events = [line.split("  ", 1)[1] for line in f.read().split("\n") if line]
        kinds = r"^(Started eth0 |10\.\S+ discovered |10\.\S+ +\S+ -> \S+$)"
        self.assertEqual([e for e in events if not re.match(kinds, e)], [])


# Characters that reorder the text around them in a terminal or an editor.
BIDI = set("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")


class HostileNames(unittest.TestCase):
    """Names that would steer the terminal of whoever reads the page: an adapter named with
    escape sequences (Linux takes any name of up to 15 bytes without "/", ":" or white space)
    and a host whose name in the hosts file holds BEL and a right-to-left override."""

    ADAPTER = "e\x1b[2J\x1b]0;t\x07\u009b"
    HOST = "cam\x07\u202eevil"

    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=1, link=cls.ADAPTER), "promtool")
        cls.lab.build({cls.lab.host_ip(0): cls.HOST})
        cls.lab.announce()

    def page(self, target):
        code = ("import sys, urllib.request\n"
                "sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1], timeout=5).read())")
        r = subprocess.run(self.lab.exec_args() + ["python3", "-c", code,
                                                    "http://%s/metrics" % target],
                           capture_output=True, timeout=20)
        return r.stdout if r.returncode == 0 else None

    def test_the_page_shows_them_as_the_screen_does(self):
        lab = self.lab
        home = program_home(self, "quorvel-metrics-")
        target = "%s:%d" % (lab.operator_ip, PORT)
        words = lab.exec_args() + ["env", *program_environment(home), BINARY, "-local",
                                   "-metrics", target]
        status = os.path.join(home, "status")
        pane = Pane.program(words, status, 150, 30, cwd=home)
        self.addCleanup(pane.close)
        named = lambda page: page and b'name="cam' in page  # noqa: E731
        deadline = time.monotonic() + 20
        page = None
        while time.monotonic() < deadline and not named(page):
            time.sleep(0.5)
            page = self.page(target)
        self.assertTrue(named(page), page)
        # Every line ends with a line feed; no other byte below 0x20 and no bidi control.
        self.assertEqual([b for b in page if b < 0x20 and b != 0x0a], [])
        text = page.decode()
        self.assertEqual(set(text) & BIDI, set())
        self.assertEqual([c for c in text if 0x7f <= ord(c) < 0xa0], [])
        self.assertEqual(samples(text, "quorvel_adapter_info"),
                         {frozenset({("name", "e [2J ]0;t  "), ("address", lab.operator_ip),
                                     ("range", lab.prefix)}): 1})
        names = [dict(labels)["name"] for labels in samples(text, "quorvel_device_info")]
        self.assertEqual(names, ["cam  evil"])
        checked = promtool_check(text)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, "", ""))
        pane.keys("q")
        self.assertEqual((wait_file(status, 5) or "").strip(), "0", pane.screen())


if __name__ == "__main__":
    unittest.main()
