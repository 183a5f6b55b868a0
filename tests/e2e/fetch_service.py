"""The HTTP and HTTPS servers of the Windows fetch tests, run as their own process (inside the
test's network namespace, on 127.0.0.1). Prints "ready HTTP_PORT HTTPS_PORT" once both listen.

    fetch_service.py FOLDER      (FOLDER takes the HTTPS server's self-signed certificate)

Plain HTTP:
    /body/N        200 with N bytes "x"
    /status/N      status N ("page" as the body, none for 204 and 304)
    /moved         302 to the absolute URL of /here;  /here: 200 "arrived"
    /relative      302 to "a/here?q=1" (a relative reference);  /a/here?q=1: 200 "relative"
    /loop          302 to /loop, forever
    /file          302 to file:///etc/hostname
    /headers       200, the request's header names, sorted, one per line
    /counted       200 announcing 1 GiB, written in 64 KiB pieces until the client goes away
    /sent          waits (up to 10 s) for /counted to end, then the bytes it wrote
    /slow          200, chunked, one byte every 50 ms for 5 s
    /hang          waits 5 s before answering
    /targets       the request targets so far, one per line (itself not included)
    /tls           how many requests the HTTPS server answered
HTTPS (self-signed certificate for 127.0.0.1): any path, 200 "secret".
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

lock = threading.Lock()
targets = []
counted = {"sent": None}
counted_done = threading.Condition(lock)
tls_served = [0]


class Plain(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path not in ("/targets", "/sent", "/tls"):
            with lock:
                targets.append(path)
        host = "http://127.0.0.1:%d" % self.server.server_address[1]
        if path.startswith("/body/"):
            self.reply(200, b"x" * int(path[6:]))
        elif path.startswith("/status/"):
            self.reply(int(path[8:]), b"page")
        elif path == "/moved":
            self.reply(302, headers=[("Location", host + "/here")])
        elif path == "/here":
            self.reply(200, b"arrived")
        elif path == "/relative":
            self.reply(302, headers=[("Location", "a/here?q=1")])
        elif path == "/a/here?q=1":
            self.reply(200, b"relative")
        elif path == "/loop":
            self.reply(302, headers=[("Location", "/loop")])
        elif path == "/file":
            self.reply(302, headers=[("Location", "file:///etc/hostname")])
        elif path == "/headers":
            self.reply(200, "".join(n + "\n" for n in sorted(self.headers.keys())).encode())
        elif path == "/counted":
            self.counted()
        elif path == "/sent":
            with counted_done:
                counted_done.wait_for(lambda: counted["sent"] is not None, timeout=10)
                self.reply(200, str(counted["sent"]).encode())
        elif path == "/slow":
            self.slow()
        elif path == "/hang":
            time.sleep(5)
            self.reply(200, b"late")
        elif path == "/targets":
            with lock:
                self.reply(200, "".join(t + "\n" for t in targets).encode())
        elif path == "/tls":
            with lock:
                self.reply(200, str(tls_served[0]).encode())
        else:
            self.reply(404, b"none")

    def counted(self):
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 30))
        self.end_headers()
        sent = 0
        piece = b"x" * 65536
        try:
            while sent < 1 << 30:
                self.wfile.write(piece)
                sent += len(piece)
        except OSError:
            pass
        with counted_done:
            counted["sent"] = sent
            counted_done.notify_all()
        self.close_connection = True

    def slow(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        start = time.monotonic()
        try:
            while time.monotonic() - start < 5:
                time.sleep(0.05)
                self.wfile.write(b"1\r\nx\r\n")
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        self.close_connection = True


class Secure(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with lock:
            tls_served[0] += 1
        self.send_response(200)
        self.send_header("Content-Length", "6")
        self.end_headers()
        self.wfile.write(b"secret")


def certificate(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    return cert, key


def main():
    cert, key = certificate(sys.argv[1])
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Plain)
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Secure)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    threading.Thread(target=secure.serve_forever, daemon=True).start()
    print("ready %d %d" % (plain.server_address[1], secure.server_address[1]), flush=True)
    plain.serve_forever()


if __name__ == "__main__":
    main()
