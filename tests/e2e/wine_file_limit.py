#!/usr/bin/env python3
"""Runs the append test of system_windows_test under Wine with a file-size limit, so that a
write to the event log is cut short as on a full disk.

    wine_file_limit.py WINE_FOLDER SYSTEM_WINDOWS_TEST.EXE

The run's prefix and wine server are the shared ones (ctest's `wine` fixture); only this run of
the test program gets the limit (RLIMIT_FSIZE, inherited by Wine's process for the .exe, which
writes files itself), with SIGXFSZ ignored so the write fails instead of ending the process."""

import os
import resource
import signal
import subprocess
import sys

import wine

CASE = "wide_folder.append_file_takes_back_a_write_cut_short"
LIMIT = 4096


def main():
    folder, exe = sys.argv[1], sys.argv[2]
    if wine.missing():
        print(wine.missing())
        sys.exit(77)

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, resource.RLIM_INFINITY))

    env = dict(os.environ, QUORVEL_FILE_LIMIT=str(LIMIT), GTEST_FILTER=CASE)
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, os.path.join(here, "wine.py"), "run", folder, exe],
                          env=env, preexec_fn=limited, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=240)
    sys.stdout.write(done.stdout)
    sys.stderr.write(done.stderr)
    if done.returncode != 0:
        sys.exit(f"the test program failed with status {done.returncode}")
    if f"[       OK ] {CASE}" not in done.stdout:
        sys.exit(f"{CASE} did not run and pass")


if __name__ == "__main__":
    main()
