"""The demo in a real terminal (tmux): the screen, every key, resizing, colours, quitting."""
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tmux import Pane, program_environment, program_home, quit_program  # noqa: E402

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel")
NAMES = ["Gateway", "FOH-console", "Camera-01", "Encoder", "Studio-Mac", "Stage-AP", "Audio-DSP",
         "Playback"]


class Demo(unittest.TestCase):
    def setUp(self):
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed")
        self.home = program_home(self, "quorvel-home-")
        self.work = os.path.join(self.home, "work")
        os.mkdir(self.work)
        words = ["env", *program_environment(self.home), BINARY, "-demo"]
        self.pane = Pane.program(words, os.path.join(self.home, "status"), 120, 40,
                                 cwd=self.work, modes=True)
        self.addCleanup(self.pane.close)
        self.pane.wait_for("DEMO  192.168.1.10")

    def table(self):
        return [l for l in self.pane.lines() if re.match(r"^..?.? ?[ *!]*\s*192\.168\.1\.2\d ", l)]

    def quit_with(self, key):
        quit_program(self, self.pane, key)
        self.assertEqual(sorted(os.listdir(self.home)), ["status", "status.stty", "work"],
                         "demo mode writes no data folder")

    def program_pid(self):
        """The program's process: the child of the pane's shell."""
        shell = self.pane.value("pane_pid")
        with open("/proc/%s/task/%s/children" % (shell, shell)) as f:
            return f.read().split()[0]

    def test_no_http_client_is_loaded_without_a_fetch(self):
        self.pane.wait_for("23°C Clear  Demo")
        with open("/proc/%s/maps" % self.program_pid()) as f:
            libraries = {os.path.basename(line.split()[-1]) for line in f
                         if ".so" in line.split()[-1]}
        loaded = sorted(l for l in libraries if re.match(
            r"lib(curl|nghttp2|ssh2?|gnutls|krb5|gssapi|ldap|lber|sasl2|rtmp|psl|idn2)", l))
        self.assertEqual(loaded, [], "the demo fetches nothing")
        self.quit_with("q")

    def test_first_screen(self):
        screen = self.pane.wait_for("23°C Clear  Demo")
        self.assertIn("Quorvel  v0.1.2 / b190012", screen)
        self.assertIn("DEMO  192.168.1.10  Ethernet  Stage", screen)
        self.assertIn("View  All   /   Sort  IP   /   9 visible", screen)
        self.assertNotIn("Waiting", screen)
        # The show's stagebox never answered: missing from the first frame, an alert in the
        # alert colour, named by the summary band unless the VIP Encoder is in alert.
        self.assertRegex(screen, r"192\.168\.1\.28 +Stagebox-L +Missing +- +- +Unknown ")
        self.assertRegex(screen, r"\n (1 alert   Missing 192\.168\.1\.28 Stagebox-L    \|    8 OK|"
                                 r"2 alerts   VIP 192\.168\.1\.23 (Loss|Down)    \|    7 OK)   "
                                 r"0 unconfirmed\n")
        stagebox = [l for l in self.pane.screen(colours=True).split("\n") if "Stagebox-L" in l]
        self.assertRegex(stagebox[0], r"38;2;255;81;104m[^\x1b]*192\.168\.1\.28")
        rows = [l for l in screen.split("\n") if "192.168.1.2" in l and "Wi-Fi   " in l or
                "192.168.1.2" in l and "Ethernet   " in l]
        names = [n for l in rows for n in NAMES if n in l]
        self.assertEqual(names, NAMES)
        self.assertIn("Quality   /   last 60 checks   /   faster ↑   missed ×", screen)
        self.assertIn("↑↓ Move  s Sort  t Filter  c Link  f Fav  v VIP  ? Help  q Quit", screen)
        self.quit_with("q")

    def test_the_missing_stagebox_is_named_while_the_encoder_is_ok(self):
        self.pane.wait(lambda s: re.search(r"Encoder\s+OK", s), "Encoder OK", 20)
        self.pane.wait_for("1 alert   Missing 192.168.1.28 Stagebox-L    |    8 OK   0 unconfirmed")
        self.quit_with("q")

    def test_encoder_cycles_with_vip_events(self):
        self.pane.wait(lambda s: re.search(r"Encoder\s+Down", s), "Encoder Down", 20)
        self.pane.wait(lambda s: re.search(r"Encoder\s+OK", s), "Encoder OK again", 20)
        self.pane.keys("l")
        screen = self.pane.wait_for("Recent events   /   e export   l close")
        self.assertIn("VIP 192.168.1.23 Encoder  OK -> Loss", screen)
        self.assertIn("VIP 192.168.1.23 Encoder  Loss -> Down", screen)
        self.assertIn("VIP 192.168.1.23 Encoder  Down -> OK", screen)
        self.quit_with("C-c")

    def test_keys(self):
        p = self.pane
        p.keys("s")
        p.wait_for("Sort  Name")
        p.keys("s", "s", "s")
        p.wait_for("Sort  IP")
        p.keys("t")
        screen = p.wait_for("View  Ethernet   /")
        self.assertIn("4 visible", screen)
        p.keys("t")
        screen = p.wait_for("View  Wi-Fi   /")
        for name in ("FOH-console", "Encoder", "Stage-AP", "Playback"):
            self.assertIn(name, screen)
        p.keys("t")
        screen = p.wait_for("View  Unknown   /")
        self.assertIn("1 visible", screen)
        self.assertIn("Stagebox-L", screen)
        p.keys("t", "g")
        screen = p.wait_for("View  All   /   Group  Audio   /")
        self.assertIn("4 visible", screen)
        for name in ("FOH-console", "Audio-DSP", "Playback", "Stagebox-L"):
            self.assertIn(name, screen)
        p.keys("g", "g", "g")
        p.wait_for("View  All   /   Sort  IP   /   9 visible")
        p.keys("*")
        screen = p.wait_for("View  All + saved")
        self.assertIn("2 visible", screen)
        p.keys("*", "PPage", "Down", "Down")
        screen = p.wait_for("192.168.1.22   Ethernet")
        p.keys("c")
        p.wait_for("192.168.1.22   Wi-Fi")
        p.keys("f", "v")
        p.wait(lambda s: re.search(r"\*!\s+192\.168\.1\.22", s), "marks on Camera-01")
        p.keys("NPage")
        p.wait_for("192.168.1.28   Unknown")
        p.keys("PPage", "Up")
        p.wait_for("192.168.1.20   Ethernet")
        p.keys("?")
        screen = p.wait_for("Keyboard   /   ? or Esc to close")
        self.assertIn("Weather by Open-Meteo", screen)
        p.keys("Escape")
        p.wait(lambda s: "Keyboard" not in s and "IP address" in s, "help closed")
        p.keys("e")
        screen = p.wait_for("Saved ./quorvel-")
        exports = [f for f in os.listdir(self.work) if re.fullmatch(r"quorvel-\d+\.log", f)]
        self.assertEqual(len(exports), 1)
        self.assertIn("./" + exports[0], screen)
        with open(os.path.join(self.work, exports[0])) as f:
            content = f.read()
        self.assertIn("192.168.1.20 discovered 00:1b:63:00:01:00", content)
        self.assertFalse(content.endswith("\n"))
        self.quit_with("q")

    def test_sizes_and_colours(self):
        p = self.pane
        for width, height in ((63, 40), (64, 18)):
            p.resize(width, height)
            p.wait_for("Resize to 64 x 19 or larger  /  q quit")
        headers = [(74, None), (75, "Link"), (93, "Manufacturer"), (112, "MAC"), (127, "Clean"),
                   (146, "First seen")]
        for width, header in headers:
            p.resize(width, 30)
            screen = p.wait(lambda s: "IP address" in s, "table at %d" % width)
            head = [l for l in screen.split("\n") if "IP address" in l][0]
            if header:
                p.wait(lambda s, h=header: h in [l for l in s.split("\n") if "IP address" in l][0],
                       header)
            else:
                self.assertNotIn("Link", head)
        coloured = p.screen(colours=True)
        for rgb in ("13;17;25", "25;35;49", "234;240;250", "156;175;197", "255;105;61",
                    "86;228;172", "123;202;255", "255;210;105"):
            self.assertRegex(coloured, r"[34]8;2;%sm" % rgb)
        self.quit_with("q")



class DemoBell(unittest.TestCase):
    """The demo's Encoder goes Down by design: quiet by default, one ring with -bell all."""

    def test_quiet_by_default_and_one_ring_with_bell_all(self):
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed")
        for options, bells in (([], 0), (["-bell", "all"], 1)):
            with self.subTest(options=options):
                home = program_home(self, "quorvel-bell-")
                raw = os.path.join(home, "raw")
                words = ["env", *program_environment(home), BINARY, "-demo", *options]
                pane = Pane.program(words, os.path.join(home, "status"), 120, 40, cwd=home,
                                    before="sleep 1")
                self.addCleanup(pane.close)
                pane._tmux("pipe-pane", "-o", "cat >> %s" % raw)
                pane.wait_for("DEMO  192.168.1.10")
                # Counted from the Encoder's return to its next Down.
                pane.wait_for("Encoder  Down -> OK", 20)
                with open(raw, "rb") as f:
                    before = f.read().count(b"\x07")
                pane.wait_for("Encoder  Loss -> Down", 20)
                with open(raw, "rb") as f:
                    self.assertEqual(f.read().count(b"\x07") - before, bells)
                    self.assertLessEqual(before, bells)
                quit_program(self, pane)


if __name__ == "__main__":
    unittest.main()
