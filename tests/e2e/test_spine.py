"""End to end: the window, the audio start-up, closing, and the start-up failures."""

import re
import time
import unittest

from musicbox_e2e import CAPTION, STARTUP, Session, wait_until


def window_geometry(session):
    info = session.tool(["xwininfo", "-id", str(session.window)])
    width = int(re.search(r"Width: (\d+)", info).group(1))
    height = int(re.search(r"Height: (\d+)", info).group(1))
    return width, height


class Window(unittest.TestCase):
    def test_caption_and_size(self):
        with Session() as s:
            s.start_program()
            s.wait_window()
            self.assertEqual(window_geometry(s), (1024, 768))
            wm_name = s.tool(["xprop", "-id", str(s.window), "WM_NAME"])
            self.assertEqual(wm_name.strip(), f'WM_NAME(STRING) = "{CAPTION}"')

    def test_opens_without_glx(self):
        # The requested OpenGL blit surface cannot be had here; a plain one must do.
        with Session(glx=False) as s:
            s.start_program()
            s.wait_window()
            self.assertEqual(window_geometry(s), (1024, 768))
            s.wait_stdout_line("... FMOD inited")
            s.close_window()
            self.assertEqual(s.wait_exit(), 0)


class AudioStart(unittest.TestCase):
    def test_startup_lines_come_first(self):
        with Session() as s:
            s.start_program()
            s.wait_stdout_line("... FMOD inited")
            self.assertEqual(s.stdout_lines()[:5], STARTUP)

    def test_program_is_a_sink_input(self):
        with Session() as s:
            proc = s.start_program()
            s.wait_stdout_line("... FMOD inited")
            # `env` execs the program, so the client's process id is the one we started.
            wait_until(lambda: f'application.process.id = "{proc.pid}"' in s.sink_inputs(), 10,
                       "the program's stream on the sound server")

    def test_no_sound_server(self):
        with Session(pulse=False) as s:
            s.start_program()
            self.assertEqual(s.wait_exit(), 255)
            self.assertRegex(s.stdout_text(), r"\A" + re.escape("\n".join(STARTUP[:4]) + "\n")
                             + r"FMOD error 60 in sound\.cpp:\d+ Error initializing output device\. \n\Z")


class Shutdown(unittest.TestCase):
    def test_closing_the_window_ends_with_status_0_after_the_pauses(self):
        with Session() as s:
            s.start_program()
            s.wait_window()
            # Close once the main loop runs (past the pause before it), so that
            # only the shutdown is timed.
            s.wait_loaded()
            time.sleep(0.3)
            closed = s.close_window()
            status = s.wait_exit()
            self.assertEqual(status, 0)
            # Two 100 ms pauses stand between the quit request and the end.
            self.assertGreaterEqual(s.exit_time - closed, 0.2)


class NoDisplay(unittest.TestCase):
    def test_reports_on_stderr_and_ends_with_status_1(self):
        # Without a display Debian's SDL 1.2 falls back to drawing in the terminal
        # (libcaca), or ends the process from ncurses when there is none; a desktop
        # without X is what is meant here, so SDL is held to its X11 driver.
        with Session(x=False, pulse=False) as s:
            s.start_program(env={"SDL_VIDEODRIVER": "x11"})
            self.assertEqual(s.wait_exit(), 1)
            self.assertRegex(s.stderr_text(), r"Fatal error: Impossible d'initialiser SDL: \S[^\n]*\n\n")
            self.assertEqual(s.stdout_text(), "")


if __name__ == "__main__":
    unittest.main()
