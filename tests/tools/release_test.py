"""tools/release-key and tools/release on prebuilt files (--binary): keys, the manifest, the
signatures (checked by openssl, and against the RFC 8032 vectors) and the refusals. The
program's side of the same folder is tested by update_e2e.

    release_test.py SOURCE_DIR
"""
import base64
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE = None  # from the command line
VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vectors",
                       "rfc8032_ed25519.json")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def run(*words):
    return subprocess.run(words, capture_output=True, text=True, timeout=60)


def pem_of_seed(seed_hex):
    der = bytes.fromhex("302e020100300506032b657004220420" + seed_hex)
    return ("-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n"
            % base64.b64encode(der).decode())


class Release(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvel-release-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.key = os.path.join(self.dir, "release.pem")
        made = run(os.path.join(SOURCE, "tools", "release-key"), self.key)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.public = made.stdout.strip()
        self.asset = os.path.join(self.dir, "quorvel")
        with open(self.asset, "wb") as f:
            f.write(b"\x7fELF a build\n" * 100)

    def tool(self, *words):
        return run(os.path.join(SOURCE, "tools", "release"), *words)

    def openssl_verifies(self, message, signature_hex):
        path = os.path.join(self.dir, "m")
        with open(path, "wb") as f:
            f.write(message)
        with open(path + ".sig", "wb") as f:
            f.write(bytes.fromhex(signature_hex))
        return run("openssl", "pkeyutl", "-verify", "-rawin", "-inkey", self.key, "-in", path,
                   "-sigfile", path + ".sig").returncode == 0

    def test_key_pair(self):
        self.assertRegex(self.public, r"^[0-9a-f]{64}$")
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)
        der = subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-outform", "DER"],
                             capture_output=True, check=True).stdout
        self.assertEqual(der[-32:].hex(), self.public)
        shown = run(os.path.join(SOURCE, "tools", "release-key"), "--public", self.key)
        self.assertEqual(shown.stdout.strip(), self.public)
        # A second key never replaces the first.
        before = read(self.key)
        again = run(os.path.join(SOURCE, "tools", "release-key"), self.key)
        self.assertNotEqual(again.returncode, 0)
        self.assertIn("File exists", again.stderr)
        self.assertEqual(read(self.key), before)

    def test_folder_for_the_update_service(self):
        out = os.path.join(self.dir, "site")
        done = self.tool("0.1.3", self.key, "--out", out,
                         "--binary", "quorvel-linux-amd64=" + self.asset,
                         "--binary", "quorvel-windows-amd64.exe=" + self.asset)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "bin"))),
                         ["latest.json", "quorvel-linux-amd64", "quorvel-windows-amd64.exe"])
        data = read(self.asset, "rb")
        digest = hashlib.sha256(data).hexdigest()
        manifest = json.loads(read(os.path.join(out, "bin", "latest.json")))
        self.assertEqual(list(manifest), ["Version", "Files"])
        self.assertEqual(manifest["Version"], "0.1.3")
        for asset in ("quorvel-linux-amd64", "quorvel-windows-amd64.exe"):
            with self.subTest(asset):
                self.assertEqual(read(os.path.join(out, "bin", asset), "rb"), data)
                entry = manifest["Files"][asset]
                self.assertEqual(list(entry), ["Hash", "Signature"])
                self.assertEqual(entry["Hash"], digest)  # lower-case hex
                self.assertRegex(entry["Signature"], r"^[0-9a-f]{128}$")
                message = ("0.1.3 %s %s" % (asset, digest)).encode()
                self.assertTrue(self.openssl_verifies(message, entry["Signature"]))
                # Only that exact message: not with a line end, not over the raw digest.
                self.assertFalse(self.openssl_verifies(message + b"\n", entry["Signature"]))
                self.assertFalse(self.openssl_verifies(
                    ("0.1.3 %s " % asset).encode() + bytes.fromhex(digest), entry["Signature"]))

    def test_versions(self):
        cases = [("0.1.3", True), ("0.2rc1", True), ("1", True), ("0.2", True),
                 ("0.1.3-beta", True), ("0.1rc1", True), ("v0.1.3", False), ("0.1.03", False),
                 ("0.1.3rc1", False), ("", False), ("0.1.3 ", False), ("0.1.Rc1", False)]
        for version, accepted in cases:
            with self.subTest(version):
                done = self.tool(version, self.key, "--out", os.path.join(self.dir, "v"),
                                 "--binary", "quorvel-linux-amd64=" + self.asset)
                self.assertEqual(done.returncode == 0, accepted, done.stderr)
                if not accepted:
                    self.assertIn("is not a version the program accepts", done.stderr)

    def test_refusals_write_nothing(self):
        rsa = os.path.join(self.dir, "ec.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-out", rsa], check=True, capture_output=True)
        asset = "quorvel-linux-amd64=" + self.asset
        cases = [
            ("another kind of key", [rsa, "--binary", asset], "not an Ed25519 private key"),
            ("no key file", [self.asset + ".missing", "--binary", asset], "openssl pkey"),
            ("an unknown asset name", [self.key, "--binary", "quorvel=" + self.asset],
             "want quorvel-OS-ARCH=FILE"),
            ("a missing file", [self.key, "--binary", asset + ".missing"], "existing file"),
            ("a URL with a path", [self.key, "--url", "https://example.net/bin"], "--url"),
        ]
        for name, words, complaint in cases:
            with self.subTest(name):
                out = os.path.join(self.dir, name.replace(" ", "-"))
                done = self.tool("0.1.3", *words, "--out", out)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(complaint, done.stderr)
                self.assertFalse(os.path.exists(out))

    def test_signatures_match_rfc8032(self):
        sys.path.insert(0, os.path.join(SOURCE, "tools"))
        import release_keys
        for case in json.loads(read(VECTORS))["tests"]:
            if not case["message"]:
                continue  # openssl pkeyutl cannot sign an empty file; releases never are
            with self.subTest(case["name"]):
                key = os.path.join(self.dir, "vector.pem")
                with open(key, "w") as f:
                    f.write(pem_of_seed(case["secret_key"]))
                self.assertEqual(release_keys.public_key(key), case["public_key"])
                signature = release_keys.sign(key, bytes.fromhex(case["message"]), self.dir)
                self.assertEqual(signature, case["signature"])


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    if not shutil.which("openssl"):
        print("skipped: openssl is missing")
        sys.exit(77)
    unittest.main(verbosity=2)
