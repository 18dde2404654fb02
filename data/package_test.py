"""The music box as its Debian package installs it, played end to end.

Run by scripts/check-package.sh once apt-get has installed the package, with
MUSICBOX_PROGRAM naming the installed launcher (/usr/bin/musicbox) and
MUSICBOX_LOOPS the installed loops; uses the end-to-end fixture (tests/e2e)
for its X and sound servers, and its judge for what is heard.
"""

import os
import sys
import unittest

from judge import Budget, Listener, play_again
from loop_analysis import LoopBank
from musicbox_e2e import LOOPS, PROGRAM, PULSE, RATE, Session

INSTALLED_PROGRAM = "/usr/libexec/musicbox/musicbox"
# As in the playing cases: no dropout of 5 ms or more, each change heard
# within 60 ms of its key.
BUDGET = Budget(dropouts=0, dropout_ms=5, onset_ms=60, settle_s=0.4, stretch_s=2.0)
# A failed run whose recording path itself lost frames is played again, at
# most this many times; a dropout alone never is.
PLAYS_AGAIN = 2


class InstalledPackage(unittest.TestCase):
    def test_plays_the_beat_and_a_flute_then_closes(self):
        bank = LoopBank(LOOPS, RATE)
        for run in range(PLAYS_AGAIN + 1):
            with Session(record=True, server=PULSE) as s:
                # From elsewhere, as the menu entry starts it.
                proc = s.start_program(cwd=s.dir, env={"XDG_DATA_HOME": os.path.join(s.dir, "xdg")})
                s.wait_loaded()
                s.wait_window()
                self.assertEqual(os.path.realpath(f"/proc/{proc.pid}/exe"), INSTALLED_PROGRAM)
                ear = Listener(s, bank, BUDGET)
                steps = [((), ["beat"]), (("q",), ["beat", "flute1"])]
                for keys, names in steps:
                    ear.take(keys, names)
                s.close_window()
                status = s.wait_exit()
                verdicts = ear.judge()
            if run == PLAYS_AGAIN or not play_again(verdicts, ear.recorder_lost):
                break
            print(f"run {run + 1} failed ({'; '.join(map(repr, verdicts))}) while the recording "
                  f"path lost {ear.recorder_lost} frames: played again", file=sys.stderr)
        for (keys, names), verdict in zip(steps, verdicts):
            self.assertTrue(verdict, f"after keys {keys} wanted {names} ({BUDGET}): {verdict}")
        self.assertEqual(status, 0)


if __name__ == "__main__":
    print(f"playing {PROGRAM} with the loops of {LOOPS}", file=sys.stderr)
    unittest.main()
