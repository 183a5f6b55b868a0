"""tools/deps and the Makefile's package stamp, on this machine's real package database. Only
lists whose packages are all installed, or that name a package that exists nowhere, are used,
so nothing is ever installed; a user who cannot install is made with setpriv when root.

    deps_test.py SOURCE_DIR
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None  # from the command line
ABSENT = "quorvel-no-such-package"
NOBODY = pwd.getpwnam("nobody")


def read(path):
    with open(path) as f:
        return f.read()


class Deps(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvel-deps-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        # A PATH without sudo and apt-get: what a user on a minimal system has.
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for tool in ("bash", "env", "sed", "tr", "id", "dpkg-query", "dirname", "cmp", "cp",
                     "mkdir", "make"):
            found = shutil.which(tool)
            if found:
                os.symlink(found, os.path.join(self.bin, tool))
        # A copy the user can reach: the checkout may lie in root's own home.
        self.deps = os.path.join(self.dir, "deps")
        shutil.copy(os.path.join(SOURCE, "tools", "deps"), self.deps)
        os.chmod(self.deps, 0o755)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    def run_as_user(self, *words, cwd=None):
        """Runs `words` as a user who may not install (nobody when this is root), with the
        minimal PATH."""
        prefix = []
        if os.geteuid() == 0:
            prefix = ["setpriv", "--reuid=%d" % NOBODY.pw_uid, "--regid=%d" % NOBODY.pw_gid,
                      "--clear-groups"]
        return subprocess.run(prefix + ["env", "-i", "PATH=" + self.bin, *words], cwd=cwd,
                              capture_output=True, text=True, timeout=60)

    def test_lists(self):
        user = NOBODY.pw_name if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
        hint = ("deps: cannot install packages as %s; as root run: apt-get update && "
                "apt-get install -y --no-install-recommends " % user)
        cases = [
            ("all present", "bash coreutils\n", 0, "", ""),
            ("comments and blank lines", "# make cmake\n\nbash  # " + ABSENT + "\n\tcoreutils\n",
             0, "", ""),
            ("one missing", "bash\n%s dpkg\n" % ABSENT, 1, "deps: installing %s\n" % ABSENT,
             hint + ABSENT + "\n"),
            ("two missing, in list order", "%s-b\nbash %s-a\n" % (ABSENT, ABSENT), 1,
             "deps: installing %s-b %s-a\n" % (ABSENT, ABSENT),
             hint + "%s-b %s-a\n" % (ABSENT, ABSENT)),
        ]
        for name, text, status, out, err in cases:
            with self.subTest(name):
                done = self.run_as_user(self.deps, self.write("list", text))
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, out, err))

    def test_the_stamp_follows_the_package_list(self):
        tree = os.path.join(self.dir, "tree")
        shutil.copytree(os.path.join(SOURCE, "tools"), os.path.join(tree, "tools"))
        shutil.copy(os.path.join(SOURCE, "Makefile"), tree)
        os.chmod(self.dir, 0o777)  # the user writes build/ below
        subprocess.run(["chmod", "-R", "a+rwX", tree], check=True)
        packages = os.path.join(tree, "tools", "packages")
        stamp = os.path.join(tree, "build", ".deps")

        def make_deps(text):
            with open(packages, "w") as f:
                f.write(text)
            return self.run_as_user("make", "--no-print-directory", "deps", cwd=tree)

        done = make_deps("bash\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read(stamp), "bash\n")
        # A package added to the list is looked for again, and the stamp stays until it is in.
        done = make_deps("bash\n" + ABSENT + "\n")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("apt-get install -y --no-install-recommends " + ABSENT, done.stderr)
        self.assertEqual(read(stamp), "bash\n")
        done = make_deps("bash coreutils\n")
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)
        self.assertEqual(read(stamp), "bash coreutils\n")


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    if not shutil.which("dpkg-query"):
        print("skipped: not a Debian system (no dpkg-query)")
        sys.exit(77)
    unittest.main(verbosity=2)
