"""Shared by the reliability end-to-end tests: the fixture, the program's
lines and the judge of tests/e2e on the path (one fixture and one judgement of
what is heard for both tiers)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from judge import SILENT, Budget, Listener, judge_stretch, silences  # noqa: E402
from loop_analysis import LoopBank  # noqa: E402
from musicbox_e2e import (LOAD_ORDER, LOADED, LOOPS, RATE, STARTUP, Session,  # noqa: E402
                          die_with_parent, loading_lines, read_wav, stop, wait_until)

__all__ = ["SILENT", "Budget", "Listener", "judge_stretch", "silences", "LoopBank", "LOAD_ORDER",
           "LOADED", "LOOPS", "RATE", "STARTUP", "Session", "die_with_parent", "loading_lines",
           "read_wav", "stop", "wait_until"]
