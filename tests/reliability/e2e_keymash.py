"""End to end: 10,000 random key presses through a real X server.

The presses go in through XTEST (python3-xlib), a press and a release each,
over the 35 mapped keys and a few that do nothing. Afterwards the recording
must hold the beat, the bass line chosen last, and exactly the instrument
loops pressed an odd number of times, all at the one on-volume: no press was
lost or doubled, however fast they came.

MUSICBOX_KEYMASH_PRESSES sets the number of presses (default 10000).
"""

import os
import random
import sys
import time
import unittest

from e2e_common import LOOPS, Budget, Listener, LoopBank, Session

PRESSES = int(os.environ.get("MUSICBOX_KEYMASH_PRESSES", "10000"))
# Seconds between presses: ten times faster than anyone types, and slow
# enough that SDL's event queue of 128 is not outrun when a busy machine
# stalls the program for a moment (SDL 1.2 drops what does not fit: at 700
# presses a second a stall of 90 ms loses presses).
GAP = float(os.environ.get("MUSICBOX_KEYMASH_GAP", "0.002"))
# Afterwards, 3 s judged from 0.5 s after the last press: no dropout of 5 ms or
# more. About twenty loops sound together there, and their sum drives the
# master compressor, whose changing gain a fit at fixed gains follows only so
# far: each loop within 30 % of the beat's gain. A lost or doubled press shows
# as a loop at 0 where it should sound, or one heard where it should not.
BUDGET = Budget(dropouts=0, dropout_ms=5, settle_s=0.5, stretch_s=3.0, gain_tolerance=0.3)

# X keysym names under the French layout, and the loop each toggles.
INSTRUMENT_KEYS = {}
for kind, keys in (("delay", "azertyu"), ("flute", "qsdfghj"), ("organ", "wxcvbn,"), ("shamisen", "iopklm:")):
    for i, k in enumerate(keys):
        INSTRUMENT_KEYS[{",": "comma", ":": "colon"}.get(k, k)] = f"{kind}{i + 1}"
BASS_KEYS = {f"F{i}": f"basse{i}" for i in range(1, 8)}
IGNORED_KEYS = ["semicolon", "exclam", "space", "ampersand", "Escape", "F8", "Left"]


def keycodes(d):
    """Keysym name -> keycode giving it without a modifier, under the server's layout."""
    from Xlib import XK
    codes = {}
    for name in list(INSTRUMENT_KEYS) + list(BASS_KEYS) + IGNORED_KEYS:
        sym = XK.string_to_keysym(name)
        found = [kc for kc in range(8, 256) if d.keycode_to_keysym(kc, 0) == sym]
        if not found:
            raise RuntimeError(f"no unshifted key gives {name}")
        codes[name] = found[0]
    return codes


class KeyMashing(unittest.TestCase):
    def test_ten_thousand_presses_leave_the_loops_their_parity_and_the_last_bass(self):
        rng = random.Random(8)
        names = list(INSTRUMENT_KEYS) * 3 + list(BASS_KEYS) + IGNORED_KEYS
        presses = [rng.choice(names) for _ in range(PRESSES)]
        with Session(record=True) as s:
            s.start_playing()
            s.focus()

            from Xlib import X, display
            from Xlib.ext import xtest
            d = display.Display(s.display)
            try:
                codes = keycodes(d)
                t0 = time.monotonic()
                for name in presses:
                    xtest.fake_input(d, X.KeyPress, codes[name])
                    xtest.fake_input(d, X.KeyRelease, codes[name])
                    d.sync()  # a round trip: the server has both events
                    time.sleep(GAP)
                sent = time.monotonic() - t0
            finally:
                d.close()
            print(f"keymash: {PRESSES} presses sent in {sent:.1f} s ({PRESSES / sent:.0f} a second)",
                  file=sys.stderr)

            on = {loop for key, loop in INSTRUMENT_KEYS.items() if presses.count(key) % 2 == 1}
            basses = [BASS_KEYS[k] for k in presses if k in BASS_KEYS]
            want = sorted({"beat"} | on | set(basses[-1:]))

            # The program has kept up when, a moment after the last press, the mix is the final one.
            self.assertIsNone(s.program.poll(), "the program ended")
            verdict = Listener(s, LoopBank(LOOPS, s.rate), BUDGET).hear((), want)
            s.close_window()
            self.assertEqual(s.wait_exit(timeout=20), 0)
        self.assertTrue(verdict, f"wanted {want} ({BUDGET}): {verdict}")


if __name__ == "__main__":
    unittest.main()
