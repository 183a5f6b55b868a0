"""The Debian package of this build: cpack makes it into a throw-away folder, lintian finds no
error in it, and dpkg installs it into a throw-away root (running the post-install there, as
for a real root, which grants the capability). Then the installed files are checked: the file
list, the dependencies against the libraries the program loads, the manual page, the bash
completion and the installed program's -version; the service unit passes systemd-analyze verify
and its command line, run by hand as an unprivileged user with CAP_NET_RAW alone, probes a host
in network namespaces. Installing needs root; as another user the package is only unpacked and
the capability and the service are not checked.

    package_e2e.py BUILD_DIR QUORVEL
"""
import glob
import gzip
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

BUILD = PROGRAM = None  # from the command line
HERE = os.path.dirname(os.path.abspath(__file__))
POSTINST = os.path.join(HERE, "..", "..", "packaging", "postinst")
UNIT = "usr/lib/systemd/system/quorvel@.service"
FILES = ["etc/default/quorvel", "usr/bin/quorvel", UNIT,
         "usr/share/bash-completion/completions/quorvel",
         "usr/share/doc/quorvel/changelog.gz", "usr/share/doc/quorvel/copyright",
         "usr/share/lintian/overrides/quorvel", "usr/share/man/man1/quorvel.1.gz",
         "usr/share/quorvel/prometheus/quorvel.rules.yml"]


def run(*words, **options):
    options.setdefault("timeout", 120)
    return subprocess.run(words, capture_output=True, text=True, **options)


def usage_options():
    """The option names that the program's usage listing gives."""
    listing = run(PROGRAM, "-h").stdout
    return re.findall(r"^  (-[a-z-]+)", listing, re.M)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quorvel-package-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        made = run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.dir,
                   timeout=300)
        if made.returncode != 0:
            raise RuntimeError("cpack failed:\n" + made.stdout + made.stderr)
        version = run(PROGRAM, "-version").stdout.split()[1]
        cls.deb = os.path.join(cls.dir, "quorvel_%s_amd64.deb" % version)
        cls.root = os.path.join(cls.dir, "root")
        cls.installed = os.geteuid() == 0
        if cls.installed:
            cls.install()
        else:
            run("dpkg-deb", "-x", cls.deb, cls.root, check=True)
        cls.program = os.path.join(cls.root, "usr", "bin", "quorvel")

    @classmethod
    def install(cls):
        db = os.path.join(cls.root, "var", "lib", "dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(db, sub))
        for name in ("status", "available"):
            open(os.path.join(db, name), "w").close()
        # The root has no system of its own, so the scripts run outside it (with DPKG_ROOT
        # set) and the library packages it depends on are not looked for there.
        done = run("dpkg", "--root=" + cls.root, "--force-script-chrootless", "--force-depends",
                   "--log=/dev/null", "-i", cls.deb)
        if done.returncode != 0:
            raise RuntimeError("dpkg -i failed:\n" + done.stdout + done.stderr)
        cls.install_output = done.stdout + done.stderr

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name, check=True).stdout.strip()

    def test_lintian_finds_no_error(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        # Lintian leaves index files in its temporary folder: this test's own folder.
        scratch = tempfile.mkdtemp(dir=self.dir)
        done = run("lintian", "--fail-on", "error", "--no-tag-display-limit", self.deb,
                   timeout=300, env=dict(os.environ, TMPDIR=scratch))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotRegex(done.stdout, r"(?m)^E: ")

    def test_file_list(self):
        listed = run("dpkg-deb", "-c", self.deb, check=True).stdout
        files = sorted(line.split()[-1][2:] for line in listed.splitlines()
                       if line.startswith("-"))
        self.assertEqual(files, FILES)
        entries = {line.split()[-1][2:]: line.split()[:2] for line in listed.splitlines()}
        self.assertEqual(entries["usr/bin/quorvel"], ["-rwxr-xr-x", "root/root"])
        for name, (mode, owner) in entries.items():
            with self.subTest(name):
                self.assertEqual(owner, "root/root")
                self.assertNotRegex(mode, "w.$|^.....w")  # nothing writable but by root

    def test_cmake_install_puts_the_same_files(self):
        prefix = os.path.join(self.dir, "prefix")
        done = run("cmake", "--install", BUILD, "--prefix", prefix)
        self.assertEqual(done.returncode, 0, done.stderr)
        files = sorted(os.path.relpath(os.path.join(d, f), prefix)
                       for d, _, names in os.walk(prefix) for f in names)
        # The prefix takes the place of /usr, and holds the configuration folder etc/ too.
        self.assertEqual(files, sorted(f.removeprefix("usr/") for f in FILES))

    def test_installed_program_prints_its_version(self):
        done = run(self.program, "-version")
        self.assertEqual((done.returncode, done.stdout), (0, run(PROGRAM, "-version").stdout))
        self.assertEqual(self.field("Version"), done.stdout.split()[1])
        self.assertEqual(self.field("Package"), "quorvel")

    def test_dependencies_name_the_packages_of_the_loaded_libraries(self):
        depends = {d.split()[0] for d in self.field("Depends").split(", ")}
        needed = re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", self.program,
                                                   check=True).stdout)
        found = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", self.program,
                                                            check=True).stdout, re.M))
        self.assertTrue(needed)
        self.assertIn("libcurl4", depends, "the HTTP client, loaded on the first fetch")
        # The metrics server is the program's own: no HTTP server library is loaded, nor the
        # TLS and compression libraries that one would bring.
        for library, package in (("libcpp-httplib", "libcpp-httplib"), ("libssl", "libssl"),
                                 ("libcrypto", "libssl"), ("libz.", "zlib1g"),
                                 ("libbrotli", "libbrotli")):
            with self.subTest(library):
                self.assertEqual([n for n in found if n.startswith(library)], [])
                self.assertEqual([d for d in depends if d.startswith(package)], [])
        for name in needed:
            library = found.get(name, "/lib64/" + name)
            with self.subTest(library):
                owner = run("dpkg", "-S", os.path.realpath(library))
                if owner.returncode != 0:
                    owner = run("dpkg", "-S", library)
                package = owner.stdout.split(":")[0]
                self.assertIn(package, depends)

    def show_page(self, width):
        page = os.path.join(self.root, "usr/share/man/man1/quorvel.1.gz")
        shown = run("man", "-l", page, env=dict(os.environ, MANWIDTH=str(width)))
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        return shown.stdout

    def test_manual_page(self):
        page = os.path.join(self.root, "usr/share/man/man1/quorvel.1.gz")
        with gzip.open(page, "rt") as f:
            self.assertTrue(f.read().startswith(".TH QUORVEL 1"))
        text = self.show_page(80)
        self.assertLessEqual(max(map(len, text.splitlines())), 80)
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "KEYS", "ICMP PERMISSION", "FILES",
                        "EXIT STATUS", "BEHAVIOUR NOTES"):
            self.assertRegex(text, r"(?m)^%s$" % section)
        options = text[text.index("\nOPTIONS\n"):text.index("\nKEYS\n")]
        for option in usage_options():
            self.assertRegex(options, r"(?m)^       %s\b" % option)
        # Phrases, from a page wide enough that none is broken across lines.
        wide = " ".join(self.show_page(1000).split())
        for words in ("sudo setcap cap_net_raw+ep /path/to/quorvel",
                      'sudo sysctl -w net.ipv4.ping_group_range="0 2147483647"', "devices.json",
                      "events.log", "$XDG_CONFIG_HOME/quorvel/", "no update service",
                      "SIGPIPE and SIGXFSZ are ignored", "about two per resolver timeout",
                      "from year 0001 to 9999"):
            self.assertIn(words, wide)
        statuses = text[text.index("\nEXIT STATUS\n"):text.index("\nBEHAVIOUR NOTES\n")]
        self.assertEqual(re.findall(r"(?m)^       (\d)\s", statuses), ["0", "1", "2"])

    def complete(self, *words):
        script = ("source %s; COMP_WORDS=(%s); COMP_CWORD=%d; _quorvel; "
                  "printf '%%s\\n' \"${COMPREPLY[@]}\"" % (
                      os.path.join(self.root, "usr/share/bash-completion/completions/quorvel"),
                      " ".join("'%s'" % w for w in words), len(words) - 1))
        done = run("bash", "--norc", "--noprofile", "-c", script)
        self.assertEqual(done.stderr, "")
        return done.stdout.split()

    def test_bash_completion(self):
        every = sorted(usage_options() + ["-help"])
        cases = [
            (["-"], every),
            ([""], every),
            (["--de"], ["--demo", "--devices"]),
            (["-l"], ["-list", "-local", "-location"]),
            (["-demo", "-v"], ["-version"]),
            (["-devices", ""], []),
            (["-location", ""], []),
            (["--metrics", ""], []),
            (["-bell", ""], ["all", "off", "vip"]),
            (["--bell", "v"], ["vip"]),
            (["-b"], ["-bell"]),
            (["-on"], ["-on-event"]),
        ]
        for words, expected in cases:
            with self.subTest(words):
                self.assertEqual(sorted(self.complete(self.program, *words)), expected)

    def test_post_install_grants_the_capability(self):
        if not self.installed:
            self.skipTest("installing the package needs root")
        self.assertNotIn("could not grant", self.install_output)
        shown = run("getcap", self.program).stdout
        self.assertEqual(shown.split()[-1], "cap_net_raw=ep")

    def options(self):
        """The words that the shipped options file gives $QUORVEL_OPTIONS."""
        script = '. "$1"; printf "%s" "${QUORVEL_OPTIONS-}"'
        done = run("sh", "-c", script, "sh", os.path.join(self.root, "etc/default/quorvel"),
                   check=True)
        return shlex.split(done.stdout)

    def test_the_options_file_is_a_conffile_that_sets_nothing(self):
        conffiles = run("dpkg-deb", "-I", self.deb, "conffiles", check=True).stdout
        self.assertEqual(conffiles, "/etc/default/quorvel\n")
        with open(os.path.join(self.root, "etc/default/quorvel")) as f:
            self.assertIn('\n#QUORVEL_OPTIONS="-metrics 127.0.0.1:19120"\n', f.read())
        self.assertEqual(self.options(), [])

    def test_installing_enables_and_starts_no_service(self):
        if not self.installed:
            self.skipTest("installing the package needs root")
        self.assertEqual(glob.glob(os.path.join(self.root, "etc/systemd/system/*/quorvel*")), [])
        with open(POSTINST) as f:
            self.assertNotRegex(f.read(), r"systemctl|deb-systemd|invoke-rc\.d")

    def test_systemd_analyze_verify_passes_on_the_installed_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        if not self.installed:
            self.skipTest("laying the installed program over /usr/bin needs root")
        # The unit names /usr/bin/quorvel: the installed program is laid over /usr/bin in a
        # mount namespace of its own, and man finds the installed page.
        script = ('mount -t overlay overlay -o lowerdir="$1/usr/bin:/usr/bin" /usr/bin && '
                  'exec systemd-analyze verify "$1/$2"')
        done = run("unshare", "-m", "sh", "-c", script, "sh", self.root, UNIT,
                   env=dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man")))
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def unit_command(self, state, adapter):
        """The installed unit's command line and environment for the instance `adapter`, with
        `state` for the state directories' root and the shipped options file."""
        with open(os.path.join(self.root, UNIT)) as f:
            settings = [line.strip().split("=", 1) for line in f
                        if "=" in line and not line.startswith("#")]

        def expand(text):
            return text.replace("%S", state).replace("%i", adapter).replace("%I", adapter)

        env = dict(expand(v).split("=", 1) for k, v in settings if k == "Environment")
        words = []
        for word in shlex.split(dict(settings)["ExecStart"]):
            words += self.options() if word == "$QUORVEL_OPTIONS" else [expand(word)]
        self.assertEqual(words[0], "/usr/bin/quorvel")
        return words[1:], env

    def test_the_units_command_line_probes_with_cap_net_raw_alone(self):
        """The unit's command line as an unprivileged user: CAP_NET_RAW, inherited as the unit
        grants it, is what lets it probe (the namespace refuses ICMP datagram sockets). The
        program is a copy of the installed one without its file capability, so that what the
        unit grants is all it has."""
        if not self.installed:
            self.skipTest("installing the package needs root")
        why = netlab.missing_tools("setpriv")
        if why:
            self.skipTest(why)
        lab = netlab.Lab(hosts=1)
        self.addCleanup(lab.remove)
        lab.build()
        os.chmod(self.dir, 0o755)  # the unprivileged user reaches the program
        program = os.path.join(self.dir, "quorvel-without-capability")
        shutil.copyfile(self.program, program)
        os.chmod(program, 0o755)
        self.assertEqual(run("getcap", program).stdout, "")
        cases = (("CAP_NET_RAW", ["--ambient-caps=-all,+net_raw"],
                  "  %s   Waiting -> OK" % lab.host_ip(0)),
                 ("no capability", [], "  No ICMP: "))
        for name, ambient, expected in cases:
            with self.subTest(name):
                lab.announce()
                state = tempfile.mkdtemp(prefix="quorvel-state-")
                self.addCleanup(shutil.rmtree, state, True)
                os.chmod(state, 0o755)
                # As the unit's StateDirectory=: owned by the service's user, owner-only.
                home = os.path.join(state, "quorvel", "eth0")
                os.makedirs(home, mode=0o700)
                os.chown(home, 65534, 65534)
                words, env = self.unit_command(state, "eth0")
                self.assertEqual(env, {"XDG_CONFIG_HOME": home})
                user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "--no-new-privs", "--bounding-set=-all,+net_raw",
                        "--inh-caps=-all,+net_raw", *ambient]
                lines, status = self.run_until(lab.exec_args() + user + [program] + words,
                                               dict(env, PATH=os.environ["PATH"]), expected)
                self.assertTrue(any(expected in line for line in lines), lines)
                self.assertEqual(status, 0, lines)

    @staticmethod
    def run_until(command, env, expected, limit=20):
        """Runs `command` until a line of its output holds `expected` (at most `limit` seconds),
        then stops it with SIGTERM; returns the lines and the exit status."""
        p = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        lines = []
        deadline = time.monotonic() + limit
        os.set_blocking(p.stdout.fileno(), False)
        while time.monotonic() < deadline and not any(expected in l for l in lines):
            if p.poll() is not None:
                break
            time.sleep(0.1)
            lines += p.stdout.readlines()
        p.send_signal(signal.SIGTERM)
        try:
            status = p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            status = p.wait()
        os.set_blocking(p.stdout.fileno(), True)
        lines += p.stdout.readlines()
        p.stdout.close()
        return lines, status

    def test_post_install_says_what_to_do_without_setcap(self):
        bare = os.path.join(self.dir, "bin")
        os.makedirs(bare, exist_ok=True)
        for tool in ("sh", "echo"):
            if shutil.which(tool) and not os.path.exists(os.path.join(bare, tool)):
                os.symlink(shutil.which(tool), os.path.join(bare, tool))
        done = run("/bin/sh", POSTINST, "configure",
                   env={"PATH": bare, "DPKG_ROOT": os.path.join(self.dir, "elsewhere")})
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 2, done.stderr)
        self.assertIn("could not grant cap_net_raw to %s/elsewhere/usr/bin/quorvel" % self.dir,
                      lines[0])
        self.assertIn("setcap is missing; it comes with libcap2-bin", lines[0])
        self.assertIn("net.ipv4.ping_group_range", lines[1])


if __name__ == "__main__":
    BUILD, PROGRAM = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
    # getcap lies in /usr/sbin, outside an ordinary user's PATH.
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    needed = ["cpack", "dpkg-deb", "dpkg-shlibdeps", "man", "objdump"]
    if os.geteuid() == 0:
        needed.append("getcap")
    missing = [t for t in needed if not shutil.which(t)]
    if missing:
        print("skipped: missing " + ", ".join(missing))
        sys.exit(77)
    unittest.main(verbosity=2)
