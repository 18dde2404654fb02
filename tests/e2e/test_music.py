"""End to end: loading the 36 loops, and playing them from the keyboard.

The playing cases record the null sink's monitor and decompose stretches of it
into the loop files (loop_analysis), so they check what is heard, not what the
program says it did.
"""

import re
import sys
import unittest

from judge import Budget, Listener, play_again
from loop_analysis import LoopBank
from musicbox_e2e import (LOAD_ORDER, LOADED, LOOPS, NATURAL_RATE, PIPEWIRE, PULSE, STARTUP,
                          Session, loading_lines)



def not_found_line(text):
    return re.fullmatch(r"FMOD error 23 in sound\.cpp:\d+ File not found\. ", text) is not None


class Loading(unittest.TestCase):
    def test_output_is_the_startup_then_109_loading_lines(self):
        with Session() as s:
            s.start_playing()
            s.close_window()
            self.assertEqual(s.wait_exit(), 0)
            expected = STARTUP + loading_lines(LOAD_ORDER) + [LOADED, ""]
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


# What a listener allows: no dropout of 5 ms or more in any stretch judged, each
# change heard within 60 ms of its key. Each stretch starts 0.4 s after its key
# and lasts 2 s, longer than the longest rest in any generated loop (1.7 s), so
# each loop sounds in it.
BUDGET = Budget(dropouts=0, dropout_ms=5, onset_ms=60, settle_s=0.4, stretch_s=2.0)
# A failed run whose recording path itself lost frames is played again, at
# most this many times; a dropout alone never is.
PLAYS_AGAIN = 2


class Playing:
    """What is heard after keys; the classes below play it on each server."""
    server, rate, output = PULSE, None, None
    banks = {}

    def play(self, steps):
        """steps: (keys, loops heard afterwards). The beat's gain stays put.
        Everything is recorded first and judged afterwards."""
        rate = self.rate or NATURAL_RATE[self.server]
        if rate not in Playing.banks:
            Playing.banks[rate] = LoopBank(LOOPS, rate)
        for run in range(PLAYS_AGAIN + 1):
            with Session(record=True, server=self.server, rate=rate, output=self.output) as s:
                s.start_playing()
                if self.server == PIPEWIRE:
                    self.assertEqual(s.pipewire_way(), self.output or "pipewire")
                ear = Listener(s, Playing.banks[rate], BUDGET)
                for keys, names in steps:
                    ear.take(keys, names)
                verdicts = ear.judge()
            if run == PLAYS_AGAIN or not play_again(verdicts, ear.recorder_lost):
                break
            print(f"run {run + 1} failed ({'; '.join(map(repr, verdicts))}) while the recording "
                  f"path lost {ear.recorder_lost} frames: played again", file=sys.stderr)
        first = verdicts[0].beat
        for (keys, names), verdict in zip(steps, verdicts):
            self.assertTrue(verdict, f"after keys {keys} wanted {names} ({BUDGET}): {verdict}")
            self.assertAlmostEqual(verdict.beat, first, delta=0.1 * abs(first))

    def test_only_the_beat_after_load(self):
        self.play([((), ["beat"])])

    def test_q_brings_flute1_in_and_out(self):
        self.play([((), ["beat"]), (("q",), ["beat", "flute1"]), (("q",), ["beat"])])

    def test_f3_then_f5_moves_the_bass(self):
        self.play([((), ["beat"]), (("F3",), ["beat", "basse3"]), (("F5",), ["beat", "basse5"])])

    def test_comma_and_colon_toggle_organ7_and_shamisen7(self):
        # Under the French layout these two are plain keys: symbols 44 and 58.
        self.play([((), ["beat"]), (("comma",), ["beat", "organ7"]),
                   (("colon",), ["beat", "organ7", "shamisen7"]),
                   (("comma",), ["beat", "shamisen7"])])


class PlayingOnPulse(Playing, unittest.TestCase):
    """On PulseAudio at its natural rate, 44.1 kHz."""


class PlayingOnPipewire(Playing, unittest.TestCase):
    """On PipeWire natively (with pipewire-pulse and wireplumber beside it, as
    on a desktop), at its natural rate, 48 kHz, where the loops are resampled."""
    server = PIPEWIRE


class PlayingOnPipewireAt44k(unittest.TestCase):
    """On PipeWire natively at 44.1 kHz, the loops' rate.  On a machine whose
    every core is busy, PipeWire 0.3.65 at this rate drops out for any client
    (pacat at 20 ms as much as the music box), where at 48 kHz it does not."""
    server, rate, output = PIPEWIRE, 44100, None
    play = Playing.play
    test_q_brings_flute1_in_and_out = Playing.test_q_brings_flute1_in_and_out


class PlayingOnPipewireThroughPulse(unittest.TestCase):
    """On PipeWire through its PulseAudio service (the library's libpulse
    output, told so), at 48 kHz: the way where no native daemon answers."""
    server, rate, output = PIPEWIRE, None, "pulse"
    play = Playing.play
    test_q_brings_flute1_in_and_out = Playing.test_q_brings_flute1_in_and_out


class PlayingOnPulseAt48k(unittest.TestCase):
    """On PulseAudio at 48 kHz: one case is enough, the rate is the library's business."""
    server, rate, output = PULSE, 48000, None
    play = Playing.play
    test_q_brings_flute1_in_and_out = Playing.test_q_brings_flute1_in_and_out


if __name__ == "__main__":
    unittest.main()
