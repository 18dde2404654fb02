"""End to end: loading the 36 loops, and playing them from the keyboard.

The playing cases record the null sink's monitor and decompose stretches of it
into the loop files (loop_analysis), so they check what is heard, not what the
program says it did.
"""

import re
import sys
import unittest

from loop_analysis import MATCH, DropoutError, LoopBank
from musicbox_e2e import LOAD_ORDER, LOOPS, RATE, STARTUP, Session, loading_lines



def not_found_line(text):
    return re.fullmatch(r"FMOD error 23 in sound\.cpp:\d+ File not found\. ", text) is not None


class Loading(unittest.TestCase):
    def test_output_is_the_startup_then_109_loading_lines(self):
        with Session() as s:
            s.start_program()
            s.wait_stdout_line("... main compressor inited")
            s.wait_window()
            s.close_window()
            self.assertEqual(s.wait_exit(), 0)
            expected = STARTUP + loading_lines(LOAD_ORDER) + ["... main compressor inited", ""]
            self.assertEqual(s.stdout_lines(), expected)

    def test_missing_organ3_stops_after_72_loading_lines(self):
        with Session() as s:
            s.start_program(cwd=s.program_dir_with_loops(leave_out={"organ3.wav"}))
            self.assertEqual(s.wait_exit(), 255)
            lines = s.stdout_lines()
            head = STARTUP + loading_lines(LOAD_ORDER[:LOAD_ORDER.index("organ3")])
            self.assertEqual(len(head), 5 + 72)
            self.assertEqual(lines[:len(head)], head)
            self.assertTrue(not_found_line(lines[len(head)]), lines[len(head):])
            self.assertEqual(lines[len(head) + 1:], [""])

    def test_no_loop_directory_fails_at_the_beat(self):
        with Session() as s:
            s.start_program(cwd=s.dir)
            self.assertEqual(s.wait_exit(), 255)
            lines = s.stdout_lines()
            self.assertEqual(lines[:5], STARTUP)
            self.assertTrue(not_found_line(lines[5]), lines[5:])
            self.assertEqual(lines[6:], [""])


# Stretches analysed: from SETTLE after a key (the change must be heard by then),
# STRETCH seconds each, longer than the longest rest in any generated loop
# (1.4 s), so each loop sounds in every stretch. The fit follows the dropouts a
# loaded machine makes; a stretch still too broken to judge is followed by the
# next, up to TRIES in a row, and the first clean one counts. A real fault shows
# in all of them.
SETTLE = 0.4
STRETCH = 2.0
TRIES = 4


class Playing(unittest.TestCase):
    bank = None

    @classmethod
    def setUpClass(cls):
        if Playing.bank is None:
            Playing.bank = LoopBank(LOOPS)

    def start(self, s):
        s.start_program()
        s.wait_stdout_line("... main compressor inited")
        s.wait_window()

    def judge(self, stretch, names):
        """Whether a stretch holds exactly the named loops, all at one volume:
        (beat's gain, None) when it does, (None, what was wrong) when not."""
        try:
            gains, unexplained, others, steps = self.bank.fit(stretch, names)
        except DropoutError as e:
            return None, str(e)
        beat = gains["beat"]
        # Another loop is heard when it matches what the fit leaves and plays at
        # a volume comparable to the on-volume.
        extra = {name: (round(c, 2), round(g / beat, 2)) for name, (c, g) in others.items()
                 if c > MATCH and abs(g / beat) > 0.3}
        off = {name: round(g / beat, 2) for name, g in gains.items() if abs(g / beat - 1.0) > 0.15}
        if not extra and not off and unexplained < 0.05:
            return beat, None
        return None, (f"gains {({n: round(g, 3) for n, g in gains.items()})}, steps {steps}, "
                      f"{unexplained:.1%} unexplained, also heard {extra}, "
                      f"heard without expectation {self.bank.explain(stretch)[0]}")

    def assert_heard(self, s, keys, names):
        """Presses keys (none: just listens on), then checks that what follows
        holds exactly the named loops. Returns the beat's gain."""
        if keys:
            s.key(*keys)
        start = s.recorded_frames() + int(SETTLE * RATE)
        faults = []
        for _ in range(TRIES):
            end = start + int(STRETCH * RATE)
            s.wait_recorded(end)
            beat, fault = self.judge(s.recorded()[start:end], names)
            if fault is None:
                return beat
            faults.append(fault)
            print(f"after keys {keys}: stretch {len(faults)} not clean: {fault}", file=sys.stderr)
            start = end
        self.fail(f"after keys {keys} wanted {names}; in every stretch:\n" + "\n".join(faults))

    def play(self, steps):
        """steps: (keys, loops heard afterwards). The beat's gain stays put."""
        with Session(record=True) as s:
            self.start(s)
            first = None
            for keys, names in steps:
                beat = self.assert_heard(s, keys, names)
                first = first or beat
                self.assertAlmostEqual(beat, first, delta=0.1 * abs(first))

    def test_only_the_beat_after_load(self):
        self.play([((), ["beat"])])

    def test_q_brings_flute1_in_and_out(self):
        self.play([((), ["beat"]), (("q",), ["beat", "flute1"]), (("q",), ["beat"])])

    def test_f3_then_f5_moves_the_bass(self):
        self.play([(("F3",), ["beat", "basse3"]), (("F5",), ["beat", "basse5"])])

    def test_comma_and_colon_toggle_organ7_and_shamisen7(self):
        # Under the French layout these two are plain keys: symbols 44 and 58.
        self.play([(("comma",), ["beat", "organ7"]),
                   (("colon",), ["beat", "organ7", "shamisen7"]),
                   (("comma",), ["beat", "shamisen7"])])


if __name__ == "__main__":
    unittest.main()
