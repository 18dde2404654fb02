"""The one judgement of what is heard, for the end-to-end and reliability tests.

A listener hears a stretch of the sink's output as right when it holds exactly
the loops that should sound, all at the one on-volume, without a break, and
when each change came soon after its key. So a stretch is judged on:

- dropouts: every stretch of inserted silence (the output ran dry and the sink
  played digital silence) or of lost frames (the mix jumps ahead) of at least
  `Budget.dropout_ms` counts; more than `Budget.dropouts` of them is a fault.
  A dropout is never a reason to listen again.
- the loops: exactly the named ones, each within `Budget.gain_tolerance` of the
  beat's gain, with less than `Budget.unexplained` of the energy left over.
- the start: each loop sounds from the position its load left it at, no more
  than the loading time behind the beat (a loop that started late is out of
  step with the rest for good).
- the change: the moment between the key and the judged stretch at which the
  old mix gives way to the new one explains the recording best; when a change
  at `Budget.onset_ms` after the key explains it worse by more than 10 ms worth
  of the changed loops' sound, the change was heard late.

The recorder's own losses are told apart from the program's: the null sink
plays on the system clock, so frames the recording path lost (the recorder, or
a server's clock that slipped) show as frames arriving late, for good, against
the wall clock, and lost frames in the mix up to that many are not held against
the program. A dropout alone is never a reason to listen again; a run whose
recording path lost frames was not heard whole, and a test may play such a
failed run again (`play_again`).
"""

import sys
import time

import numpy as np

from loop_analysis import MATCH, DropoutError
from musicbox_e2e import LOADED

SILENT = 1e-6          # a sample this close to 0 is digital silence
EXPECTED_LOUD = 1e-3   # RMS above which the fitted mix is not silence
MERGE_S = 0.1          # a silence and a step this close are one dropout
DETOUR_S = 0.5         # a step and its undoing this close, with no silence, are the fit's
EVIDENCE_S = 0.010     # a late change must have hidden this much of the changed loops' sound


class Budget:
    """What a test allows; each test states its own where it differs."""

    def __init__(self, dropouts=0, dropout_ms=5.0, onset_ms=60.0, gain_tolerance=0.15,
                 unexplained=0.05, settle_s=0.4, stretch_s=2.0, after_load_s=1.0):
        self.dropouts, self.dropout_ms, self.onset_ms = dropouts, dropout_ms, onset_ms
        self.gain_tolerance, self.unexplained = gain_tolerance, unexplained
        self.settle_s, self.stretch_s = settle_s, stretch_s
        # Every loop sounds for a moment while loading, and the master
        # compressor takes its release (500 ms) to come back from that: the
        # first stretch starts this long after loading, and before it only
        # silences are looked for.
        self.after_load_s = after_load_s

    def dropout_frames(self, rate):
        """The shortest dropout counted, in frames at `rate`."""
        return int(self.dropout_ms * rate / 1000)

    def __repr__(self):
        return (f"at most {self.dropouts} dropouts of {self.dropout_ms:g} ms or more, "
                f"changes heard within {self.onset_ms:g} ms of the key")


def silent_runs(x, shortest):
    """(start, length) of each run of digital silence in x at least shortest
    frames long; x mono, or frames x channels (silent on every channel)."""
    quiet = np.abs(x) < SILENT
    if quiet.ndim > 1:
        quiet = quiet.all(axis=1)
    edges = np.flatnonzero(np.diff(np.concatenate(([0], quiet.astype(np.int8), [0]))))
    return [(int(start), int(end - start)) for start, end in zip(edges[::2], edges[1::2])
            if end - start >= shortest]


def silences(x, mix, shortest):
    """(start, length) of each run of digital silence in x at least shortest
    samples long where the fitted mix is not silent."""
    return [(start, n) for start, n in silent_runs(x, shortest)
            if mix is None or np.sqrt(np.mean(mix[start:start + n] ** 2)) > EXPECTED_LOUD]


def phase_jumps(signal, rate, hz, level, shortest, tol_frames=0.2):
    """Places where a steady sine of hz in signal (mono) jumps in phase by more
    than tol_frames (frames lost or put in), judged over 10 ms blocks: the
    judge of a steady tone, where no fitted mix is needed.  Blocks whose peak
    is outside level (low, high), or that hold shortest samples of digital
    silence or more, are left out, and so are their neighbours."""
    block = rate // 100
    n = len(signal) // block
    if n < 3:
        return 0
    seg = signal[:n * block].astype(np.float64).reshape(n, block)
    k = np.arange(block)
    # A Hann window keeps the sine's mirror frequency out of the phase.
    ref = np.exp(-2j * np.pi * hz * k / rate) * np.hanning(block)
    # Each block's phase less what the sine advanced since the first: steady
    # when no frame is lost or put in.
    phase = np.angle(seg @ ref) - 2 * np.pi * hz * (np.arange(n) * block) / rate
    peak = np.abs(seg).max(axis=1)
    bad = (peak < level[0]) | (peak > level[1]) | (np.sum(np.abs(seg) < SILENT, axis=1) >= shortest)
    bad = bad | np.roll(bad, 1) | np.roll(bad, -1)
    d = np.angle(np.exp(1j * np.diff(phase)))
    jump = np.abs(d) > 2 * np.pi * hz * tol_frames / rate
    return int(np.sum(jump & ~bad[1:] & ~bad[:-1]))


def dropouts(x, fit, rate, budget, recorder_lost=0):
    """The dropouts in a fitted stretch, as (second into the stretch, what).
    Lost frames up to recorder_lost in all are the recording path's own."""
    shortest = budget.dropout_frames(rate)
    excuse = recorder_lost + shortest // 2
    gaps = silences(x, fit.mix, shortest)
    found = [(s, f"{n / rate * 1000:.0f} ms of silence") for s, n in gaps]
    steps = list(fit.steps)
    # A step there and back within DETOUR_S, with no silence by it, is the fit
    # taking another place for a few blocks, not the sound: before and after it
    # the mix is where it was.
    detours = set()
    for k in range(len(steps) - 1):
        (a, u), (b, v) = steps[k], steps[k + 1]
        if (b - a < DETOUR_S * rate and abs(u + v) < shortest // 5
                and not any(s - MERGE_S * rate < a and b < s + n + MERGE_S * rate for s, n in gaps)):
            detours |= {k, k + 1}
    for k, (at, size) in enumerate(steps):
        if abs(size) < shortest or k in detours:
            continue
        if size > 0 and any(s - MERGE_S * rate < at < s + n + MERGE_S * rate for s, n in gaps):
            continue  # the silence already counted moved the mix on by this much
        if size < 0 and -size <= excuse:
            excuse += size
            print(f"{-size} frames lost by the recording path, not the program", file=sys.stderr)
            continue
        what = "silence" if size > 0 else "lost frames"
        found.append((at, f"{abs(size) / rate * 1000:.0f} ms of {what}"))
    return sorted((round(at / rate, 3), what) for at, what in found)


class Verdict:
    """faults: what a listener would object to ([] when none); beat: the beat's gain."""

    def __init__(self, faults, beat=None, fit=None):
        self.faults, self.beat, self.fit = faults, beat, fit

    def __bool__(self):
        return not self.faults

    def __repr__(self):
        return "; ".join(self.faults) if self.faults else "clean"


def judge_stretch(bank, x, names, budget, max_skew_s=None, recorder_lost=0):
    """Judges a mono stretch that should hold exactly the named loops;
    recorder_lost: frames the recording path lost in it."""
    try:
        fit = bank.fit(x, names)
    except DropoutError as e:
        gaps = silences(x, None, budget.dropout_frames(bank.rate))
        return Verdict([f"the stretch breaks up: {e}; digital silences (s, ms): "
                        f"{[(round(a / bank.rate, 3), round(n / bank.rate * 1000)) for a, n in gaps]}"])
    except ValueError as e:  # silent
        return Verdict([str(e)])
    faults = []
    heard_drops = dropouts(x, fit, bank.rate, budget, recorder_lost)
    if len(heard_drops) > budget.dropouts:
        faults.append(f"{len(heard_drops)} dropouts (budget {budget.dropouts}): {heard_drops}")
    beat = fit.gains.get("beat") or max(fit.gains.values(), key=abs)
    extra = {n: (round(c, 2), round(g / beat, 2)) for n, (c, g) in fit.others.items()
             if c > MATCH and abs(g / beat) > 0.3}
    off = {n: round(g / beat, 2) for n, g in fit.gains.items()
           if abs(g / beat - 1) > budget.gain_tolerance}
    if extra:
        faults.append(f"wanted {sorted(names)}, also heard (correlation, gain) {extra}")
    if off:
        faults.append(f"not at the beat's volume: {off}")
    if fit.unexplained >= budget.unexplained:
        faults.append(f"{fit.unexplained:.1%} of the stretch unexplained")
    if max_skew_s is not None and "beat" in fit.offsets:
        skew = {n: round(lag_behind(bank, fit, n), 3) for n in fit.offsets if n != "beat"}
        late = {n: v for n, v in skew.items() if not -0.005 <= v <= max_skew_s
                and not sounds_in_step(bank, x, fit, n, max_skew_s)}
        if late:
            faults.append(f"out of step with the beat (s behind it, at most {max_skew_s:.3f}): {late}")
    return Verdict(faults, beat, fit)


def sounds_in_step(bank, x, fit, name, max_skew_s):
    """Whether a loop the fit placed out of step explains the stretch nearly
    as well in step, somewhere from 5 ms before the beat to max_skew_s behind
    it: a line that repeats bar by bar fits as well a bar off."""
    i = bank.names.index(name)
    n = len(x)
    own = fit.gains[name] * bank.shifted(i, fit.offsets[name], n)
    rest = x - fit.mix[:n] + own
    score = bank.scores(i, np.fft.rfft(rest, bank.length), n)[2]
    beat = fit.offsets["beat"]
    lo, hi = int(-0.005 * bank.rate), int(max_skew_s * bank.rate)
    window = (beat - np.arange(lo, hi + 1)) % bank.length
    return score[window].max() >= 0.8 * score[fit.offsets[name]]


def lag_behind(bank, fit, name):
    """Seconds by which a loop sounds behind the beat (started after it), in
    (-length/2, length/2]."""
    d = (fit.offsets["beat"] - fit.offsets[name]) % bank.length
    if d > bank.length // 2:
        d -= bank.length
    return d / bank.rate


def change_point(bank, x, gain, positions, before, after, at):
    """Where in x the mix of the loops `before` gives way to that of `after`.

    x: mono samples running up to a fitted stretch whose first sample is
    x[at]; positions: each loop's position at x[at]; every loop at gain.
    Returns (sample of x where the change fits best, the cost of changing at
    each sample of x, the changed loops' mean power), or None when nothing
    changed."""
    old = [n for n in before if n not in after]
    new = [n for n in after if n not in before]
    if not old and not new:
        return None
    rel = np.arange(len(x)) - at
    whole = np.arange(bank.length)

    def mix(names, t):
        out = np.zeros(len(t))
        for n in names:
            out += bank.loops[bank.names.index(n)][(t + positions[n]) % bank.length]
        return gain * out

    e = x - mix([n for n in after if n in before], rel)
    a, b = mix(old, rel), mix(new, rel)
    c_old = np.concatenate(([0.0], np.cumsum((e - a) ** 2)))
    c_new = np.concatenate(([0.0], np.cumsum((e - b) ** 2)))
    cost = c_old + (c_new[-1] - c_new)
    power = float(np.mean((mix(new, whole) - mix(old, whole)) ** 2))
    return int(np.argmin(cost)), cost, power


def judge_change(bank, x, gain, positions, before, after, at, key, budget):
    """Whether a change was heard in time: (delay in seconds, or None when
    nothing changed or the loops were too quiet to time it; fault or None).

    x runs up to the judged stretch (x[at] is its first sample) from before
    the key, pressed at x[key] on the recording's time base. Late means: a
    change at the budget's time explains x worse than the best one by more
    than EVIDENCE_S of the changed loops' sound."""
    found = change_point(bank, x, gain, positions, before, after, at)
    if found is None:
        return None, None
    best, cost, power = found
    delay = (best - key) / bank.rate
    # Where the changed loops are quiet the change could sit anywhere: the
    # delay is known only when the changes within 1 ms worth of their sound
    # of the best lie within 10 ms.
    near = np.flatnonzero(cost <= cost[best] + power * 0.001 * bank.rate)
    timed = near[-1] - near[0] <= 0.010 * bank.rate
    limit = key + int(budget.onset_ms * bank.rate / 1000)
    if best <= limit:
        return (delay if timed else None), None
    evidence = cost[min(limit, len(cost) - 1)] - cost[best]
    if evidence > power * EVIDENCE_S * bank.rate:
        return delay, (f"{sorted(set(before) ^ set(after))} changed {delay * 1000:.0f} ms after "
                       f"the key (budget {budget.onset_ms:g} ms)")
    return delay, None


def play_again(verdicts, recorder_lost):
    """Whether a run judged as verdicts, whose recording path lost
    recorder_lost frames, is to be played again: only a failed run that was
    not heard whole. The machine stalled the recorder too; what the program
    did meanwhile was not all recorded."""
    return recorder_lost > 0 and not all(verdicts)


class Listener:
    """Listens to one session's recording, stretch after stretch, and judges
    each against a budget. Keeps where each loop was last heard, so that a
    change can be timed against its key and a loop that started late shows.

    The stretch after a key starts `budget.settle_s` after the key's press, on
    the recording's time base, and lasts `budget.stretch_s`; the samples from
    just before the key up to it are where the change must happen, and are
    searched for dropouts too. Frames the recording path lost (against the
    wall clock) from the key to the stretch's end are not held against the
    program.

    `take` presses and records and does nothing more, so that the analysis,
    in `judge`, can come after the recording and not load the machine while
    the program plays; `hear` does both at once."""

    def __init__(self, session, bank, budget):
        self.s, self.bank, self.budget = session, bank, budget
        # The loading lines may be read in one go, late: the loading time they
        # show is a floor, so a loop may sound up to 0.2 s more behind the beat.
        self.max_skew = session.loading_time() + 0.2
        self.heard = None     # the loops of the last stretch judged
        self.anchor = None    # (frame, {loop: its position at that frame})
        self.delays = []      # seconds from each key to its change, as heard
        self.taken = []       # (keys, names, key frame or None, since, start, end, frames lost)
        self.recorder_lost = 0  # frames the recording path lost, over every stretch taken

    def _positions_at(self, frame):
        f0, pos = self.anchor
        return {n: (p + frame - f0) % self.bank.length for n, p in pos.items()}

    def take(self, keys, names, start=None, since=None):
        """Presses keys (none: listens on) and waits until the stretch that
        should then hold the named loops has been recorded. The first stretch
        after loading starts `budget.after_load_s` after it; from since (by
        default loading, for the first) to the stretch, silences count too."""
        s, rate, b = self.s, self.s.rate, self.budget
        key = None
        if keys:
            key = s.recorder.frame_at(s.key(*keys)[-1])
            start = key + int(b.settle_s * rate)
        elif start is None:
            start = s.recorder.frame_at(time.monotonic()) + int(b.settle_s * rate)
            load = s.recorder.frame_at(s.line_times[LOADED])
            if start < load + int(b.after_load_s * rate):
                since, start = load, load + int(b.after_load_s * rate)
        if key is not None:
            since = key - int(0.1 * rate)
        end = start + int(b.stretch_s * rate)
        s.wait_recorded(end + int(0.3 * rate), timeout=30)
        lost = s.recorder.lost(key if key is not None else start, end, span=0.3)
        if lost:
            print(f"the recording path lost {lost} frames by frame {end}", file=sys.stderr)
        self.recorder_lost += lost
        self.taken.append((keys, names, key, since, start, end, lost))

    def judge(self):
        """Judges every stretch taken and not judged yet, in order; returns their Verdicts."""
        x = self.s.recorded()
        verdicts = [self._judge(x, *t) for t in self.taken]
        self.taken = []
        return verdicts

    def hear(self, keys, names, start=None, since=None):
        """take, then judge: the Verdict of what followed the keys."""
        self.take(keys, names, start, since)
        return self.judge()[-1]

    def _judge(self, x, keys, names, key, since, start, end, lost):
        rate, b = self.s.rate, self.budget
        verdict = judge_stretch(self.bank, x[start:end], names, b, self.max_skew, lost)
        if verdict.fit is None:
            return verdict
        positions = dict(self._positions_at(start)) if self.anchor else {}
        # Where the beat sits now against where the last stretch left it: a
        # difference is silence played (positive) or frames lost between the
        # two, and leaves the window unfit for timing.
        moved = 0  # a stretch already at fault may have the beat misplaced too
        if not verdict.faults and "beat" in positions and "beat" in verdict.fit.offsets:
            half = self.bank.length // 2
            moved = (positions["beat"] - verdict.fit.offsets["beat"] + half) % self.bank.length - half
        if abs(moved) >= b.dropout_ms * rate / 1000 and abs(moved) > lost:
            verdict.faults.append(f"{abs(moved) / rate * 1000:.0f} ms of "
                                  f"{'silence' if moved > 0 else 'lost frames'} before the stretch")
        positions.update(verdict.fit.offsets)
        gaps = []
        if since is not None:
            gaps = silences(x[since:start], None, b.dropout_frames(rate))
            if key is None:
                # The beat is turned up as loading ends: until that change is
                # heard (within the budget's onset time) the sink is rightly
                # silent.
                onset = int(b.onset_ms * rate / 1000)
                gaps = [(g, n) for g, n in gaps if g + n > onset]
            if gaps:
                what = "the key" if key is not None else "the start"
                verdict.faults.append(
                    f"{len(gaps)} dropouts between {what} and the stretch (s after {what}, ms): "
                    f"{[(round((since + g - (key or since)) / rate, 3), round(n / rate * 1000)) for g, n in gaps]}")
        # A dropout before the stretch moves what follows it off the fitted
        # positions, so the change is timed only in a window without one.
        if abs(moved) > 0.001 * rate:
            print(f"keys {keys}: the mix moved {moved} frames before the stretch: change not timed",
                  file=sys.stderr)
        elif key is not None and self.heard is not None and not gaps:
            lead = int(0.1 * rate)
            window = x[key - lead:start]
            delay, late = judge_change(self.bank, window, verdict.beat, positions, self.heard,
                                       names, len(window), lead, b)
            if delay is not None:
                self.delays.append(delay)
                print(f"keys {keys}: change heard {delay * 1000:.0f} ms after the key",
                      file=sys.stderr)
            if late:
                verdict.faults.append(late)
        self.heard, self.anchor = list(names), (start, positions)
        return verdict
