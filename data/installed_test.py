"""The installed music box, started through its launcher as a user starts it.

Run by scripts/check-install.sh after a DESTDIR install, with MUSICBOX_PROGRAM
naming the installed launcher and MUSICBOX_INSTALLED_PROGRAM the installed
program; uses the end-to-end fixture (tests/e2e) for its X and sound servers.
"""

import os
import re
import shutil
import unittest

from musicbox_e2e import LOOPS, Session

PROGRAM = os.path.realpath(os.environ["MUSICBOX_INSTALLED_PROGRAM"])
DATADIR = os.path.realpath(os.path.dirname(LOOPS))


class Launcher(unittest.TestCase):
    def test_runs_the_installed_program_in_the_data_directory(self):
        with Session() as s:
            # Started from elsewhere: the launcher finds its own way.
            proc = s.start_program(cwd=s.dir, env={"XDG_DATA_HOME": os.path.join(s.dir, "xdg")})
            s.wait_stdout_line("... main compressor inited")
            self.assertEqual(os.path.realpath(f"/proc/{proc.pid}/exe"), PROGRAM)
            self.assertEqual(os.path.realpath(f"/proc/{proc.pid}/cwd"), DATADIR)
            s.wait_window()
            s.close_window()
            self.assertEqual(s.wait_exit(), 0)

    def test_own_loop_directory_is_played_in_place_of_the_installed_one(self):
        with Session() as s:
            # A directory of one's own that holds the beat only: the program
            # must load the beat from it and then miss the first bass line.
            xdg = os.path.join(s.dir, "xdg")
            own = os.path.join(xdg, "musicbox", "rededadudizudora")
            os.makedirs(own)
            shutil.copy(os.path.join(LOOPS, "beat.wav"), own)
            s.start_program(cwd=s.dir, env={"XDG_DATA_HOME": xdg})
            self.assertEqual(s.wait_exit(), 255)
            out = s.stdout_text()
            self.assertIn("... track './rededadudizudora/beat.wav' loaded\n", out)
            self.assertRegex(out, r"FMOD error 23 in \S+:\d+ File not found\. \n\Z")


if __name__ == "__main__":
    unittest.main()
