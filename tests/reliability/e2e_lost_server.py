"""End to end: the sound server is killed while the music box plays, on
PulseAudio (the library's libpulse output) and on PipeWire (its native
output: the daemon killed, and its session manager and PulseAudio service
with it).

While there is no server the program keeps running: its main loop keeps
turning (it keeps a processor busy), keys keep changing the stored volumes,
and the window still closes. When a server comes back in the same place,
playback resumes within 2 s with the volumes the keys left.
"""

import os
import shutil
import signal
import sys
import time
import unittest

import numpy as np

from e2e_common import LOOPS, Budget, Listener, LoopBank, Session, read_wav
from musicbox_e2e import PIPEWIRE, PULSE

RESUME_LIMIT = 2.0  # seconds from the server's return to sound
# From 1 s after the sound came back, 3 s judged, and from the sound's return
# silences looked for: no dropout of 5 ms or more.
BUDGET = Budget(dropouts=0, dropout_ms=5, stretch_s=3.0)


def cpu_seconds(pid):
    """User plus system time of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The processes of each server, killed in this order.
SERVER_PROCS = {PULSE: ["pulseaudio"], PIPEWIRE: ["pipewire", "wireplumber", "pipewire-pulse", "dbus"]}


def kill_server(s):
    """Kills the session's sound server outright, as a crash would (PipeWire's
    daemon first, then what serves beside it and its bus, which a new start
    makes again); its recorder ends with it."""
    for name in SERVER_PROCS[s.server]:
        s.procs[name].send_signal(signal.SIGKILL)
        s.procs[name].wait(timeout=5)
    if "parec" in s.procs:
        s.procs["parec"].wait(timeout=10)


def restart_server(s):
    """Starts a new server in the same place; returns when it answers."""
    if s.server == PULSE:
        shutil.rmtree(os.path.join(s.dir, "home", ".config", "pulse"))
        s._start_pulse()
        return
    shutil.rmtree(os.path.join(s.dir, "config"))
    for stale in ("bus", "pipewire-0", "pipewire-0.lock", "pulse.sock"):
        path = os.path.join(s.dir, "run", stale)
        if os.path.exists(path):
            os.unlink(path)
    s._start_pipewire()


class LostServer(unittest.TestCase):
    server = PULSE

    def assert_loop_turns(self, s):
        before = cpu_seconds(s.program.pid)
        time.sleep(1.0)
        busy = cpu_seconds(s.program.pid) - before
        self.assertIsNone(s.program.poll(), "the program ended without its server")
        self.assertGreater(busy, 0.3, f"the program used {busy:.2f} s of processor in 1 s: its loop is stuck")

    def test_playback_resumes_with_the_volumes_the_keys_left(self):
        with Session(record=True, server=self.server) as s:
            s.start_playing()
            s.key("q")  # flute 1 on, with a server
            time.sleep(0.5)
            kill_server(s)
            self.assert_loop_turns(s)
            s.key("s", "F3", "d", "d")  # flute 2 on, bass 3, flute 3 on and off again: no server
            self.assert_loop_turns(s)

            restart_server(s)
            back = time.monotonic()
            deadline = back + 10
            while "musicbox" not in s.tool(["pactl", "list", "short", "clients"]) or \
                    not s.tool(["pactl", "list", "short", "sink-inputs"]).strip():
                self.assertLess(time.monotonic(), deadline, "the program never came back to the server")
                time.sleep(0.02)
            reconnected = time.monotonic() - back
            s._start_recorder()
            rate = s.rate
            t1, n1 = time.monotonic(), s.recorded_frames()
            rec0 = t1 - n1 / rate  # when the new recording's first frame was taken, roughly
            s.wait_recorded(n1 + int(5 * rate), timeout=30)
            stereo, _ = read_wav(s.recording, allow_growing=True)
            mono = stereo.sum(axis=1)
            loud = np.flatnonzero(np.abs(mono) > 0.01)
            self.assertTrue(len(loud), "no sound in 5 s after the server came back")
            # An upper bound when the recorder came later than the sound.
            resumed = max(reconnected, rec0 + loud[0] / rate - back)
            print(f"lost server: a stream on the new server {reconnected:.2f} s after it came back, "
                  f"sound by {resumed:.2f} s", file=sys.stderr)

            names = ["beat", "flute1", "flute2", "basse3"]
            verdict = Listener(s, LoopBank(LOOPS, rate), BUDGET).hear(
                (), names, start=int(loud[0] + BUDGET.after_load_s * rate), since=int(loud[0]))
            s.close_window()
            self.assertEqual(s.wait_exit(timeout=20), 0)
        self.assertLessEqual(resumed, RESUME_LIMIT)
        self.assertTrue(verdict, f"wanted {names} ({BUDGET}): {verdict}")

    def test_the_window_closes_while_the_server_is_away(self):
        with Session(server=self.server) as s:
            s.start_playing()
            kill_server(s)
            self.assert_loop_turns(s)
            s.key("q", "F1")
            closed = s.close_window()
            self.assertEqual(s.wait_exit(timeout=20), 0)
            print(f"lost server: ended {s.exit_time - closed:.2f} s after the close request", file=sys.stderr)


class LostServerOnPipewire(LostServer):
    """The same on PipeWire at 48 kHz, through the library's native output."""
    server = PIPEWIRE


if __name__ == "__main__":
    unittest.main()
