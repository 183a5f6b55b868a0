"""A small HTTP service for the update test, run as its own process (inside the test's network
namespace): answers GET with the file below ROOT named by the request path (the query is not
part of the name), 404 when there is none, and appends every request line's path and query to
LOG as it arrives. Prints "ready" once it listens.

    update_service.py ROOT PORT LOG [--slow PATH=SECONDS ...]
"""
import argparse
import http.server
import os
import threading
import time
import urllib.parse


def handler(root, log, slow):
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with lock, open(log, "a") as f:
                f.write(self.path + "\n")
            path = urllib.parse.urlsplit(self.path).path
            time.sleep(slow.get(path, 0))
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
    a = parser.parse_args()
    slow = {p: float(s) for p, s in (item.split("=", 1) for item in a.slow)}
    root = os.path.abspath(a.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port),
                                             handler(root, a.log, slow))
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
