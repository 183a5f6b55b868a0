"""Set-up of the self-update test: publishes version 0.1.3 (or VERSION) with tools/release, as
a publisher would, signed with the RFC 8032 TEST 1 secret key (public test data) and built for
the update service at http://127.0.0.1:PORT. The release folder lands in OUT/site.

    update_release.py OUT PORT [--only windows] [--version VERSION] [-- CMAKE_ARGS ...]
    (CMAKE_ARGS: the test build's compiler and flags)
"""
import base64
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
VECTORS = os.path.join(HERE, "..", "vectors", "rfc8032_ed25519.json")


def main():
    words = sys.argv[1:]
    extra = words[words.index("--") + 1:] if "--" in words else []
    out, port = os.path.abspath(words[0]), words[1]
    head = words[:words.index("--")] if "--" in words else words
    only = head[head.index("--only") + 1] if "--only" in head else "linux"
    version = head[head.index("--version") + 1] if "--version" in head else "0.1.3"
    os.makedirs(out, exist_ok=True)
    shutil.rmtree(os.path.join(out, "site"), ignore_errors=True)
    with open(VECTORS) as f:
        seed = json.load(f)["tests"][0]["secret_key"]
    # PKCS#8 wrapping of a raw Ed25519 seed, as PEM.
    der = bytes.fromhex("302e020100300506032b657004220420" + seed)
    key = os.path.join(out, "test1.pem")
    with open(key, "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n"
                % base64.b64encode(der).decode())
    url = "http://127.0.0.1:" + port
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "release"), version, key,
                           "--url", url, "--out", os.path.join(out, "site"),
                           "--build-dir", os.path.join(out, "build"), "--only", only, "--",
                           "-DQUORVEL_FORECAST_URL=" + url, *extra])
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
