"""A small HTTP service for the update test, run as its own process (inside the test's network
namespace): answers GET with the file below ROOT named by the request path (the query is not
part of the name), 404 when there is none, and appends every request line's path and query to
LOG as it arrives. Prints "ready" once it listens. With --next, once the answer to PATH has
been sent, the files come from NEXT instead (a newer release published meanwhile).

    update_service.py ROOT PORT LOG [--slow PATH=SECONDS ...] [--next PATH=NEXT]
"""
import argparse
import http.server
import os
import threading
import time
import urllib.parse


def handler(root, log, slow, after=None, next_root=None):
    lock = threading.Lock()
    roots = [root]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with lock, open(log, "a") as f:
                f.write(self.path + "\n")
            path = urllib.parse.urlsplit(self.path).path
            time.sleep(slow.get(path, 0))
            with lock:
                root = roots[0]
            self.answer(root, path)
            if path == after:
                with lock:
                    roots[0] = next_root

        def answer(self, root, path):
            name = os.path.normpath(os.path.join(root, path.lstrip("/")))
            if not name.startswith(root + os.sep) or not os.path.isfile(name):
                self.send_error(404)
                return
            with open(name, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("port", type=int)
    parser.add_argument("log")
    parser.add_argument("--slow", action="append", default=[],
                        help="PATH=SECONDS: hold back the answer to PATH")
    parser.add_argument("--next", help="PATH=NEXT: serve from NEXT once PATH was answered")
    a = parser.parse_args()
    slow = {p: float(s) for p, s in (item.split("=", 1) for item in a.slow)}
    root = os.path.abspath(a.root)
    after, _, next_root = (a.next or "").partition("=")
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", a.port),
        handler(root, a.log, slow, after or None, os.path.abspath(next_root) if after else None))
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
