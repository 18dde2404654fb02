"""End to end: signals sent to the music box while it plays.

A fatal signal (Ctrl+\\ sends SIGQUIT; a crash is SIGSEGV) ends the process
within 3 s, killed by that signal (with a core where the system keeps cores),
in every run: it must never hang with the sound playing on and the window
left standing. SIGINT and SIGTERM end it cleanly, with status 0.
"""

import resource
import signal
import sys
import time
import unittest

from e2e_common import Session

END_LIMIT = 3.0  # seconds from the signal to the end of the process


class Signals(unittest.TestCase):
    # signal | runs | the status it ends with
    CASES = [
        (signal.SIGQUIT, 10, -signal.SIGQUIT),
        (signal.SIGSEGV, 5, -signal.SIGSEGV),
        (signal.SIGTERM, 2, 0),
        (signal.SIGINT, 2, 0),
    ]

    @classmethod
    def setUpClass(cls):
        # No core files from these runs: the kill itself is what is tried.
        resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))

    def test_each_signal_ends_the_process(self):
        for sig, runs, status in self.CASES:
            for run in range(runs):
                with self.subTest(f"{sig.name}, run {run + 1} of {runs}"), Session() as s:
                    s.start_playing()
                    time.sleep(0.3)
                    sent = time.monotonic()
                    s.program.send_signal(sig)
                    try:
                        got = s.program.wait(timeout=END_LIMIT)
                    except Exception:
                        got = None
                    took = time.monotonic() - sent
                    print(f"signals: {sig.name} run {run + 1}: "
                          f"{'still running' if got is None else f'status {got}'} "
                          f"{took:.2f} s after the signal", file=sys.stderr)
                    self.assertIsNotNone(got, f"{sig.name}: still running {END_LIMIT:g} s after it")
                    self.assertEqual(got, status)


if __name__ == "__main__":
    unittest.main()
