"""Scrapes at random moments are answered at once: 4,096 hosts behind one link, the program
watching them with -metrics, and a scraper in the operator namespace that asks for /metrics at
random moments. The median time to the whole page stays under 50 ms, and every page holds every
host. The program only ever runs inside the operator namespace; every probe stays inside the
namespaces this test creates."""
import json
import os
import statistics
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from tmux import Pane, program_environment, program_home, quit_program  # noqa: E402

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/quorvel")
HOSTS = 4096


class Scraped(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.for_class(cls, lambda: netlab.Crowd(HOSTS))
        cls.lab.build()

    def test_scrapes_at_random_moments_are_answered_at_once(self):
        home = program_home(self, "quorvel-scrape-")
        target = "%s:%d" % (self.lab.operator_ip, 19120)
        words = self.lab.exec_args() + ["env", *program_environment(home), BINARY, "-local",
                                        "-metrics", target]
        pane = Pane.program(words, os.path.join(home, "status"), 150, 40, cwd=home)
        self.addCleanup(pane.close)
        pane.wait(lambda s: "%d visible" % HOSTS in s, "all hosts on screen", 60)
        scraper = subprocess.run(self.lab.exec_args() + ["python3", "-c", netlab.SCRAPER, target, "40"],
                                 capture_output=True, text=True, timeout=180)
        self.assertEqual(scraper.returncode, 0, scraper.stderr)
        seen = json.loads(scraper.stdout)
        times = sorted(took for took, _ in seen)
        median = statistics.median(times)
        sys.stderr.write("%d hosts, %d scrapes: median %.1f ms, max %.1f ms\n"
                         % (HOSTS, len(seen), median * 1000, times[-1] * 1000))
        self.assertEqual([hosts for _, hosts in seen], [HOSTS] * len(seen),
                         "every page holds every host")
        self.assertLess(median, 0.050, "median time to the whole page")
        quit_program(self, pane)


if __name__ == "__main__":
    netlab.main()
