"""Which loops sound in a stretch of the recorded mix, and how loud.

The mix is a sum of loops, each playing from its own start, so a stretch of the
recording is a sum of circularly shifted loops, each times its channel volume.
`LoopBank.fit` finds that sum greedily: the loop and circular offset that
best match what is left (cross-correlation over every offset, through one FFT
of loop length), fitted together with the loops found before by least squares,
until nothing left matches a loop. What remains unexplained is reported too, so
a loop that sounds but is not in the bank still shows.

The sound server may run short of data now and then and play silence, which
delays everything after it by the same amount; a recorder that falls behind
drops frames, which does the opposite. `fit` follows such steps: it aligns the
fitted mix with the recording block by block (one shift for the whole mix,
changing rarely), refits along that alignment and leaves out the blocks around
each step. Where a first fit over a step leaves its loops out of step with one
another, so that their mix aligns nowhere, the loop that explains most aligns
alone first, and the others are fitted along it.
"""

import os

import numpy as np

from musicbox_e2e import read_wav

# A loop counts as sounding when, at its best offset, it matches what is left of
# the stretch with a normalised correlation above this. Unrelated material stays
# far below (a few hundredths for 3 s of music); a loop really there is near 1.
MATCH = 0.35

BLOCK_S = 0.05      # seconds per alignment block
MAX_SHIFT_S = 0.4   # farthest a block may sit from the first fit's alignment
STEP_COST = 0.005   # price of one change of alignment, as a share of the stretch's energy


def resample_loop(x, length):
    """A loop brought to another length (rate) through its spectrum: exact for a
    signal that repeats, as a loop does."""
    if length == len(x):
        return x
    return np.fft.irfft(np.fft.rfft(x), length) * (length / len(x))


class LoopBank:
    """The loop files, mono, at the recording's rate, with their spectra ready
    for correlation."""

    def __init__(self, loop_dir, rate=44100):
        self.rate = rate
        self.block = int(BLOCK_S * rate)
        self.max_shift = int(MAX_SHIFT_S * rate)
        self.names, self.loops = [], []
        for name in sorted(os.listdir(loop_dir)):
            if name.endswith(".wav"):
                samples, file_rate = read_wav(os.path.join(loop_dir, name))
                length = len(samples) * rate / file_rate
                if length != int(length):
                    raise ValueError(f"{name}: {len(samples)} frames at {file_rate} Hz "
                                     f"are no whole number of frames at {rate} Hz")
                self.names.append(name[:-4])
                self.loops.append(resample_loop(samples.sum(axis=1), int(length)))
        lengths = {len(x) for x in self.loops}
        if len(lengths) != 1:
            raise ValueError(f"loops of different lengths {sorted(lengths)}: not handled")
        self.length = lengths.pop()
        self.spectra = [np.fft.rfft(x) for x in self.loops]
        self._energy_cache = {}

    def _window_energy(self, i, n):
        """Energy of loop i over n samples starting at each offset, circularly."""
        key = (i, n)
        if key not in self._energy_cache:
            sq = self.loops[i] ** 2
            c = np.concatenate(([0.0], np.cumsum(np.concatenate((sq, sq[:n])))))
            self._energy_cache[key] = c[n:n + self.length] - c[:self.length]
        return self._energy_cache[key]

    def shifted(self, i, offset, n):
        """n samples of loop i starting at offset, wrapping at its end."""
        idx = (np.arange(n) + offset) % self.length
        return self.loops[i][idx]

    def scores(self, i, residual_spectrum, n):
        """For every offset of loop i against an n-sample residual (given by its
        spectrum): (correlation, the loop's energy in the window, the signed
        energy it explains)."""
        corr = np.fft.irfft(np.conj(residual_spectrum) * self.spectra[i], self.length)
        energy = np.maximum(self._window_energy(i, n), 1e-12)
        return corr, energy, corr * np.abs(corr) / energy

    def best_offset(self, i, residual_spectrum, n):
        """Offset of loop i that explains most of the residual, with its
        normalised correlation there."""
        corr, energy, score = self.scores(i, residual_spectrum, n)
        k = int(np.argmax(score))
        return k, corr[k] / np.sqrt(energy[k])

    def _fit(self, segment, candidates, stop_below):
        """Greedy decomposition over the candidate loop indices.

        Each round takes the candidate whose best offset explains most of what is
        left, refits every chosen loop together, and goes on; with stop_below it
        stops once the best candidate's normalised correlation with what is left
        falls below it. Returns (chosen [(index, offset)], gains, residual).
        """
        n = len(segment)
        chosen, residual, gains = [], segment, np.zeros(0)
        candidates = list(candidates)
        while candidates:
            spectrum = np.fft.rfft(residual, self.length)
            norm = np.sqrt(residual @ residual) or 1.0
            best = max(((i, *self.best_offset(i, spectrum, n)) for i in candidates),
                       key=lambda b: b[2])
            if stop_below is not None and best[2] / norm < stop_below:
                break
            chosen.append(best[:2])
            candidates.remove(best[0])
            basis = np.stack([self.shifted(i, k, n) for i, k in chosen], axis=1)
            gains, *_ = np.linalg.lstsq(basis, segment, rcond=None)
            residual = segment - basis @ gains
        return chosen, gains, residual

    def _check_length(self, segment):
        if len(segment) > self.length:
            raise ValueError("stretch longer than a loop")
        total = float(segment @ segment)
        if total <= 1e-9 * len(segment):
            raise ValueError("the stretch is silent")
        return total

    def _columns(self, chosen, positions):
        """One column per chosen loop: its samples at the given mix positions."""
        return np.stack([self.loops[i][(positions + k) % self.length] for i, k in chosen], axis=1)

    def _alignment(self, segment, chosen, gains):
        """Per block, the shift by which the recording lags the fitted mix.

        Dynamic programming over blocks and shifts: a block's cost is its
        residual energy against the mix shifted so; a change of shift costs
        STEP_COST of the stretch's energy.
        """
        n, w, BLOCK = len(segment), self.max_shift, self.block
        mix = self._columns(chosen, np.arange(-w, n + w)) @ gains  # mix[j] is position j - w
        blocks = n // BLOCK
        step = STEP_COST * float(segment @ segment)
        best = np.zeros(2 * w + 1)
        picks = np.zeros((blocks, 2 * w + 1), dtype=np.int64)
        for b in range(blocks):
            x = segment[b * BLOCK:(b + 1) * BLOCK]
            around = mix[b * BLOCK:(b + 1) * BLOCK + 2 * w]  # positions b*BLOCK-w ...
            size = len(around) + BLOCK
            corr = np.fft.irfft(np.fft.rfft(around, size) * np.conj(np.fft.rfft(x, size)), size)
            corr = corr[:2 * w + 1]  # corr[l]: x against around[l:l+BLOCK], a lag of w - l
            sq = np.concatenate(([0.0], np.cumsum(around ** 2)))
            energy = sq[BLOCK:BLOCK + 2 * w + 1] - sq[:2 * w + 1]
            cost = (x @ x - 2 * corr + energy)[::-1]  # index d: lag d - w
            if b == 0:
                best = cost
                continue
            jump_from = int(np.argmin(best))
            stay = best <= best[jump_from] + step
            picks[b] = np.where(stay, np.arange(2 * w + 1), jump_from)
            best = cost + np.where(stay, best, best[jump_from] + step)
        path = np.zeros(blocks, dtype=np.int64)
        path[-1] = int(np.argmin(best))
        for b in range(blocks - 1, 0, -1):
            path[b - 1] = picks[b][path[b]]
        return path - w

    def _follow(self, segment, chosen, gains):
        """The alignment of the chosen loops' mix with the stretch, and the
        gains refitted along it: (lag per block, the blocks where it steps,
        the kept samples, their mix positions, the loops there, gains).
        Raises DropoutError when the steps leave too little to judge."""
        BLOCK = self.block
        # A step in the stretch pulls the first gains off, and off gains make
        # small false steps pay; so align and refit until the alignment holds.
        lag = None
        for _ in range(3):
            new_lag = self._alignment(segment, chosen, gains)
            if lag is not None and np.array_equal(new_lag, lag):
                break
            lag = new_lag
            blocks = len(lag)
            keep = np.ones(blocks, dtype=bool)
            changes = np.flatnonzero(np.diff(lag)) + 1
            for c in changes:  # the block of the step and one either side
                keep[max(0, c - 1):c + 2] = False
            if keep.sum() < blocks // 2:
                raise DropoutError(f"{len(changes)} steps in the alignment leave too little to judge")
            kept = np.repeat(keep, BLOCK)
            x = segment[:blocks * BLOCK][kept]
            positions = (np.arange(blocks * BLOCK) - np.repeat(lag, BLOCK))[kept]
            basis = self._columns(chosen, positions)
            gains, *_ = np.linalg.lstsq(basis, x, rcond=None)
        return lag, changes, x, positions, basis, gains

    def _laid_out(self, segment, lag):
        """The stretch at the mix positions the alignment `lag` gives it, the
        blocks around each step left silent; with the position of its first
        sample."""
        BLOCK, blocks = self.block, len(lag)
        keep = np.ones(blocks, dtype=bool)
        for c in np.flatnonzero(np.diff(lag)) + 1:
            keep[max(0, c - 1):c + 2] = False
        kept = np.repeat(keep, BLOCK)
        positions = (np.arange(blocks * BLOCK) - np.repeat(lag, BLOCK))[kept]
        start = int(positions.min())
        laid = np.zeros(int(positions.max()) - start + 1)
        laid[positions - start] = segment[:blocks * BLOCK][kept]
        return laid, start

    def fit(self, segment, names):
        """Fits the named loops to a mono stretch and looks for any other.

        Returns a Fit: gains maps each named loop to its fitted gain; offsets
        to the loop position at the stretch's first sample (before any step);
        unexplained is the share of energy the fit leaves in the blocks it
        keeps; others maps every other loop to (normalised correlation, gain)
        at its best offset in what is left; steps lists the changes of
        alignment found as (sample, size), size in samples (positive: silence
        played, negative: samples lost); mix is the fitted mix along the
        alignment found, sample for sample.
        """
        self._check_length(segment)
        BLOCK = self.block
        wanted = [self.names.index(name) for name in names]
        chosen, gains, _ = self._fit(segment, wanted, None)
        try:
            lag, changes, x, positions, basis, gains = self._follow(segment, chosen, gains)
        except DropoutError:
            if len(chosen) < 2:
                raise
            # Fitted over a step, every loop but the one that explains most
            # may take the offset of either side of it, and a mix of loops
            # out of step with one another aligns nowhere: align on that one
            # alone, lay the stretch out in the mix's own time along it, fit
            # every loop there, and follow the mix of those.
            lead, lead_gain, _ = self._fit(segment, [chosen[0][0]], None)
            laid, start = self._laid_out(segment, self._alignment(segment, lead, lead_gain))
            found, _, _ = self._fit(laid, wanted, None)
            chosen = [(i, int((k - start) % self.length)) for i, k in found]
            gains, *_ = np.linalg.lstsq(self._columns(chosen, np.arange(len(segment))), segment,
                                        rcond=None)
            lag, changes, x, positions, basis, gains = self._follow(segment, chosen, gains)
        blocks = len(lag)
        residual = x - basis @ gains
        fitted = {self.names[i]: float(g) for (i, _), g in zip(chosen, gains)}
        # What is left, laid back in the mix's own time, for the other loops.
        start = positions.min()
        laid = np.zeros(positions.max() - start + 1)
        laid[positions - start] = residual
        spectrum = np.fft.rfft(laid, self.length)
        norm = np.sqrt(residual @ residual) or 1.0
        others = {}
        for i, name in enumerate(self.names):
            if i not in wanted:
                k, proj = self.best_offset(i, spectrum, len(laid))
                energy = max(self._window_energy(i, len(laid))[k], 1e-12)
                others[name] = (proj / norm, proj / np.sqrt(energy))
        steps = [(int(c * BLOCK), int(lag[c] - lag[c - 1])) for c in changes]
        offsets = {self.names[i]: int((k - lag[0]) % self.length) for i, k in chosen}
        every = np.arange(len(segment))
        every = every - lag[np.minimum(every // BLOCK, blocks - 1)]
        mix = self._columns(chosen, every) @ gains
        return Fit(fitted, offsets, float(residual @ residual) / float(x @ x), others, steps, mix)


class Fit:
    def __init__(self, gains, offsets, unexplained, others, steps, mix):
        self.gains, self.offsets, self.unexplained = gains, offsets, unexplained
        self.others, self.steps, self.mix = others, steps, mix


class DropoutError(ValueError):
    """The stretch breaks up too often to be judged."""
