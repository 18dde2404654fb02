"""End to end: loop files read from a FUSE file system (stallfs.py) on which
reads can be made to stall, to fail or to answer late, and a loop file cut
short and written back in place.

While one loop's reads stall, the beat and every other loop that is on stay
heard: only the stalled loop falls silent. A close request while the read
still stalls makes the window go within 2 s; the process itself may end only
once the read returns (Linux ends no process while one of its threads waits
for an unanswered FUSE read), and then ends with status 0.

A loop whose reads fail for 0.3 s, or whose file is cut to nothing and
written back (as a sync tool rewrites a file in place), is heard again, in
step with the beat, within 3 s of its file being whole again. On a share
whose every read answers 30 ms late the mix plays 20 s without a dropout.
A file whose reads give no answer while loading ends the loading with the
file error within 11 s, and the program with status 255 once the read
returns.
"""

import os
import re
import subprocess
import sys
import time
import unittest

from e2e_common import LOOPS, Budget, LoopBank, Session, judge_stretch, stop, wait_until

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

    def __init__(self, session, names, delay_ms=0):
        self.session = session
        self.names = names
        self.delay_ms = delay_ms
        self.prog = os.path.join(session.dir, "prog")
        self.mount = os.path.join(session.dir, "stallfs-mount")
        self.control = os.path.join(session.dir, "stallfs")
        self.log = os.path.join(session.dir, "stallfs.log")

    def __enter__(self):
        os.makedirs(self.mount)
        os.makedirs(self.control)
        if self.delay_ms:
            self.set_delay(self.delay_ms)
        loops = os.path.join(self.prog, "rededadudizudora")
        os.makedirs(loops)
        for name in os.listdir(LOOPS):
            where = self.mount if name in self.names else os.path.abspath(LOOPS)
            os.symlink(os.path.join(where, name), os.path.join(loops, name))
        self.proc = self.session.spawn(
            "stallfs", ["/usr/bin/python3", os.path.join(HERE, "stallfs.py"), os.path.abspath(LOOPS),
                        self.mount, self.control], dict(os.environ))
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
        stop(self.proc, grace=5.0)
        return False

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def hold(self, name):
        """Makes every read of the file name wait, from the next one on."""
        open(os.path.join(self.control, name + ".hold"), "w").close()

    def fail(self, name):
        """Makes every read of the file name fail with EIO, from the next one on."""
        open(os.path.join(self.control, name + ".eio"), "w").close()

    def mend(self, name):
        os.unlink(os.path.join(self.control, name + ".eio"))

    def set_delay(self, ms):
        """Makes every read of every file on it answer ms milliseconds late."""
        with open(os.path.join(self.control, "delay.new"), "w") as f:
            f.write(str(ms))
        os.rename(os.path.join(self.control, "delay.new"), os.path.join(self.control, "delay"))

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


def heard_fault(s, bank, begin_s, length_s, names):
    """None when the recording from begin_s (seconds of recording) for
    length_s holds exactly the named loops, in step with the beat as the
    loading left them, at the beat's volume, without a dropout; otherwise
    what was wrong."""
    # Judged in pieces shorter than a loop, each overlapping the next by 0.5 s
    # so that no dropout hides at a seam.
    piece_s = min(length_s, 5.0)
    end = int((begin_s + length_s) * s.rate)
    s.wait_recorded(end, timeout=length_s + 30)
    x = s.recorded()
    budget = Budget(dropouts=0, dropout_ms=5, stretch_s=piece_s)
    faults = []
    at = begin_s
    while at < begin_s + length_s - 0.5:
        a = int(at * s.rate)
        verdict = judge_stretch(bank, x[a:min(a + int(piece_s * s.rate), end)], names, budget,
                                max_skew_s=s.loading_time() + 0.2)
        if not verdict:
            faults.append(f"at {at - begin_s:.1f} s: {verdict!r}")
        at += piece_s - 0.5
    return "; ".join(faults) or None


class FailingLoopFile(unittest.TestCase):
    """flute1 is on; its file fails for 0.3 s, then is whole again."""

    HEARD = ["beat", "flute1"]
    BACK_WITHIN = 3.0  # seconds from the file's mending to its loop heard

    def check_back(self, s, bank, mended_frame, what):
        fault = heard_fault(s, bank, mended_frame / s.rate + self.BACK_WITHIN, 3.0, self.HEARD)
        print(f"failing file: {what}: "
              f"{'heard ' + ', '.join(self.HEARD) if fault is None else fault}", file=sys.stderr)
        s.close_window()
        self.assertEqual(s.wait_exit(timeout=20), 0)
        self.assertIsNone(fault, f"{what}: from {self.BACK_WITHIN:g} s after")

    def test_read_errors(self):
        bank = LoopBank(LOOPS)
        with Session(record=True) as s, StallFS(s, ["flute1.wav"]) as fs:
            start(s, fs)
            s.key("q")
            time.sleep(1.0)
            fs.fail("flute1.wav")
            wait_until(lambda: fs.text().count("failed flute1.wav") >= 1, 5, "a failed read")
            time.sleep(0.3)
            fs.mend("flute1.wav")
            failed = fs.text().count("failed flute1.wav")
            self.assertGreaterEqual(failed, 3, "the failed read was not tried again")
            self.check_back(s, bank, s.recorded_frames(), f"{failed} failed reads in 0.3 s")

    def test_cut_short_and_written_back(self):
        bank = LoopBank(LOOPS)
        with Session(record=True) as s:
            prog = s.program_dir_with_loops()
            path = os.path.join(prog, "rededadudizudora", "flute1.wav")  # a copy of its own
            with open(path, "rb") as f:
                whole = f.read()
            s.start_program(cwd=prog)
            s.wait_loaded()
            s.wait_window()
            s.key("q")
            time.sleep(1.0)
            with open(path, "r+b") as f:  # in place: the same file, as rsync --inplace does
                f.truncate(0)
                f.flush()
                time.sleep(0.3)
                f.write(whole)
            self.check_back(s, bank, s.recorded_frames(), "cut to nothing for 0.3 s")


class SlowShare(unittest.TestCase):
    DELAYS_MS = [20, 30]  # every read of all 36 files this late
    LENGTH_S = 20.0

    def test_every_read_late(self):
        bank = LoopBank(LOOPS)
        names = [n for n in os.listdir(LOOPS) if n.endswith(".wav")]
        for delay in self.DELAYS_MS:
            with self.subTest(f"{delay} ms"), Session(record=True) as s, \
                    StallFS(s, names, delay_ms=delay) as fs:
                start(s, fs)
                s.key("q", "F2")
                time.sleep(1.0)
                fault = heard_fault(s, bank, s.recorded_frames() / s.rate, self.LENGTH_S,
                                    ["beat", "flute1", "basse2"])
                print(f"slow share: every read {delay} ms late, loading {s.loading_time():.2f} s, "
                      f"{self.LENGTH_S:g} s {'without a dropout' if fault is None else fault}",
                      file=sys.stderr)
                fs.let_go()
                s.close_window()
                self.assertEqual(s.wait_exit(timeout=20), 0)
                self.assertIsNone(fault)


class StalledOpen(unittest.TestCase):
    LIMIT_S = 11.0  # from the held read to the error line
    ERROR = re.compile(r"^FMOD error 19 in sound\.cpp:\d+ Error loading file\. $", re.M)

    def test_loading_ends_with_the_file_error(self):
        with Session() as s, StallFS(s, ["organ3.wav"]) as fs:
            fs.hold("organ3.wav")
            s.start_program(cwd=fs.prog)
            fs.wait_held("organ3.wav", timeout=30)
            held = time.monotonic()
            deadline = held + self.LIMIT_S + 5
            while not self.ERROR.search(s.stdout_text()) and time.monotonic() < deadline:
                time.sleep(0.05)
            took = time.monotonic() - held
            seen = bool(self.ERROR.search(s.stdout_text()))
            fs.let_go()
            status = s.wait_exit(timeout=20)
            print(f"stalled open: {'the error line' if seen else 'no error line'} {took:.2f} s "
                  f"after the read was held; status {status} once it was let go", file=sys.stderr)
            self.assertTrue(seen, f"no file error in {took:.1f} s: {s.stdout_text()[-300:]!r}")
            self.assertLessEqual(took, self.LIMIT_S)
            self.assertNotIn("organ3.wav' loaded", s.stdout_text())
            self.assertEqual(status, 255)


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
