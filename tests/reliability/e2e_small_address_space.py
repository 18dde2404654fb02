"""End to end: the music box under a small address space (`ulimit -v`), on a
display with OpenGL, where the GL driver would take much of it.

The sound server is running, so the box must play: loaded, it plays the
beat, and closes with status 0. And the audio library with only tens of MB
of address space to spare, too few to map the server's shared-memory pool
(musicbox-tight-as): it talks to the server without shared memory, and
plays.
"""

import os
import stat
import subprocess
import sys
import time
import unittest

# e2e_common puts tests/e2e on the path: the fixture's module after it.
from e2e_common import LOOPS, Budget, LoopBank, Session, judge_stretch
import musicbox_e2e  # noqa: E402

LIMITS_KIB = [1000000, 2000000]  # KiB; the GL driver is loaded under both
BUDGET = Budget(dropouts=0, dropout_ms=5, stretch_s=3.0)
HEADROOMS_MB = [60, 100]  # address space left to the library: its pool maps, the server's not
TIGHT_AS = os.environ.get("MUSICBOX_TIGHT_AS")


class SmallAddressSpace(unittest.TestCase):
    def test_plays_and_closes(self):
        for limit in LIMITS_KIB:
            with self.subTest(f"ulimit -v {limit}"):
                self.plays_and_closes(limit)

    def plays_and_closes(self, limit):
        real = musicbox_e2e.PROGRAM
        with Session(record=True) as s:
            wrapper = os.path.join(s.dir, "musicbox-limited")
            with open(wrapper, "w") as f:
                f.write(f"#!/bin/sh\nulimit -v {limit}\nexec '{real}' \"$@\"\n")
            os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
            musicbox_e2e.PROGRAM = wrapper
            try:
                s.start_program()
            finally:
                musicbox_e2e.PROGRAM = real
            try:
                s.wait_loaded(timeout=30)
            except AssertionError:
                self.fail(f"not loaded under ulimit -v {limit}: {s.stdout_text()[-300:]!r}")
            s.wait_window()
            time.sleep(1.0)
            begin = s.recorded_frames()
            end = begin + int(BUDGET.stretch_s * s.rate)
            s.wait_recorded(end, timeout=30)
            verdict = judge_stretch(LoopBank(LOOPS), s.recorded()[begin:end], ["beat"], BUDGET)
            print(f"small address space: ulimit -v {limit}: "
                  f"{'heard the beat' if verdict else repr(verdict)}", file=sys.stderr)
            s.close_window()
            self.assertEqual(s.wait_exit(timeout=20), 0)
            self.assertTrue(verdict, repr(verdict))


    @unittest.skipUnless(TIGHT_AS, "MUSICBOX_TIGHT_AS names no musicbox-tight-as")
    def test_the_library_plays_without_room_for_shared_memory(self):
        with Session(x=False) as s:
            for headroom in HEADROOMS_MB:
                with self.subTest(f"{headroom} MB to spare"):
                    r = subprocess.run([TIGHT_AS, str(headroom)], env=s.client_env(),
                                       capture_output=True, timeout=30)
                    err = r.stderr.decode(errors="replace")
                    said = [line for line in err.splitlines() if "FMOD" in line]
                    print(f"small address space: {headroom} MB to spare: status {r.returncode}"
                          f"{'; ' + said[0] if said else ''}", file=sys.stderr)
                    self.assertEqual(r.returncode, 0, err[-500:])


if __name__ == "__main__":
    unittest.main()
