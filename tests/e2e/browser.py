"""A real browser for end-to-end tests: Debian's chromium, headless, driven over the DevTools
protocol on a pipe (--remote-debugging-pipe: JSON messages ended by a NUL byte on descriptors
3 and 4), so nothing beyond Python and the browser is needed, and no port is opened.

The browser resolves no host name at all and runs none of its background services, so it sends
nothing but what a test's page asks for, and a test only opens addresses it serves itself."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

# Everything that could reach out on its own: updates, sync, safe browsing, metrics, field
# trials; and any host name maps to nothing.
FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-default-apps", "--disable-extensions", "--disable-domain-reliability",
    "--disable-client-side-phishing-detection", "--disable-breakpad", "--no-pings",
    "--metrics-recording-only", "--disable-field-trial-config", "--mute-audio",
    "--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,"
    "CertificateTransparencyComponentUpdater,AutofillServerCommunication",
    "--remote-debugging-pipe",
]


def find_chromium():
    """The browser's path, or None."""
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Browser:
    def __init__(self, host, prefix=None):
        """Starts the browser, which reaches the address `host` and nothing else; inside `prefix`
        (an argument list such as `ip netns exec NS`) when one is given."""
        self.profile = tempfile.mkdtemp(prefix="quorvel-chromium-")
        to_browser, self._out = os.pipe()
        self._in, from_browser = os.pipe()
        words = [*(prefix or []), "sh", "-c", 'exec "$0" "$@" 3<&%d 4>&%d' % (to_browser,
                                                                            from_browser),
                 find_chromium(), *FLAGS, "--user-data-dir=" + self.profile,
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE " + host, "about:blank"]
        self.log = open(os.path.join(self.profile, "browser.log"), "w")
        self.process = subprocess.Popen(words, pass_fds=(to_browser, from_browser),
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=self.log)
        os.close(to_browser)
        os.close(from_browser)
        self._next = 0
        self._answers = {}
        self.events = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        pending = b""
        while True:
            chunk = os.read(self._in, 65536)
            if not chunk:
                break
            pending += chunk
            *messages, pending = pending.split(b"\0")
            with self._changed:
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        self._answers[message["id"]] = message
                    else:
                        self.events.append(message)
                self._changed.notify_all()
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    _closed = False

    def call(self, method, params=None, session=None, timeout=30):
        """Sends one command and returns its result; raises on an error answer."""
        with self._changed:
            self._next += 1
            number = self._next
        message = {"id": number, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._out, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._changed:
            while number not in self._answers:
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise RuntimeError("no answer to %s" % method)
                self._changed.wait(left)
            answer = self._answers.pop(number)
        if "error" in answer:
            raise RuntimeError("%s: %s" % (method, answer["error"]))
        return answer.get("result", {})

    def page(self, width, height):
        """A new tab of `width` x `height` CSS pixels."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})
        return Page(self, session["sessionId"], width, height)

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except (RuntimeError, OSError):
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._out)
        self._reader.join(5)
        os.close(self._in)
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    def __init__(self, browser, session, width, height):
        self.browser, self.session = browser, session
        for domain in ("Page", "Runtime", "Log"):
            self.call(domain + ".enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1,
                   "mobile": width < 600})

    def call(self, method, params=None):
        return self.browser.call(method, params, self.session)

    def events(self, method):
        """The parameters of this tab's events named `method` so far."""
        with self.browser._changed:
            return [e.get("params", {}) for e in self.browser.events
                    if e.get("sessionId") == self.session and e["method"] == method]

    def open(self, url):
        self.call("Page.navigate", {"url": url})

    def value(self, expression):
        """The value of a JavaScript expression in the page (promises awaited)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait(self, expression, what, timeout=10.0):
        """The first truthy value of `expression`, checked every 50 ms."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.value(expression)
            except RuntimeError as e:
                last = e
            if last and not isinstance(last, Exception):
                return last
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s: %r" % (what, last))

    def click(self, selector):
        """A real mouse click in the middle of the first element `selector` finds."""
        box = self.value("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                         " return [r.x + r.width / 2, r.y + r.height / 2]; })()"
                         % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                   "button": "left", "clickCount": 1})

    def type(self, selector, text):
        self.value("document.querySelector(%s).focus()" % json.dumps(selector))
        self.call("Input.insertText", {"text": text})

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
