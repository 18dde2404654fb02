"""End to end: a loop file is read from a FUSE file system (stallfs.py) on
which its reads can be made to stall.

While one loop's reads stall, the beat and every other loop that is on stay
heard: only the stalled loop falls silent. A close request while the read
still stalls makes the window go within 2 s; the process itself may end only
once the read returns (Linux ends no process while one of its threads waits
for an unanswered FUSE read), and then ends with status 0.
"""

import os
import re
import subprocess
import sys
import time
import unittest

from e2e_common import LOOPS, Budget, LoopBank, Session, die_with_parent, judge_stretch, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
CLOSE_LIMIT = 2.0  # seconds from the close request until the window is gone
# While a read stalls, 3 s judged from 1 s after it was held: no dropout of
# 5 ms or more of the loops that go on.
BUDGET = Budget(dropouts=0, dropout_ms=5, stretch_s=3.0)


class StallFS:
    """stallfs.py over the built loops, and the program's ./rededadudizudora/
    inside the session's directory: links to the named files on it, and to the
    others where they are (so that the Python file system's own pace under load
    is no part of what is heard). Use as a context manager."""

    def __init__(self, session, names):
        self.names = names
        self.prog = os.path.join(session.dir, "prog")
        self.mount = os.path.join(session.dir, "stallfs-mount")
        self.control = os.path.join(session.dir, "stallfs")
        self.log = os.path.join(session.dir, "stallfs.log")

    def __enter__(self):
        os.makedirs(self.mount)
        os.makedirs(self.control)
        loops = os.path.join(self.prog, "rededadudizudora")
        os.makedirs(loops)
        for name in os.listdir(LOOPS):
            where = self.mount if name in self.names else os.path.abspath(LOOPS)
            os.symlink(os.path.join(where, name), os.path.join(loops, name))
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(HERE, "stallfs.py"), os.path.abspath(LOOPS),
                 self.mount, self.control],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                preexec_fn=die_with_parent)
        try:
            wait_until(self._mounted, 10, "the FUSE file system to mount", 0.05)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _mounted(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"stallfs.py ended at start: {self.text()}")
        return os.path.ismount(self.mount) and "beat.wav" in os.listdir(self.mount)

    def __exit__(self, *exc):
        self.let_go()
        subprocess.run(["umount", "-l", self.mount], capture_output=True)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        return False

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def hold(self, name):
        """Makes every read of the file name wait, from the next one on."""
        open(os.path.join(self.control, name + ".hold"), "w").close()

    def let_go(self):
        for entry in os.listdir(self.control):
            os.unlink(os.path.join(self.control, entry))

    def wait_held(self, name, timeout=5):
        """Waits until a read of name is being held."""
        wait_until(lambda: re.search(rf"^held {re.escape(name)}$", self.text(), re.M), timeout,
                   f"a read of {name} to be held")


def stretch_fault(bank, x, names):
    """None when the mono stretch x holds exactly the named loops at the beat's
    volume, without a dropout; otherwise what was wrong."""
    verdict = judge_stretch(bank, x, names, BUDGET)
    return None if verdict else repr(verdict)


def start(s, fs):
    s.start_program(cwd=fs.prog)
    s.wait_loaded(timeout=30)
    s.wait_window()


class StalledLoopFile(unittest.TestCase):
    # what | keys | the file whose reads stall | the loops to hear meanwhile
    CASES = [
        ("a loop at volume 0", ["s"], "shamisen7.wav", ["beat", "flute2"]),
        ("a loop that is on", ["q", "s"], "flute1.wav", ["beat", "flute2"]),
    ]

    def test_the_other_loops_stay_heard(self):
        bank = LoopBank(LOOPS)
        for what, keys, stalled, heard in self.CASES:
            with self.subTest(what), Session(record=True) as s, StallFS(s, [stalled]) as fs:
                start(s, fs)
                s.key(*keys)
                time.sleep(0.5)
                fs.hold(stalled)
                fs.wait_held(stalled)
                time.sleep(1.0)  # the stalled loop's ring runs dry in 0.4 s
                begin = s.recorded_frames()
                end = begin + int(BUDGET.stretch_s * s.rate)
                s.wait_recorded(end, timeout=30)
                stretch = s.recorded()[begin:end]
                self.assertNotIn(f"let go {stalled}", fs.text(), "the read was let go too early")
                fault = stretch_fault(bank, stretch, heard)
                print(f"stall: {stalled} stalled for {BUDGET.stretch_s:g} s, "
                      f"{'heard ' + ', '.join(heard) if fault is None else fault}", file=sys.stderr)
                fs.let_go()
                s.close_window()
                self.assertEqual(s.wait_exit(timeout=20), 0)
                self.assertIsNone(fault)

    def test_the_window_closes_while_a_read_stalls(self):
        with Session() as s, StallFS(s, ["shamisen7.wav"]) as fs:
            start(s, fs)
            fs.hold("shamisen7.wav")
            fs.wait_held("shamisen7.wav")
            closed = s.close_window()
            deadline = closed + 10
            while s.visible_windows() and time.monotonic() < deadline:
                time.sleep(0.01)
            gone = time.monotonic() - closed
            time.sleep(max(0.0, closed + 3.0 - time.monotonic()))
            still_running = s.program.poll() is None
            let_go = time.monotonic()
            fs.let_go()
            status = s.wait_exit(timeout=20)
            print(f"stall: window gone {gone:.2f} s after the close request; "
                  f"{'still waiting for the read 3 s after it; ' if still_running else ''}"
                  f"ended {s.exit_time - let_go:.2f} s after the read was let go", file=sys.stderr)
            self.assertLessEqual(gone, CLOSE_LIMIT, "the window stayed while a read stalled")
            self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
