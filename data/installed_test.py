"""The installed music box, started through its launcher as a user starts it.

Run by scripts/check-install.sh after a DESTDIR install, with MUSICBOX_PROGRAM
naming the installed launcher and MUSICBOX_INSTALLED_PROGRAM the installed
program; uses the end-to-end fixture (tests/e2e) for its X and sound servers.
"""

import os
import shutil
import unittest

from musicbox_e2e import LOAD_ORDER, LOOPS, Session, wait_until

PROGRAM = os.path.realpath(os.environ["MUSICBOX_INSTALLED_PROGRAM"])
DATADIR = os.path.realpath(os.path.dirname(LOOPS))
LOOP_FILES = [name + ".wav" for name in LOAD_ORDER]


def startup_wm_class():
    share = os.path.dirname(os.path.dirname(LOOPS))
    with open(os.path.join(share, "applications", "org.musicbox.MusicBox.desktop")) as f:
        for line in f:
            if line.startswith("StartupWMClass="):
                return line.strip().split("=", 1)[1]
    raise AssertionError("the desktop entry has no StartupWMClass")


def open_loops(pid):
    """The WAV files that a process holds open, by their real paths."""
    fds = f"/proc/{pid}/fd"
    paths = set()
    for fd in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue  # closed meanwhile
        if target.endswith(".wav"):
            paths.add(target)
    return paths


class Launcher(unittest.TestCase):
    def test_runs_the_installed_program_in_the_data_directory(self):
        with Session() as s:
            # Started from elsewhere: the launcher finds its own way.
            proc = s.start_program(cwd=s.dir, env={"XDG_DATA_HOME": os.path.join(s.dir, "xdg")})
            # The window is the program's own: the launcher has exec'd it by now.
            s.wait_window()
            self.assertEqual(os.path.realpath(f"/proc/{proc.pid}/exe"), PROGRAM)
            # The menu entry's window class must match the window, or a dock
            # shows the window without the entry's icon.
            wm_class = s.tool(["xprop", "-id", str(s.window), "WM_CLASS"])
            self.assertIn(f'"{startup_wm_class()}"', wm_class)
            self.assertEqual(os.path.realpath(f"/proc/{proc.pid}/cwd"), DATADIR)
            # Every stream keeps its file open: all 36 come from the installed loops.
            wait_until(lambda: len(open_loops(proc.pid)) == 36, 20, "36 loops open")
            installed = os.path.realpath(LOOPS)
            self.assertEqual(open_loops(proc.pid), {os.path.join(installed, n) for n in LOOP_FILES})
            s.close_window()
            self.assertEqual(s.wait_exit(), 0)
            out = s.stdout_text()
            self.assertIn("... track './rededadudizudora/shamisen7.wav' loaded\n", out)
            self.assertTrue(out.endswith("... main compressor inited\n"), out[-200:])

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
