"""Shared by the reliability end-to-end tests: the fixture and the judge of
tests/e2e on the path (one judgement of what is heard for both tiers)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from judge import Budget, Listener  # noqa: E402,F401
from loop_analysis import LoopBank  # noqa: E402,F401
from musicbox_e2e import LOOPS, Session, read_wav  # noqa: E402,F401
