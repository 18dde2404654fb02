"""Shared by the reliability end-to-end tests: the fixture of tests/e2e on the
path, and the judgement of which loops a recorded stretch holds."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from loop_analysis import MATCH, DropoutError, LoopBank  # noqa: E402,F401
from musicbox_e2e import LOOPS, RATE, Session, read_wav  # noqa: E402,F401


def heard_fault(bank, stretch, names):
    """None when the mono stretch holds exactly the named loops, all at the
    beat's volume; otherwise what was wrong."""
    try:
        gains, unexplained, others, steps = bank.fit(stretch, names)
    except DropoutError as e:
        return f"the stretch breaks up: {e}"
    beat = gains["beat"]
    extra = {n: round(c, 2) for n, (c, g) in others.items() if c > MATCH and abs(g / beat) > 0.3}
    off = {n: round(g / beat, 2) for n, g in gains.items() if abs(g / beat - 1) > 0.15}
    if not extra and not off and unexplained < 0.05:
        return None
    return (f"wanted {sorted(names)}: heard besides {extra}; not at the on-volume {off}; "
            f"{unexplained:.1%} unexplained; alignment steps {steps}")


def judge_until_clean(bank, s, start, names, stretch_s=3.0, tries=3):
    """Judges stretches from frame start on, until one is clean (sound-server
    dropouts on a busy machine can spoil one); returns None or the faults."""
    faults = []
    for _ in range(tries):
        end = start + int(stretch_s * RATE)
        s.wait_recorded(end, timeout=30)
        fault = heard_fault(bank, s.recorded()[start:end], names)
        if fault is None:
            return None
        faults.append(fault)
        start = end
    return " / ".join(faults)
