"""The status page of the real binary in a real browser (Debian's chromium, headless): the demo
on loopback beside its screen in tmux, and a real session in a network of namespaces, where the
browser runs in the operator's namespace. Screenshots of the phone and wall layouts are kept in
the output folder (the second argument). Nothing here sends traffic outside loopback and the
test's namespaces; the browser resolves no names and opens nothing but the program's page."""
import json
import os
import re
import shutil
import socket
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from browser import Browser, find_chromium  # noqa: E402
from tmux import Pane, program_environment, program_home, quit_program, wait_file  # noqa: E402

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel")
OUTPUT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/web")
PORT = 19120  # inside the test's namespaces
XSS = "<img/src=x/onerror=alert(1)>"  # a name a hosts file can hold: no white space

# The screen's columns: header, width, whether cut to it, separator before it.
COLUMNS = [("", 2, True, ""), ("IP address", 15, True, " "), ("Host", 14, True, " "),
           ("Health", 7, True, " "), ("RTT", 6, False, " "), ("Loss", 5, False, " "),
           ("Link", 9, True, "  "), ("Manufacturer", 16, True, "  "), ("MAC", 17, False, "  "),
           ("Clean", 13, True, "  "), ("First seen", 16, False, "  ")]
# What stays the same from one second to the next (not round trip, loss or clean time).
STEADY = [0, 1, 2, 3, 6, 7, 8, 10]

PALETTE = {"bright": "rgb(234, 240, 250)", "muted": "rgb(156, 175, 197)",
           "bad": "rgb(255, 81, 104)", "warn": "rgb(255, 210, 105)"}

# The page's table as data: per row its cells' texts and its text colour.
ROWS = ("[...document.querySelectorAll('#rows tr')].map(tr => ({ip: tr.dataset.ip, "
        "colour: getComputedStyle(tr).color, cells: [...tr.cells].map(td => td.textContent)}))")
LOST = "!document.getElementById('lost').hidden"
SHOWN_HEADERS = ("[...document.querySelectorAll('thead th')].filter(th => "
                 "getComputedStyle(th).display !== 'none').map(th => th.textContent)")
# A phone's browser zooms out to fit a page wider than its screen: compare with the screen's width.
NO_SIDEWAYS_SCROLL = ("document.documentElement.scrollWidth <= %d && "
                      "document.body.scrollWidth <= %d && window.innerWidth === %d")

# The documented shape of /api/v1/status, version 1.
TEXT, NUMBER, FLAG = str, (int, float), bool
DEVICE = {"ip": TEXT, "name": TEXT, "label": TEXT, "mac": TEXT, "manufacturer": TEXT, "link": TEXT,
          "favourite": FLAG, "vip": FLAG, "health": TEXT, "rtt": TEXT, "rtt_ms": (int, None),
          "loss": TEXT, "loss_ratio": (NUMBER, None), "clean": TEXT,
          "clean_seconds": (int, None), "first": TEXT, "samples": [int]}
SHAPE = {"version": int, "program": {"name": TEXT, "version": TEXT, "revision": TEXT},
         "time": TEXT, "demo": FLAG,
         "adapter": {"name": TEXT, "address": TEXT, "link": TEXT, "range": TEXT},
         "paused": FLAG, "warning": TEXT,
         "counts": {"devices": int, "ok": int, "unconfirmed": int, "alerts": int, "alert": TEXT},
         "devices": [DEVICE], "events": [TEXT]}
WORDS = {"OK", "Slow", "Loss", "Down", "Silent", "Error", "Missing", "Waiting"}
RFC3339 = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$"


def mismatches(value, shape, where="$"):
    """Where `value` differs from `shape`: a dict of member shapes (exactly these members), a
    one-element list (every element of that shape), a type, or a tuple of choices (None for
    null). bool is not taken for a number."""
    if isinstance(shape, dict):
        if not isinstance(value, dict):
            return ["%s: not an object" % where]
        if sorted(value) != sorted(shape):
            return ["%s: members %s, not %s" % (where, sorted(value), sorted(shape))]
        return [m for k in shape for m in mismatches(value[k], shape[k], where + "." + k)]
    if isinstance(shape, list):
        if not isinstance(value, list):
            return ["%s: not an array" % where]
        return [m for i, v in enumerate(value) for m in mismatches(v, shape[0], "%s[%d]" % (where, i))]
    choices = shape if isinstance(shape, tuple) else (shape,)
    for choice in choices:
        if choice is None and value is None:
            return []
        if isinstance(choice, tuple) and not mismatches(value, choice, where):
            return []
        if isinstance(choice, type) and isinstance(value, choice) and \
                (choice is bool or not isinstance(value, bool)):
            return []
    return ["%s: %r is not %s" % (where, value, shape)]


def screen_cells(line):
    """The cells of a table line on the screen, after its first column (the marker's)."""
    out, x = [], 1
    for header, width, _, separator in COLUMNS:
        x += len(separator)
        out.append(line[x:x + width].rstrip() if x < len(line) else "")
        x += width
    return out


def on_screen(cells):
    """A page row's cells as the screen's columns show them: cut where the screen cuts."""
    return [text[:width] if cut else text for text, (_, width, cut, _) in zip(cells, COLUMNS)]


def screen_row(screen, ip):
    for line in screen.split("\n"):
        if (" %s " % ip) in line[:20]:
            return screen_cells(line)
    return None


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def missing():
    if not shutil.which("tmux"):
        return "tmux is missing"
    if not find_chromium():
        return "chromium is missing"
    return None


class Demo(unittest.TestCase):
    def setUp(self):
        why = missing()
        if why:
            self.skipTest(why)
        self.home = program_home(self, "quorvel-web-")
        self.port = free_loopback_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.pane = self.start_program()
        self.browser = Browser("127.0.0.1")
        self.addCleanup(self.browser.close)

    def start_program(self):
        # 150 columns: the screen shows every column.
        words = ["env", *program_environment(self.home), BINARY, "-demo", "-metrics",
                 "127.0.0.1:%d" % self.port]
        pane = Pane.program(words, os.path.join(self.home, "status"), 150, 40, cwd=self.home)
        self.addCleanup(pane.close)
        pane.wait_for("Encoder")
        return pane

    def open(self, width=1920, height=1080):
        page = self.browser.page(width, height)
        page.open(self.url + "/")
        page.wait("document.querySelectorAll('#rows tr').length === 9", "nine rows")
        return page

    def get(self, path, method="GET"):
        request = urllib.request.Request(self.url + path, method=method)
        try:
            with urllib.request.urlopen(request, timeout=5) as r:
                return r.status, r.headers, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read().decode()

    def test_rows_say_what_the_screen_says(self):
        page = self.open()
        self.assertTrue(page.value("document.getElementById('lost').hidden"))
        # The Encoder's word changes now and then: compare until a moment where both agree.
        deadline = time.monotonic() + 10
        while True:
            rows = page.value(ROWS)
            screen = self.pane.screen()
            shown = {r["ip"]: screen_row(screen, r["ip"]) for r in rows}
            differ = [(r["ip"], [on_screen(r["cells"])[i] for i in STEADY],
                       shown[r["ip"]] and [shown[r["ip"]][i] for i in STEADY]) for r in rows
                      if not shown[r["ip"]] or any(on_screen(r["cells"])[i] != shown[r["ip"]][i]
                                                   for i in STEADY)]
            if not differ or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(differ, [])
        self.assertEqual([r["ip"] for r in rows], ["192.168.1.%d" % (20 + i) for i in range(9)])
        marks = {r["cells"][2]: r["cells"][0] for r in rows}
        self.assertEqual(marks["FOH-console"], "*")
        self.assertEqual(marks["Encoder"], "!")
        self.assertEqual(sorted(m for m in marks.values() if m), ["!", "*"])
        # The show's stagebox: its label as the host, and missing from the start.
        self.assertEqual(rows[-1]["cells"][2:4], ["Stagebox-L", "Missing"])
        for r in rows:
            with self.subTest(host=r["cells"][2]):
                health = r["cells"][3]
                self.assertIn(health, WORDS, "health is a word")
                tone = ("bad" if health in ("Down", "Loss", "Slow", "Error", "Missing") else
                        "muted" if health != "OK" else "warn" if r["cells"][0] else "bright")
                self.assertEqual(r["colour"], PALETTE[tone])
        self.assertEqual(page.value("document.getElementById('network').textContent"),
                         "DEMO  192.168.1.10  Ethernet  Stage")
        title = page.value("document.querySelector('.title').textContent")
        self.assertTrue(title.startswith("Quorvel  v"), title)
        self.assertIn(self.pane.lines()[0].strip().split("  ")[1].strip(), title)
        self.assertEqual(page.events("Runtime.exceptionThrown"), [])

    @staticmethod
    def down_and_back(changes, skip):
        """When the word became Down and then OK again, after the first `skip` changes; None
        before that has happened."""
        down = next((t for t, w in changes[skip:] if w == "Down"), None)
        if down is None:
            return None
        back = next((t for t, w in changes[skip:] if w == "OK" and t > down), None)
        return None if back is None else (down, back)

    def test_the_encoder_goes_down_and_back_within_two_refreshes_of_the_screen(self):
        page = self.open()
        word = "document.querySelector('#rows tr[data-ip=\"192.168.1.23\"] .c4').textContent"
        changes = {"screen": [], "page": []}  # (when, word) at each change of the word
        deadline = time.monotonic() + 45
        while time.monotonic() < deadline and not self.down_and_back(changes["page"], 2):
            now = time.monotonic()
            words = {"screen": screen_row(self.pane.screen(), "192.168.1.23")[3],
                     "page": page.value(word)}
            for where, w in words.items():
                if not changes[where] or changes[where][-1][1] != w:
                    changes[where].append((now, w))
            time.sleep(0.05)
        # The first change seen on the screen is a full one (the first word was there before).
        screen = self.down_and_back(changes["screen"], 1)
        self.assertIsNotNone(screen, changes)
        after = [c for c in changes["page"] if c[0] >= screen[0] - 0.2]
        page_times = self.down_and_back([(0, "")] + after, 0)
        self.assertIsNotNone(page_times, changes)
        for what, late in (("Down", page_times[0] - screen[0]), ("OK", page_times[1] - screen[1])):
            with self.subTest(word=what):
                # Two refreshes of a second each, and this loop's poll of both sides.
                self.assertLessEqual(late, 2.1, changes)
        # When the Encoder is down, the summary band says what the screen's says.
        page.wait(word + " === 'Down'", "the Encoder Down", 20)
        band = page.value("document.getElementById('summary').textContent")
        self.assertRegex(band, r"^2 alerts   VIP 192\.168\.1\.23 (Down|Loss)    \|    7 OK   "
                               r"0 unconfirmed$")
        self.assertEqual(page.value("getComputedStyle(document.getElementById('summary'))"
                                    ".backgroundColor"), PALETTE["bad"])

    def test_sorting_filtering_and_the_quality_graph(self):
        page = self.open()
        hosts = "[...document.querySelectorAll('#rows tr .c3')].map(td => td.textContent)"
        page.click('th[data-key="name"]')
        names = ["Audio-DSP", "Camera-01", "Encoder", "FOH-console", "Gateway", "Playback",
                 "Stage-AP", "Stagebox-L", "Studio-Mac"]
        self.assertEqual(page.value(hosts), names)
        page.click('th[data-key="name"]')
        self.assertEqual(page.value(hosts), names[::-1])
        page.click('th[data-key="marks"]')
        self.assertEqual(page.value(hosts)[:2], ["Encoder", "FOH-console"])
        page.type("#filter", "wi-fi")
        self.assertEqual(len(page.value(hosts)), 4)
        page.wait("document.querySelectorAll('#rows tr').length === 4", "still filtered", 3)
        page.value("document.getElementById('filter').select()")
        page.type("#filter", "enc")
        self.assertEqual(page.value(hosts), ["Encoder"])
        self.assertIn("1 visible", page.value("document.getElementById('view').textContent"))
        # The filter stays through refreshes, and the only row is the selected one.
        time.sleep(1.5)
        self.assertEqual(page.value(hosts), ["Encoder"])
        page.click("#rows tr")
        # The screen's detail band for the same host: the Encoder is the fourth row there.
        for _ in range(3):
            self.pane.keys("Down")
        band = "192.168.1.23   Wi-Fi   00:1b:63:00:01:03   Apple, Inc."
        self.pane.wait_for(band)
        self.assertEqual(page.value("document.getElementById('identity').textContent"), band)
        # 60 cells once the demo's 56 made-up checks have grown by four; the Encoder misses.
        graph = ("[...document.querySelectorAll('#graph .cell')].map(c => c.classList.contains"
                 "('missed') ? -1 : c.firstChild.className)")
        page.wait("document.querySelectorAll('#graph .cell').length === 60", "60 checks", 10)
        page.wait("document.querySelectorAll('#graph .missed').length > 0", "a missed check", 20)
        cells, samples = page.value("[%s, state.doc.devices.find(d => d.ip === '192.168.1.23')"
                                    ".samples.slice(-60)]" % graph)
        expected = [-1 if v < 0 else "bar " + ("bad" if v >= 100 else "warn" if v >= 45 else
                                               "good") for v in samples]
        self.assertEqual(cells, expected)
        self.assertEqual(page.value("document.querySelector('#detail .muted').textContent"),
                         "Quality   /   last 60 checks   /   faster ↑   missed ×")

    def test_phone_and_wall_screen(self):
        os.makedirs(OUTPUT, exist_ok=True)
        for width, height, headers in (
                (375, 667, ["", "IP address", "Host", "Health", "RTT", "Loss"]),
                (1920, 1080, [c[0] for c in COLUMNS])):
            with self.subTest(width=width):
                page = self.open(width, height)
                self.assertEqual(page.value(SHOWN_HEADERS), headers)
                self.assertTrue(page.value(NO_SIDEWAYS_SCROLL % (width, width, width)),
                                page.value("[document.documentElement.scrollWidth, "
                                           "window.innerWidth]"))
                # Every cell shown ends inside the screen.
                self.assertTrue(page.value(
                    "[...document.querySelectorAll('td, th')].every(c => "
                    "getComputedStyle(c).display === 'none' || "
                    "c.getBoundingClientRect().right <= %d)" % width))
                if width == 1920:
                    # On the wall every text but the host fits its column whole.
                    self.assertEqual(page.value(
                        "[...document.querySelectorAll('td:not(.c3)')].filter(c => "
                        "c.scrollWidth > c.clientWidth).map(c => c.textContent)"), [])
                page.click("#rows tr:nth-child(4)")
                page.wait("document.querySelectorAll('#graph .cell').length === 60", "60 checks")
                time.sleep(0.3)
                page.screenshot(os.path.join(OUTPUT, "status-%dx%d.png" % (width, height)))
                self.assertEqual(page.events("Runtime.exceptionThrown"), [])
                self.assertEqual([e for e in page.events("Log.entryAdded")
                                  if e["entry"]["level"] == "error"], [])

    def test_connection_lost_after_quit_and_back(self):
        page = self.open()
        quit_program(self, self.pane)
        started = time.monotonic()
        page.wait(LOST, "Connection lost", 5)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(page.value("document.getElementById('lost').textContent"),
                         "Connection lost")
        self.assertTrue(page.value("getComputedStyle(document.getElementById('lost')).display"
                                   " !== 'none'"))
        self.pane = self.start_program()
        page.wait("!(%s)" % LOST, "connected again", 5)
        page.wait("document.querySelectorAll('#rows tr').length === 9", "nine rows again")

    def test_headers_methods_and_document_shape(self):
        for path, kind in (("/", "text/html; charset=utf-8"),
                           ("/status.js", "text/javascript; charset=utf-8"),
                           ("/status.css", "text/css; charset=utf-8"),
                           ("/favicon.svg", "image/svg+xml"),
                           ("/api/v1/status", "application/json")):
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], kind)
                self.assertEqual(headers["Content-Security-Policy"], "default-src 'self'")
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                self.assertEqual(headers["Referrer-Policy"], "no-referrer")
                self.assertEqual(headers.get("Cache-Control"),
                                 "no-store" if path.startswith("/api/") else None)
                self.assertEqual(self.get(path, "HEAD")[0], 200)
                self.assertEqual(self.get(path, "POST")[0], 405)
                self.assertEqual(self.get(path, "PUT")[0], 405)
        total = sum(len(self.get(p)[2].encode()) for p in ("/", "/status.js", "/status.css"))
        self.assertLess(total, 64 * 1024, "tens of kilobytes")
        doc = json.loads(self.get("/api/v1/status?ignored=1")[2])
        self.assertEqual(mismatches(doc, SHAPE), [])
        self.assertEqual(doc["version"], 1)
        self.assertEqual(doc["demo"], True)
        self.assertRegex(doc["time"], RFC3339)
        self.assertEqual(len(doc["devices"]), 9)
        for d in doc["devices"]:
            with self.subTest(ip=d["ip"]):
                self.assertIn(d["health"], WORDS)
                self.assertRegex(d["first"], RFC3339)
                self.assertLessEqual(len(d["samples"]), 60)
                self.assertGreaterEqual(len(d["samples"]), 56)
        self.assertEqual(doc["counts"]["devices"], 9)
        self.assertEqual(doc["counts"]["ok"] + doc["counts"]["unconfirmed"] +
                         doc["counts"]["alerts"], 9)
        for line in doc["events"]:
            self.assertRegex(line, r"^\S+  (VIP )?192\.168\.1\.2\d ")


class Namespaces(unittest.TestCase):
    """A real session in a network of namespaces, and the browser in the operator's."""

    @classmethod
    def setUpClass(cls):
        why = missing()
        if why:
            raise unittest.SkipTest(why)
        cls.lab = netlab.for_class(cls, lambda: netlab.Lab(hosts=2))
        cls.lab.build(names={cls.lab.host_ip(0): XSS})
        cls.lab.announce()

    def test_a_host_down_and_a_name_made_of_markup(self):
        lab = self.lab
        home = program_home(self, "quorvel-web-")
        target = "%s:%d" % (lab.operator_ip, PORT)
        words = lab.exec_args() + ["env", *program_environment(home), BINARY, "-local",
                                   "-metrics", target]
        pane = Pane.program(words, os.path.join(home, "status"), 150, 30, cwd=home)
        self.addCleanup(pane.close)
        pane.wait(lambda s: s.count(" OK ") >= 2, "two hosts OK on screen", 20)
        browser = Browser(lab.operator_ip, prefix=lab.exec_args())
        self.addCleanup(browser.close)
        page = browser.page(1920, 1080)
        page.open("http://%s/" % target)
        page.wait("document.querySelectorAll('#rows tr').length === 2", "two rows", 10)
        name = ("document.querySelector('#rows tr[data-ip=\"%s\"] .c3').textContent"
                % lab.host_ip(0))
        page.wait("%s === %s" % (name, json.dumps(XSS)), "the name as text", 15)
        self.assertEqual(page.value("document.images.length"), 0)
        page.click("#rows tr")
        page.wait("document.getElementById('times').textContent.endsWith(%s)" % json.dumps(XSS),
                  "the name in the detail pane")

        # The second host's link goes down: Down on the page within 2 s of the screen.
        b = lab.host_ip(1)
        word = "document.querySelector('#rows tr[data-ip=\"%s\"] .c4').textContent" % b
        lab.sw("link", "set", lab.host_port(1), "down")
        try:
            down = {}
            deadline = time.monotonic() + 30
            while len(down) < 2 and time.monotonic() < deadline:
                now = time.monotonic()
                row = screen_row(pane.screen(), b)
                if row and row[3] == "Down":
                    down.setdefault("screen", now)
                if page.value(word) == "Down":
                    down.setdefault("page", now)
                time.sleep(0.05)
            self.assertEqual(sorted(down), ["page", "screen"], pane.screen())
            self.assertLessEqual(down["page"] - down["screen"], 2.0 + 0.1, down)
        finally:
            lab.sw("link", "set", lab.host_port(1), "up")
        page.wait(word + " === 'OK'", "the host OK again", 30)

        self.assertEqual(page.events("Page.javascriptDialogOpening"), [])
        self.assertEqual(page.events("Runtime.exceptionThrown"), [])
        self.assertEqual([e for e in page.events("Log.entryAdded")
                          if e["entry"]["level"] == "error"], [])
        self.assertEqual(page.value("document.images.length"), 0)
        quit_program(self, pane)
        page.wait(LOST, "Connection lost", 5)


if __name__ == "__main__":
    unittest.main()
