"""The judge itself, on recordings made up from the real loops with faults
planted in them: no servers, no program.

Each case is a made-up session: the beat from the start, flute 1 brought in by
a key at 3 s and taken out by one at 6 s, the program answering each key after
a delay. A clean one must pass; each planted fault must be found in the
stretch where it is, and only there.
"""

import os
import shutil
import struct
import tempfile
import unittest

import numpy as np

from judge import Listener, Verdict, phase_jumps, play_again, silent_runs
from loop_analysis import LoopBank
from musicbox_e2e import LOOPS, Recorder
from test_music import BUDGET  # the playing cases' own: what they would let through shows here

RATE = 44100
GAIN = 0.49
KEYS = (3.0, 5.5)   # seconds at which q is pressed, a bar apart
LENGTH = 9.0        # seconds recorded


class Scripted:
    """Stands in for a session: a recording made in advance, keys pressed at
    set frames, the recording's time base the identity (frame / RATE)."""

    def __init__(self, samples, recorder_lost=()):
        self.rate, self.samples = RATE, samples
        self.recorder = self
        self.keys = [int(t * RATE) for t in KEYS]
        self.recorder_lost = recorder_lost  # (frame, frames the recorder lost there)

    def loading_time(self):
        return 0.05

    def key(self, *names):
        return [self.keys.pop(0) / RATE]

    def frame_at(self, t):
        return int(round(t * RATE))

    def lost(self, start, end, span=0.5):
        return sum(n for at, n in self.recorder_lost if start <= at < end)

    def wait_recorded(self, frame, timeout=20):
        assert frame <= len(self.samples), "the made-up recording is too short"

    def recorded(self):
        return self.samples


def sounding_start(bank, name="flute1"):
    """The loop frame to start the made-up session on so that `name` sounds
    from 0.1 s before each key to 0.5 s after it (the loops rest now and
    then, and a change in a rest is not heard, so cannot be timed): the
    first such frame in steps of 50 ms, every 50 ms of the span at least a
    third of the loop's own level."""
    loop = np.asarray(bank.loops[bank.names.index(name)], dtype=np.float64)
    mono = loop.mean(axis=1) if loop.ndim == 2 else loop
    level = np.sqrt(np.mean(mono ** 2))
    step = RATE // 20
    for first in range(0, bank.length, step):
        def sounds(at):
            a = (first + int((at - 0.1) * RATE)) % bank.length
            idx = (a + np.arange(int(0.6 * RATE))) % bank.length
            parts = mono[idx].reshape(12, -1)
            return bool(np.all(np.sqrt(np.mean(parts ** 2, axis=1)) > level / 3))
        if all(sounds(k) for k in KEYS):
            return first
    raise AssertionError(f"{name} never sounds round both keys")


def make(bank, delay=0.010, flute_behind=0.004, edits=()):
    """The made-up recording: the program answers each key after delay seconds;
    flute 1 sounds flute_behind seconds behind the beat; edits, in order, are
    ("insert", at, seconds) of silence, ("zero", at, seconds) written over the
    sound, ("cut", at, seconds) taken out."""
    n = int((LENGTH + 3) * RATE)  # room for one more stretch
    t = np.arange(n)
    first = sounding_start(bank)
    beat = bank.loops[bank.names.index("beat")][(t + first) % bank.length]
    flute = bank.loops[bank.names.index("flute1")][(t + first - int(flute_behind * RATE)) % bank.length]
    on = (t >= int((KEYS[0] + delay) * RATE)) & (t < int((KEYS[1] + delay) * RATE))
    x = GAIN * (beat + flute * on)
    for kind, at, seconds in edits:
        a, k = int(at * RATE), int(seconds * RATE)
        if kind == "insert":
            x = np.concatenate((x[:a], np.zeros(k), x[a:]))
        elif kind == "zero":
            x[a:a + k] = 0.0
        else:
            x = np.concatenate((x[:a], x[a + k:]))
    return x


STEPS = [((), ["beat"]), (("q",), ["beat", "flute1"]), (("q",), ["beat"])]


def listen(bank, samples, recorder_lost=()):
    """The faults found in each of the three stretches, and the change delays."""
    ear = Listener(Scripted(samples, recorder_lost), bank, BUDGET)
    found = []
    for i, (keys, names) in enumerate(STEPS):
        verdict = ear.hear(keys, names, start=int(0.5 * RATE) if i == 0 else None)
        found.append(verdict.faults)
    return found, ear.delays


class PlayAgain(unittest.TestCase):
    def test_only_a_failed_run_not_heard_whole(self):
        clean, fault = Verdict([]), Verdict(["6 ms of silence"])
        for verdicts, lost, again in [([clean, clean], 0, False), ([clean, clean], 500, False),
                                      ([clean, fault], 0, False), ([clean, fault], 500, True)]:
            self.assertEqual(play_again(verdicts, lost), again, (verdicts, lost))


class ToneJudge(unittest.TestCase):
    """The judge of a steady tone (the benchmarks' heard loops): gaps of
    digital silence on both channels, and jumps of the tone's phase."""

    def test_each_planted_fault_is_counted_once(self):
        rate, hz, amp = 48000, 443.0, 0.02
        tone = amp * np.sin(2 * np.pi * hz * np.arange(4 * rate) / rate)
        at = 151 * rate // 100  # a 10 ms block's first frame, off the sine's zeros

        def zeros(x, n):
            return np.concatenate((x[:at], np.zeros(n), x[at:]))
        # name, left channel, (gaps, longest gap), phase jumps
        cases = [
            ("clean", tone, (0, 0), 0),
            ("3 frames lost", np.delete(tone, range(at, at + 3)), (0, 0), 1),
            ("1 frame put in", np.insert(tone, at, tone[at]), (0, 0), 1),
            ("40 ms of silence put in", zeros(tone, 1920), (1, 1920), 0),
            ("15 frames of silence, shorter than a gap", zeros(tone, 15), (0, 0), 1),
        ]
        for name, left, (count, longest), jumps in cases:
            with self.subTest(name):
                x = np.stack((left, np.zeros(len(left))), axis=1)
                runs = [n for _, n in silent_runs(x, 16)]
                self.assertEqual((len(runs), max(runs, default=0)), (count, longest))
                self.assertEqual(phase_jumps(left, rate, hz, (amp / 4, 0.2), 16), jumps)


class JudgeOnPlantedFaults(unittest.TestCase):
    bank = None

    @classmethod
    def setUpClass(cls):
        if cls.bank is None:
            JudgeOnPlantedFaults.bank = LoopBank(LOOPS, RATE)

    def test_a_clean_recording_passes_and_times_each_change(self):
        found, delays = listen(self.bank, make(self.bank, delay=0.012))
        self.assertEqual(found, [[], [], []])
        self.assertEqual(len(delays), 2)
        for d in delays:
            self.assertAlmostEqual(d, 0.012, delta=0.003)

    def test_each_planted_fault_is_found_in_its_stretch(self):
        # name, recording, the stretches (0, 1, 2) that must be faulted, a word of the fault
        cases = [
            ("30 ms of silence inserted now and then",
             dict(edits=[("insert", 1.2, 0.03), ("insert", 4.4, 0.03), ("insert", 7.7, 0.03)]),
             {0, 1, 2}, "dropout"),
            ("one 8 ms silence over the sound", dict(edits=[("zero", 4.0, 0.008)]), {1}, "silence"),
            ("20 ms of frames lost", dict(edits=[("cut", 7.0, 0.02)]), {2}, "lost frames"),
            ("a dropout between a key and its stretch", dict(edits=[("zero", 5.7, 0.02)]), {2},
             "between the key"),
            ("each toggle heard 300 ms late", dict(delay=0.3), {1, 2}, "after the key"),
            ("each toggle heard 3 s late", dict(delay=3.0), {1, 2}, "flute1"),
            ("flute 1 started 1.5 s after the beat", dict(flute_behind=1.5), {1}, "out of step"),
        ]
        for name, recording, faulted, word in cases:
            with self.subTest(name):
                found, _ = listen(self.bank, make(self.bank, **recording))
                self.assertEqual({i for i, f in enumerate(found) if f}, faulted, found)
                for i in faulted:
                    self.assertIn(word, " ".join(found[i]))

    def test_frames_the_recorder_lost_are_not_held_against_the_program(self):
        samples = make(self.bank, edits=[("cut", 7.0, 0.02)])
        found, _ = listen(self.bank, samples, recorder_lost=[(int(7.0 * RATE), int(0.02 * RATE))])
        self.assertEqual(found, [[], [], []])
        found, _ = listen(self.bank, samples, recorder_lost=[(int(7.0 * RATE), int(0.005 * RATE))])
        self.assertIn("lost frames", " ".join(found[2]), "more lost than the recorder lost")
        found, _ = listen(self.bank, samples)
        self.assertIn("lost frames", " ".join(found[2]))


class RecorderClock(unittest.TestCase):
    """The recorder's time base and its own losses, from its arrival notes."""

    def recorder(self, notes, rate=1000):
        """A Recorder reading the given notes, as its copier writes them."""
        d = tempfile.mkdtemp(prefix="musicbox-judge-")
        self.addCleanup(shutil.rmtree, d)
        r = Recorder.__new__(Recorder)
        r.rate, r.notes_path = rate, os.path.join(d, "notes")
        with open(r.notes_path, "wb") as f:
            f.write(b"".join(struct.pack("<dq", t, n) for t, n in notes))
        return r

    def test_the_earliest_arrival_sets_the_clock_and_a_late_run_is_a_loss(self):
        # 1000 frames a second from t=10 s, read every 20 frames, 2 to 9 ms late;
        # the first half second arrives early (a queue handed over at start), and
        # from frame 3000 on the recorder has lost 40 frames.
        rng = np.random.default_rng(1)
        notes = []
        for n in range(20, 6000, 20):
            late = 0.002 + 0.007 * rng.random() - (0.015 if n < 500 else 0)
            notes.append((10 + n / 1000 + late + (0.04 if n >= 3000 else 0), n))
        r = self.recorder(notes)
        self.assertAlmostEqual(r.clock(1500), 11.5, delta=0.0025)
        self.assertAlmostEqual(r.frame_at(11.0, near=1500), 998, delta=2)
        self.assertLessEqual(r.lost(1000, 2500), 3)
        self.assertAlmostEqual(r.lost(1000, 4000), 40, delta=4)


if __name__ == "__main__":
    unittest.main()
