"""End to end: the bad and odd sound files, each put in place of one loop of a
good set, played by the real program under its own Xvfb and PulseAudio.

A refused file ends the program during loading: the loading lines of the
tracks before it, then the result check's line naming the file's code, and
status 255. A playable file is put in place of the beat, the one loop heard
after loading, and the recording of the sink shows it as the file says: its
tone's pitch, its loop length, mono on both sides, or at least nothing but
finite samples; the window then closes normally.

MUSICBOX_BADFILES names the corpus tool (musicbox-badfiles); the cases run
MUSICBOX_E2E_PARALLEL at a time (default 2).
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from e2e_common import (LOAD_ORDER, LOADED, LOOPS, RATE, SILENT, STARTUP, Budget, Session,
                        loading_lines, read_wav, silences)

TOOL = os.environ.get("MUSICBOX_BADFILES", "")
PARALLEL = int(os.environ.get("MUSICBOX_E2E_PARALLEL", "2"))

TEXTS = {
    19: "Error loading file. ",
    22: "End of file unexpectedly reached while trying to read essential data (truncated data?). ",
    23: "File not found. ",
    25: "Unsupported file or audio format. ",
}
ON_VOLUME = 0.98
TONE_HZ, TONE_AMP = 441.0, 0.5  # the corpus's marked sine: silent first quarter, then this

# A few cases that between them meet every outcome, for the quick run.
REPRESENTATIVE = ["header_cut", "text", "directory", "dangling_symlink", "mono", "rate_8k",
                  "ima_adpcm", "float_nan_inf", "one_frame"]


class Case:
    def __init__(self, row):
        f = row.rstrip("\n").split("\t")
        self.name, self.code, self.channels, self.rate = f[0], int(f[1]), int(f[2]), int(f[3])
        self.frames, self.signal, self.marked = int(f[4]), f[5], int(f[6])
        self.level, self.what = float(f[7]), f[8]

    def loop_out(self):
        """Loop length in output frames."""
        return self.frames * RATE / self.rate


def make_corpus():
    d = tempfile.mkdtemp(prefix="musicbox-badfiles-")
    subprocess.run([TOOL, d], check=True, capture_output=True, timeout=120)
    with open(os.path.join(d, "manifest.tsv")) as f:
        return d, [Case(row) for row in f if row.strip()]


def place(corpus_dir, case, loop_dir, as_name):
    """Puts the case's file (whatever kind of file it is) at loop_dir/as_name.wav."""
    src = os.path.join(corpus_dir, case.name + ".wav")
    dst = os.path.join(loop_dir, as_name + ".wav")
    if os.path.islink(src):
        os.symlink(os.readlink(src), dst)
    elif os.path.isdir(src):
        os.mkdir(dst)
    elif case.name == "fifo":
        os.mkfifo(dst)
    else:
        os.symlink(src, dst)  # the hour-long file is sparse: link, never copy


def onsets(x, min_silence):
    """Frames where a silence of at least min_silence frames turns loud."""
    a = np.abs(x)
    at, quiet = [], 0
    for n in np.flatnonzero((a > 0.05) | (a < 0.02)):
        if a[n] > 0.05:
            if quiet >= min_silence:
                at.append(int(n))
            quiet = 0
        else:
            quiet += 1
    return at


def pitch(x):
    """Frequency of x from its zero crossings, Hz."""
    s = np.signbit(x)
    idx = np.flatnonzero(s[1:] != s[:-1])
    if len(idx) < 3:
        return 0.0
    t = idx + x[idx] / (x[idx] - x[idx + 1])
    return (len(t) - 1) / 2.0 / ((t[-1] - t[0]) / RATE)


# What a listener allows in a playable case: no dropout of 5 ms or more. A
# dropout is the sink playing silence where the file sounds (a gap inside a
# tone, a pass of the loop that comes late) or frames lost (a pass that comes
# early); each is counted, never waited out.
BUDGET = Budget(dropouts=0, dropout_ms=5)
DROPOUT = BUDGET.dropout_frames(RATE)


def gaps_in(x, start, end):
    """(frame, length) of each run of digital silence of DROPOUT frames or more
    in x[start:end], a stretch that should sound throughout."""
    return [(start + a, n) for a, n in silences(x[start:end], None, DROPOUT)]


def check_playing(case, stereo, loaded_frame):
    """Faults of the recording of a playable case put in place of the beat; [] if none."""
    faults = []
    if not np.all(np.isfinite(stereo)):
        return ["non-finite samples in the recording"]
    if np.max(np.abs(stereo)) > 1.0 + 1e-6:
        faults.append(f"samples beyond full scale ({np.max(np.abs(stereo)):.3f})")
    after = stereo[loaded_frame:]
    if case.signal == "garbage":
        return faults
    drops = []
    if case.signal == "constant":
        want = case.level * ON_VOLUME
        for side in (0, 1):
            got = after[:, side]
            drops += gaps_in(got, 0, len(got)) if side == 0 else []
            held = got[np.abs(got) >= SILENT]
            if len(held) < len(got) // 2:
                faults.append(f"side {side}: {len(got) - len(held)} of {len(got)} frames silent")
            elif np.max(np.abs(held - want)) > 0.01:
                faults.append(f"side {side}: frames from {held.min():.4f} to {held.max():.4f}, wanted {want}")
    elif case.signal == "tone_head":
        # The marked head plays once from the beat's start (while the other
        # loops load); the rest of the hour is silent.
        x = stereo[:, 0]
        want = case.marked * 3 / 4
        loud = np.flatnonzero(np.abs(x) > 0.05)
        if len(loud) == 0:
            return ["the head of the hour-long file was never heard"]
        runs = np.split(loud, np.flatnonzero(np.diff(loud) > 200) + 1)
        # Each loop sounds for a moment as it loads, before the head: the head
        # is the last loud run, or the last ones if dropouts broke it.
        head = [r for r in runs if r[-1] > runs[-1][-1] - want * 1.2]
        first, last = head[0][0], head[-1][-1]
        drops += gaps_in(x, first, last)
        length = last - first
        if not drops and abs(length - want) > 0.02 * want:
            faults.append(f"the head sounds for {length} frames, wanted about {want:.0f}")
        f = pitch(x[first + 100:last - 100])
        if abs(f - TONE_HZ) > 0.01 * TONE_HZ and not drops:
            faults.append(f"head pitch {f:.1f} Hz")
        if np.sqrt(np.mean(stereo[max(last, loaded_frame) + RATE // 2:] ** 2)) > 1e-3:
            faults.append("not silent after the head")
    else:
        loop = case.loop_out()
        quarter = loop / 4
        for side in (0, 1):
            x = after[:, side]
            at = onsets(x, int(quarter * 0.8))
            if len(at) < 3:
                faults.append(f"side {side}: {len(at)} passes of the loop heard, wanted 3 or more")
                continue
            # A pass that comes late by a dropout's length had silence played
            # before it; one that comes early, frames lost. The loop's length
            # shows in the passes between.
            steps = np.diff(at)
            if side == 0:
                drops += [(a, int(d - loop)) for a, d in zip(at[1:], steps) if abs(d - loop) >= DROPOUT]
                for a in at:  # each pass sounds for three quarters of the loop
                    drops += gaps_in(x, a, min(len(x), a + int(quarter * 2.9)))
            # A wrong length shows in every pass alike, a short gap in one: the
            # length is right when a pass not counted as a dropout comes within
            # 4 frames of it; the pitch and the level are judged on the middle pass.
            clean = np.abs(steps - loop) < DROPOUT
            if not np.any(clean):
                continue
            if np.min(np.abs(steps[clean] - loop)) > 4:
                faults.append(f"side {side}: passes {list(steps)} frames apart, wanted {loop:.1f}")
                continue
            if side == 0 and np.any(np.abs(steps[clean] - loop) > 4):
                print(f"{case.name}: passes {list(steps)} frames apart: gaps shorter than 5 ms",
                      file=sys.stderr)
            span = int(quarter * 2.7)
            f = np.median([pitch(x[a + 50:a + span]) for a in at if a + span <= len(x)])
            if abs(f - TONE_HZ) > 0.01 * TONE_HZ:
                faults.append(f"side {side}: pitch {f:.1f} Hz")
            level = np.median([np.max(np.abs(x[a:a + span])) for a in at if a + span <= len(x)])
            if level < 0.3:
                faults.append(f"side {side}: peak {level:.3f}, wanted about {TONE_AMP * ON_VOLUME}")
        if case.channels == 1:
            l, r = np.sqrt(np.mean(after ** 2, axis=0))
            if abs(l - r) > 1e-3:
                faults.append(f"mono file: left rms {l:.4f}, right {r:.4f}")
    if len(drops) > BUDGET.dropouts:
        faults.append(f"{len(drops)} dropouts of {BUDGET.dropout_ms:g} ms or more (budget {BUDGET.dropouts}), "
                      f"(frame, frames: + silence, - lost): {sorted(drops)}")
    return faults


def run_case(corpus_dir, case, index):
    """Runs the program on one case; returns a list of faults, [] when it behaved."""
    refused = case.code != 0
    position = (index * 7) % len(LOAD_ORDER) if refused else 0
    as_name = LOAD_ORDER[position]
    with Session(record=not refused) as s:
        loop_dir = os.path.join(s.dir, "prog", "rededadudizudora")
        os.makedirs(loop_dir)
        for name in LOAD_ORDER:
            if name != as_name:
                os.symlink(os.path.join(LOOPS, name + ".wav"), os.path.join(loop_dir, name + ".wav"))
        place(corpus_dir, case, loop_dir, as_name)
        s.start_program(cwd=os.path.dirname(loop_dir))
        if refused:
            status = s.wait_exit(timeout=20)
            lines = s.stdout_lines()
            head = STARTUP + loading_lines(LOAD_ORDER[:position])
            faults = []
            if status != 255:
                faults.append(f"exit status {status}, wanted 255")
            if lines[:len(head)] != head:
                faults.append(f"loading lines differ: {lines[:len(head) + 1][-3:]}")
            rest = lines[len(head):]
            want = rf"FMOD error {case.code} in sound\.cpp:\d+ {re.escape(TEXTS[case.code])}"
            if len(rest) != 2 or not re.fullmatch(want, rest[0]) or rest[1] != "":
                faults.append(f"as {as_name}: wanted the code {case.code} line, got {rest}")
            return faults
        s.wait_loaded()
        # Every loop sounds for a moment while loading; the master compressor
        # takes its release time (500 ms) to come back from that.
        loaded = s.recorder.frame_at(s.line_times[LOADED]) + int(0.7 * RATE)
        s.wait_window()
        seconds = 1.2 if case.signal == "tone_head" else max(1.0, 4.8 * case.loop_out() / RATE)
        s.wait_recorded(loaded + int(seconds * RATE), timeout=30)
        stereo, _ = read_wav(s.recording, allow_growing=True)
        faults = check_playing(case, stereo, loaded)
        s.close_window()
        status = s.wait_exit(timeout=20)
        if status != 0:
            faults.append(f"exit status {status} after closing the window")
        return faults


def tone_loop(frames=22050, hz=TONE_HZ):
    """One pass of the corpus's marked tone as heard at the on-volume: a silent
    first quarter, then the sine."""
    n = np.arange(frames)
    x = TONE_AMP * ON_VOLUME * np.sin(2 * np.pi * hz * n / RATE)
    x[:frames // 4] = 0.0
    return x


def planted(x, edits):
    """x (mono) with ("insert" | "zero" | "cut", frame, frames) applied in
    order, as two equal channels."""
    for kind, at, n in edits:
        if kind == "insert":
            x = np.concatenate((x[:at], np.zeros(n), x[at:]))
        elif kind == "zero":
            x = x.copy()
            x[at:at + n] = 0.0
        else:
            x = np.concatenate((x[:at], x[at + n:]))
    return np.stack((x, x), axis=1)


class CheckPlayingOnPlantedFaults(unittest.TestCase):
    """The bad-file cases' own judge, on made-up recordings: no servers."""

    TONE = Case("tone\t0\t2\t44100\t22050\ttone\t0\t0\ta marked tone")
    HEAD = Case("one_hour\t0\t2\t44100\t158760000\ttone_head\t22050\t0\tan hour long")

    def test_a_clean_loop_and_a_clean_head_pass(self):
        self.assertEqual(check_playing(self.TONE, planted(np.tile(tone_loop(), 5), []), 0), [])
        head = np.concatenate((np.zeros(4000), tone_loop(), np.zeros(RATE)))
        self.assertEqual(check_playing(self.HEAD, planted(head, []), 0), [])

    def test_each_planted_fault_is_named(self):
        loop = np.tile(tone_loop(), 5)
        quarter = 22050 // 4
        cases = [  # name, case, recording, a word of the fault
            ("10 ms of silence inside a tone", self.TONE,
             planted(loop, [("insert", 22050 + quarter + 3000, 441)]), "dropouts"),
            ("10 ms of zeros over a tone", self.TONE,
             planted(loop, [("zero", 44100 + quarter + 3000, 441)]), "dropouts"),
            ("10 ms lost from a silent quarter", self.TONE,
             planted(loop, [("cut", 66150 + 1000, 441)]), "dropouts"),
            ("a loop 50 frames short", self.TONE, planted(np.tile(tone_loop(22000), 5), []),
             "frames apart"),
            ("the tone 2 % flat", self.TONE, planted(np.tile(tone_loop(hz=432.0), 5), []),
             "pitch"),
            ("10 ms of silence inside the head", self.HEAD,
             planted(np.concatenate((np.zeros(4000), tone_loop(), np.zeros(RATE))),
                     [("insert", 4000 + quarter + 5000, 441)]), "dropouts"),
            ("the head cut short", self.HEAD,
             planted(np.concatenate((np.zeros(4000), tone_loop()[:15000], np.zeros(RATE))), []),
             "head sounds for"),
        ]
        for name, case, stereo, word in cases:
            with self.subTest(name):
                faults = check_playing(case, stereo, 0)
                self.assertTrue(faults)
                self.assertIn(word, " ".join(faults))


class BadFilesThroughTheProgram(unittest.TestCase):
    def run_cases(self, names=None):
        if not TOOL or not os.access(TOOL, os.X_OK):
            self.fail(f"no corpus tool at MUSICBOX_BADFILES={TOOL!r}")
        corpus_dir, cases = make_corpus()
        try:
            chosen = [(i, c) for i, c in enumerate(cases) if names is None or c.name in names]
            self.assertTrue(chosen)
            with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
                futures = {c.name: pool.submit(run_case, corpus_dir, c, i) for i, c in chosen}
                failures = {}
                for name, fut in futures.items():
                    try:
                        faults = fut.result()
                    except Exception as e:  # a hang or a fixture failure, reported with the rest
                        faults = [f"{type(e).__name__}: {e}"]
                    if faults:
                        failures[name] = faults
            report = "\n".join(f"{n}: {'; '.join(f)}" for n, f in failures.items())
            self.assertEqual(failures, {}, f"{len(failures)} of {len(chosen)} cases misbehaved:\n{report}")
        finally:
            shutil.rmtree(corpus_dir, ignore_errors=True)

    def test_representative_cases(self):
        self.run_cases(REPRESENTATIVE)

    def test_every_case(self):
        self.run_cases()


if __name__ == "__main__":
    unittest.main()
