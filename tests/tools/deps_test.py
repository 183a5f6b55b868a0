"""tools/deps, ./run and the Makefile's package stamps. Nothing is ever installed: the lists
used either hold only installed packages or name one that exists nowhere (on this machine's real
package database), or a stand-in dpkg-query reports which packages are installed, and the
command that would install them never runs with the real apt-get. The user who cannot install
is made with setpriv when root, with a PATH that has neither sudo nor apt-get.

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
TOOLS = ("bash", "env", "sed", "tr", "id", "dpkg-query", "dirname", "cmp", "cp", "cat", "mkdir",
         "make")

# Answers `dpkg-query -W -f=FORMAT PACKAGE` as dpkg-query does ("ii " for an installed package)
# from a file of installed package names, one a line.
FAKE_DPKG_QUERY = """\
#!/bin/bash
for package; do :; done
while read -r name; do
  [ "$name" != "$package" ] || { printf 'ii '; exit 0; }
done < "$QUORVEL_INSTALLED"
echo "dpkg-query: no packages found matching $package" >&2
exit 1
"""


def read(path):
    with open(path) as f:
        return f.read()


def names(*lists):
    """The package names of list files, each once, in order."""
    found = []
    for path in lists:
        for line in read(path).splitlines():
            found += [n for n in line.split("#")[0].split() if n not in found]
    return found


class Deps(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvel-deps-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.user = NOBODY.pw_name if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
        self.bin = self.make_path("bin", TOOLS)
        # A copy the user can reach: the checkout may lie in root's own home.
        self.tools = os.path.join(self.dir, "tools")
        shutil.copytree(os.path.join(SOURCE, "tools"), self.tools)
        self.deps = os.path.join(self.tools, "deps")

    def make_path(self, name, tools, scripts=None):
        """A folder for PATH with links to the system's `tools` and the `scripts` given."""
        folder = os.path.join(self.dir, name)
        os.mkdir(folder)
        for tool in tools:
            found = shutil.which(tool)
            if found:
                os.symlink(found, os.path.join(folder, tool))
        for tool, text in (scripts or {}).items():
            self.write(os.path.join(name, tool), text, 0o755)
        return folder

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def run_as_user(self, *words, cwd=None, path=None, env=()):
        """Runs `words` as a user who may not install (nobody when this is root), with the
        minimal PATH."""
        prefix = []
        if os.geteuid() == 0:
            prefix = ["setpriv", "--reuid=%d" % NOBODY.pw_uid, "--regid=%d" % NOBODY.pw_gid,
                      "--clear-groups"]
        return subprocess.run(prefix + ["env", "-i", "PATH=" + (path or self.bin), *env, *words],
                              cwd=cwd, capture_output=True, text=True, timeout=60)

    def hint(self, packages, tools=None):
        """The one line that a user who cannot install gets."""
        return ("deps: cannot install packages as %s; as root run: apt-get update && %s %s\n"
                % (self.user, os.path.join(tools or self.tools, "apt-install"),
                   " ".join(packages)))

    def test_lists(self):
        cases = [
            ("all present", ["bash coreutils\n"], 0, ""),
            ("comments and blank lines", ["# make cmake\n\nbash  # " + ABSENT + "\n\tcoreutils\n"],
             0, ""),
            ("one missing", ["bash\n%s dpkg\n" % ABSENT], 1, self.hint([ABSENT])),
            ("two missing, in list order", ["%s-b\nbash %s-a\n" % (ABSENT, ABSENT)], 1,
             self.hint([ABSENT + "-b", ABSENT + "-a"])),
            ("two lists, each package once",
             ["%s-b bash\n" % ABSENT, "%s-a %s-b\n" % (ABSENT, ABSENT)], 1,
             self.hint([ABSENT + "-b", ABSENT + "-a"])),
        ]
        for name, texts, status, err in cases:
            with self.subTest(name):
                lists = [self.write("list%d" % i, text) for i, text in enumerate(texts)]
                done = self.run_as_user(self.deps, *lists)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, "", err))

    def test_the_suggested_command_installs_with_service_starts_refused(self):
        if os.geteuid() != 0:
            self.skipTest("the suggested command runs as root")
        done = self.run_as_user(self.deps, self.write("list", ABSENT + "\n"))
        command = done.stderr.split("as root run: ", 1)[1]
        # apt-get stands in for itself: it notes its arguments and, when it installs, what the
        # machine's policy-rc.d answers to a service start at that moment.
        log = os.path.join(self.dir, "apt.log")
        apt_get = ('#!/bin/sh\necho "$*" >>%s\n[ "$1" = update ] || '
                   '{ /usr/sbin/policy-rc.d quorvel start; echo "start $?" >>%s; }\n' % (log, log))
        path = self.make_path("root-bin", ("sh",), {"apt-get": apt_get})
        ran = subprocess.run(["bash", "-c", command], env={"PATH": path + ":/usr/bin:/bin"},
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(read(log), "update\ninstall -y --no-install-recommends %s\nstart 101\n"
                         % ABSENT)

    def test_the_demo_asks_only_for_the_build_packages(self):
        """./run with a stand-in dpkg-query, in a copy of the set-up files: the demo names the
        build's list alone, the tests both, in one line; once the build's packages are in, the
        demo goes on to make (and stops at cmake, which this PATH lacks) without a word about
        packages."""
        tree = os.path.join(self.dir, "tree")
        os.mkdir(tree)
        shutil.copytree(self.tools, os.path.join(tree, "tools"))
        for name in ("run", "Makefile"):
            shutil.copy(os.path.join(SOURCE, name), tree)
        subprocess.run(["chmod", "-R", "a+rwX", tree], check=True)
        build = names(os.path.join(tree, "tools", "packages-build"))
        tests = [n for n in names(os.path.join(tree, "tools", "packages-test")) if n not in build]
        self.assertIn("make", build)
        for package in ("wine", "g++-mingw-w64-x86-64-posix", "clang-19", "prometheus",
                        "lintian", "libgtest-dev"):
            self.assertIn(package, tests)
        path = self.make_path("fake-bin", [t for t in TOOLS if t != "dpkg-query"],
                              {"dpkg-query": FAKE_DPKG_QUERY})
        installed = self.write("installed", "")
        tools = os.path.join(tree, "tools")
        cases = [
            ("nothing installed", "demo", [], 1, "", self.hint(build, tools)),
            ("nothing installed", "test", [], 1, "", self.hint(build + tests, tools)),
            ("the build's installed", "test", build, 1, "", self.hint(tests, tools)),
        ]
        for name, target, present, status, out, err in cases:
            with self.subTest(name, target=target):
                with open(installed, "w") as f:
                    f.write("".join(n + "\n" for n in present))
                done = self.run_as_user("./run", target, cwd=tree, path=path,
                                        env=["QUORVEL_INSTALLED=" + installed])
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, out, err))
                self.assertFalse(os.path.exists(os.path.join(tree, "build")))
        with open(installed, "w") as f:
            f.write("".join(n + "\n" for n in build))
        done = self.run_as_user("./run", "demo", cwd=tree, path=path,
                                env=["QUORVEL_INSTALLED=" + installed])
        self.assertNotEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith("cmake --preset program\n"), done.stdout)
        self.assertNotIn("deps:", done.stdout + done.stderr)
        self.assertEqual(read(os.path.join(tree, "build", ".deps-build")),
                         read(os.path.join(tree, "tools", "packages-build")))
        self.assertFalse(os.path.exists(os.path.join(tree, "build", ".deps")))

    def test_the_stamps_follow_the_package_lists(self):
        tree = os.path.join(self.dir, "tree")
        shutil.copytree(self.tools, os.path.join(tree, "tools"))
        shutil.copy(os.path.join(SOURCE, "Makefile"), tree)
        os.chmod(self.dir, 0o777)  # the user writes build/ below
        subprocess.run(["chmod", "-R", "a+rwX", tree], check=True)
        lists = {name: os.path.join(tree, "tools", "packages-" + name)
                 for name in ("build", "test")}
        stamps = {"deps-build": os.path.join(tree, "build", ".deps-build"),
                  "deps": os.path.join(tree, "build", ".deps")}

        def make(target, build, test):
            for name, text in (("build", build), ("test", test)):
                with open(lists[name], "w") as f:
                    f.write(text)
            return self.run_as_user("make", "--no-print-directory", target, cwd=tree)

        done = make("deps-build", "bash\n", ABSENT + "\n")
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)
        self.assertEqual(read(stamps["deps-build"]), "bash\n")
        self.assertFalse(os.path.exists(stamps["deps"]))
        done = make("deps", "bash\n", ABSENT + "\n")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(self.hint([ABSENT], os.path.join(tree, "tools")), done.stderr)
        self.assertFalse(os.path.exists(stamps["deps"]))
        done = make("deps", "bash\n", "coreutils\n")
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)
        self.assertEqual(read(stamps["deps"]), "bash\ncoreutils\n")
        # A package added to a list is looked for again, and the stamp stays until it is in.
        done = make("deps-build", "bash\n" + ABSENT + "\n", "coreutils\n")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(self.hint([ABSENT], os.path.join(tree, "tools")), done.stderr)
        self.assertEqual(read(stamps["deps-build"]), "bash\n")
        done = make("deps-build", "bash coreutils\n", "coreutils\n")
        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)
        self.assertEqual(read(stamps["deps-build"]), "bash coreutils\n")


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    if not shutil.which("dpkg-query"):
        print("skipped: not a Debian system (no dpkg-query)")
        sys.exit(77)
    unittest.main(verbosity=2)
