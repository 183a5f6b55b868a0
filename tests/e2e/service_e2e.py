"""A run without a terminal, as a service runs it, on the path a pager's alert takes: the program
with -headless (standard input from /dev/null, standard output into a file) serves -metrics to
Debian's Prometheus, which evaluates the shipped rules every second and hands its alerts to
Debian's Alertmanager, whose webhook is a small HTTP server of this test. The program, Prometheus,
Alertmanager and the receiver all run in the operator namespace of a network of namespaces and
talk over its loopback; every probe stays inside the namespaces this test creates."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from tmux import program_environment, program_home  # noqa: E402

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel")
RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                     "prometheus", "quorvel.rules.yml")
METRICS, PROMETHEUS, ALERTMANAGER, RECEIVER = 19120, 9090, 9093, 9099  # on the namespace's loopback

# The receiver: every webhook body as one line of its file.
RECEIVER_CODE = """
import http.server, sys
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[2], "ab") as f:
            f.write(body.replace(b"\\n", b" ") + b"\\n")
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Hook).serve_forever()
"""


class AlertPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=2), "prometheus",
                                   "prometheus-alertmanager")
        cls.lab.build()
        cls.lab.announce()

    def setUp(self):
        self.home = program_home(self, "quorvel-service-")
        self.vip = self.lab.host_ip(0)

    def path(self, name):
        return os.path.join(self.home, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def data_folder(self):
        return self.path(os.path.join("cfg", "quorvel", self.lab.operator_mac.replace(":", "") +
                                      self.lab.prefix.replace("/", "-") + "-auto"))

    def seed(self):
        """devices.json with the first host as a VIP."""
        folder = self.data_folder()
        os.makedirs(folder, mode=0o700)
        for parent in (self.path("cfg"), os.path.dirname(folder)):
            os.chmod(parent, 0o700)
        device = {"IP": self.vip, "MAC": self.lab.macs[0], "Name": "", "Link": "Ethernet",
                  "Star": False, "VIP": True, "Answered": True, "First": "2026-01-01T00:00:00Z"}
        self.write(os.path.join(folder, "devices.json"),
                   json.dumps({"Devices": {self.vip: device}, "Order": 0, "Filter": 0}))

    def start(self, name, words, **options):
        """Starts `words` in the operator namespace, its output into NAME.log; stopped (and
        waited for) when the test ends unless the test did it."""
        log = open(self.path(name + ".log"), "w")
        self.addCleanup(log.close)
        p = subprocess.Popen(self.lab.exec_args() + words, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=options.pop("stderr", log), **options)

        def stop():
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.addCleanup(stop)
        return p

    def start_program(self):
        env = dict(kv.split("=", 1) for kv in program_environment(self.home))
        env["PATH"] = os.environ["PATH"]
        self.errors = open(self.path("program.err"), "w")
        self.addCleanup(self.errors.close)
        return self.start("program", [BINARY, "-headless", "-local", "-metrics",
                                      "127.0.0.1:%d" % METRICS],
                          env=env, cwd=self.home, stderr=self.errors)

    def start_alerting(self):
        self.hooks = self.path("hooks")
        open(self.hooks, "w").close()
        self.start("receiver", ["python3", "-c", RECEIVER_CODE, str(RECEIVER), self.hooks])
        am = self.write("alertmanager.yml", """
global:
  resolve_timeout: 5s
route:
  receiver: test
  group_by: [alertname, ip]
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: test
    webhook_configs:
      - url: http://127.0.0.1:%d/
        send_resolved: true
""" % RECEIVER)
        self.start("alertmanager", [
            "prometheus-alertmanager", "--config.file=" + am,
            "--storage.path=" + self.path("am-data"),
            "--web.listen-address=127.0.0.1:%d" % ALERTMANAGER, "--cluster.listen-address=",
            "--log.level=warn"])
        config = self.write("prometheus.yml", """
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - %s
alerting:
  alertmanagers:
    - static_configs:
        - targets: ['127.0.0.1:%d']
scrape_configs:
  - job_name: quorvel
    static_configs:
      - targets: ['127.0.0.1:%d']
""" % (os.path.abspath(RULES), ALERTMANAGER, METRICS))
        self.start("prometheus", [
            "prometheus", "--config.file=" + config, "--storage.tsdb.path=" + self.path("tsdb"),
            "--web.listen-address=127.0.0.1:%d" % PROMETHEUS, "--rules.alert.resend-delay=1s",
            "--log.level=warn"])

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def wait_for(self, what, check, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = check()
            if found:
                return found
            time.sleep(0.25)
        self.fail("%s within %d s; receiver got: %s\nprogram printed: %s" % (
            what, timeout, self.read("hooks"), self.read("program.log")))

    def notice(self, status):
        """The first alert of a webhook body with that status: QuorvelVipDown of the VIP."""
        for line in self.read("hooks").splitlines():
            body = json.loads(line)
            for alert in body["alerts"]:
                labels = alert["labels"]
                if (alert["status"], labels["alertname"], labels.get("ip")) == (
                        status, "QuorvelVipDown", self.vip):
                    return alert
        return None

    def test_a_vip_going_down_pages_and_coming_back_resolves(self):
        self.seed()
        program = self.start_program()
        self.start_alerting()
        self.wait_for("the VIP OK", lambda: "VIP %s   Waiting -> OK" % self.vip
                      in self.read("program.log"), 20)
        # Up and OK, nothing has fired.
        self.assertIsNone(self.notice("firing"))
        self.lab.sw("link", "set", self.lab.host_port(0), "down")
        firing = self.wait_for("a firing QuorvelVipDown", lambda: self.notice("firing"), 60)
        self.assertEqual(firing["labels"]["severity"], "critical")
        self.assertEqual(firing["labels"]["job"], "quorvel")
        self.assertIn(self.vip, firing["annotations"]["summary"])
        self.assertIsNone(self.notice("resolved"), "resolved while the VIP is still away")
        self.lab.sw("link", "set", self.lab.host_port(0), "up")
        self.wait_for("a resolved QuorvelVipDown", lambda: self.notice("resolved"), 60)

        program.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(10), 0)
        self.assertEqual(self.read("program.err"), "")
        with open(os.path.join(self.data_folder(), "devices.json")) as f:
            devices = json.load(f)["Devices"]
        self.assertEqual(sorted(devices), sorted([self.vip, self.lab.host_ip(1)]))
        self.assertTrue(devices[self.vip]["VIP"])
        # Every event line went both ways, and standard output holds nothing else.
        printed = self.read("program.log")
        with open(os.path.join(self.data_folder(), "events.log")) as f:
            self.assertEqual(printed, f.read())
        self.assertIn("  VIP %s   OK -> Loss\n" % self.vip, printed)
        self.assertRegex(printed, r"  VIP %s   Loss -> Down\n" % self.vip.replace(".", r"\."))


if __name__ == "__main__":
    netlab.main("prometheus", "prometheus-alertmanager")
