"""End to end: the window on X servers where OpenGL crashes, is refused or runs
out of memory; a held key and a hammered key; the X server going away.

Key-downs are counted as the program's main loop takes them: a small library
preloaded into it (keydown_log.c) writes each one's key symbol to a file.
Figures (time to window, key-downs per hold, presses delivered) are printed on
standard error, which CTest keeps in its log.
"""

import os
import re
import resource
import subprocess
import sys
import time
import unittest
from contextlib import contextmanager

from musicbox_e2e import FixtureError, Session

KEYDOWN_LOGGER = os.environ.get("MUSICBOX_KEYDOWN_LOGGER", "")
# Debian's sdl12-compat (libsdl1.2-compat) installs beside the classic SDL 1.2.
SDL12_COMPAT = "/usr/lib/x86_64-linux-gnu/sdl12-compat"
SDL_LIBRARIES = [("classic SDL 1.2", None), ("sdl12-compat", SDL12_COMPAT)]
Q = 113  # the q key's SDL symbol


def figure(text):
    print(f"figure: {text}", file=sys.stderr, flush=True)


@contextmanager
def address_space_limit(kib):
    """Lowers this process's address-space limit while the program is started,
    so that the program inherits it; ours is put back at once."""
    saved = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, saved[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, saved)


def start_counted(session, env=None):
    """Starts the program with the key-down logger; returns the log's path."""
    if not KEYDOWN_LOGGER or not os.path.exists(KEYDOWN_LOGGER):
        raise FixtureError(f"no key-down logger at MUSICBOX_KEYDOWN_LOGGER={KEYDOWN_LOGGER!r}")
    log = os.path.join(session.dir, "keydowns.log")
    full = {"LD_PRELOAD": KEYDOWN_LOGGER, "MUSICBOX_KEYDOWN_LOG": log}
    full.update(env or {})
    session.start_program(env=full)
    return log


def close(session):
    """The close request, to the window visible now: sdl12-compat may have
    replaced the one first seen (SDL 2 makes its windows anew)."""
    session.wait_window()
    return session.close_window()


def keydowns(log):
    try:
        with open(log) as f:
            return [int(line) for line in f.read().split()]
    except FileNotFoundError:
        return []


def library_env(path):
    if path is None:
        return {}
    if not os.path.exists(os.path.join(path, "libSDL-1.2.so.0")):
        raise unittest.SkipTest(f"no sdl12-compat in {path}")
    return {"LD_LIBRARY_PATH": path}


class Window(unittest.TestCase):
    """Each case with the classic SDL 1.2 and with sdl12-compat."""

    def open_and_close(self, session, env=None):
        """Starts the program, waits for its window and closes it again; the
        run must end as a normal one. Returns the time to the window, s."""
        started = time.monotonic()
        session.start_program(env=env)
        session.wait_window(timeout=30)
        to_window = time.monotonic() - started
        session.wait_loaded(timeout=30)
        close(session)
        self.assertEqual(session.wait_exit(), 0)
        self.assertNotIn("X Error", session.stderr_text())
        return to_window

    def test_opens_on_a_30_bit_screen(self):
        for name, path in SDL_LIBRARIES:
            with self.subTest(name), Session(screen="1024x768x30") as s:
                seconds = self.open_and_close(s, library_env(path))
                figure(f"{name}, 30-bit screen: window after {seconds:.2f} s")

    def test_opens_where_gl_contexts_are_refused(self):
        cases = [("indirect GLX, as over ssh -X", {"LIBGL_ALWAYS_INDIRECT": "1"}),
                 ("no GL driver", {"LIBGL_DRIVERS_PATH": "/nonexistent"})]
        for name, path in SDL_LIBRARIES:
            for case, env in cases:
                with self.subTest(f"{name}, {case}"), Session() as s:
                    seconds = self.open_and_close(s, {**library_env(path), **env})
                    figure(f"{name}, {case}: window after {seconds:.2f} s")

    def test_an_address_space_limit_gives_a_window_or_the_report(self):
        # A normal run maps close to 3 GB, most of it the GL driver's. What
        # the display leaves may be too little for the audio: its own report
        # (status 255) then follows the window.
        for name, path in SDL_LIBRARIES:
            for kib in (1000000, 2000000):
                with self.subTest(f"{name}, ulimit -v {kib}"), Session() as s:
                    started = time.monotonic()
                    with address_space_limit(kib):
                        s.start_program(env=library_env(path))
                    try:
                        s.wait_window(timeout=30)
                    except AssertionError:
                        status = s.wait_exit()
                        self.assertEqual((status, s.stderr_text()),
                                         (1, "Fatal error: Unable to set video mode\n"))
                        figure(f"{name}, ulimit -v {kib}: no surface, status 1 after "
                               f"{time.monotonic() - started:.2f} s")
                        continue
                    to_window = time.monotonic() - started
                    self.assertNotIn("X Error", s.stderr_text())
                    try:
                        s.wait_loaded(timeout=30)
                    except AssertionError:
                        self.assertEqual(s.wait_exit(), 255)
                        self.assertRegex(s.stdout_text(), r"\nFMOD error \d+ in sound\.cpp:\d+ ")
                        figure(f"{name}, ulimit -v {kib}: window after {to_window:.2f} s, "
                               f"then the audio could not start")
                        continue
                    figure(f"{name}, ulimit -v {kib}: window after {to_window:.2f} s")
                    close(s)
                    self.assertEqual(s.wait_exit(), 0)


class HeldKey(unittest.TestCase):
    def test_a_held_key_gives_one_key_down_per_hold(self):
        # The server's own auto-repeat (on by default, set again here) repeats
        # a key held through XTEST; at 100 repeats a second a release and its
        # press now and then reach the program apart, which SDL 1.2's guess
        # then takes for a second press.
        holds = (1.5, 2.0, 2.5)
        for name, path in SDL_LIBRARIES:
            with self.subTest(name), Session() as s:
                log = start_counted(s, library_env(path))
                s.tool(["xset", "r", "on"])
                s.tool(["xset", "r", "rate", "200", "100"])
                self.assertRegex(s.tool(["xset", "q"]), r"auto repeat:\s+on")
                window = s.wait_window()
                s.wait_loaded(timeout=30)
                s.focus(window)
                per_hold = []
                for seconds in holds:
                    before = len(keydowns(log))
                    s.tool(["xdotool", "keydown", "q"])
                    time.sleep(seconds)
                    s.tool(["xdotool", "keyup", "q"])
                    time.sleep(0.3)
                    per_hold.append(len(keydowns(log)) - before)
                figure(f"{name}: key-downs per hold of {holds} s: {per_hold}")
                self.assertEqual(per_hold, [1] * len(holds))
                self.assertEqual(set(keydowns(log)), {Q})
                close(s)
                self.assertEqual(s.wait_exit(), 0)


class BusyMachine(unittest.TestCase):
    PRESSES = 1500

    def test_every_press_arrives_with_two_busy_loops_on_the_programs_processor(self):
        cpu = max(os.sched_getaffinity(0))
        for name, path in SDL_LIBRARIES:
            with self.subTest(name), Session() as s:
                log = start_counted(s, library_env(path))
                window = s.wait_window()
                s.wait_loaded(timeout=30)
                for task in os.listdir(f"/proc/{s.program.pid}/task"):
                    os.sched_setaffinity(int(task), {cpu})
                busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                         preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
                        for _ in range(2)]
                try:
                    s.focus(window)
                    # About 1 ms from each release to the next press: queued
                    # together while the program waits for its processor, they
                    # look like one of X's own repeats to SDL's guess.
                    s.tool(["xdotool", "key", "--delay", "2"] + ["q"] * self.PRESSES, timeout=60)
                    # Let the program work off what is queued, still under load.
                    deadline = time.monotonic() + 10
                    got = len(keydowns(log))
                    while got < self.PRESSES and time.monotonic() < deadline:
                        time.sleep(0.2)
                        got = len(keydowns(log))
                finally:
                    for proc in busy:
                        proc.kill()
                        proc.wait()
                figure(f"{name}: {got} of {self.PRESSES} presses reached the main loop "
                       f"with two busy loops on its processor")
                self.assertEqual(got, self.PRESSES)
                close(s)
                self.assertEqual(s.wait_exit(), 0)


class XServerGone(unittest.TestCase):
    def test_ends_with_status_1_and_xlibs_report(self):
        # Xlib's own report, then its exit: "X connection to :N broken" when a
        # write finds the connection gone, "XIO:  fatal IO error" when a read does.
        for how in ("terminate", "kill"):
            with self.subTest(how), Session() as s:
                s.start_playing(loaded_timeout=30)
                getattr(s.procs["Xvfb"], how)()
                gone = time.monotonic()
                self.assertEqual(s.wait_exit(timeout=10), 1)
                figure(f"X server stopped ({how}): program ended {s.exit_time - gone:.3f} s later")
                display = re.escape(s.display)
                self.assertRegex(s.stderr_text(),
                                 rf'\AX connection to {display} broken|'
                                 rf'\AXIO:  fatal IO error \d+ \(.*\) on X server "{display}"')


if __name__ == "__main__":
    unittest.main()
