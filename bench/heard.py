"""heard.py - what a listener hears on the sink, from a recording of its monitor:
key to sound (an XTest key press, timestamped at the send, to the loop's onset,
the recording mapped to the clock through reference clicks), dropouts (inserted
digital silence and lost frames) and the first seconds after loading.

The program under test plays the bench's "heard" loops (bench/fixtures.cpp):
the beat a steady 443 Hz sine on the left, every keyed loop a 1 kHz sine on the
right, the bass lines silent.  The reference clicks (bench_click) are single
full-scale steps on the left, far steeper than anything the loops hold.
"""
import os
import random
import subprocess
import threading
import time

import numpy as np

import servers  # and with it tests/e2e on the path
import judge  # the tests' judge of gaps and phase jumps
from judge import silent_runs
from musicbox_e2e import CAPTION as MUSICBOX_CAPTION, LOADED, read_wav

PEER_CAPTION = "bench sdlmixer peer"
REF_CAPTION = "bench ref client"
# The music box's toggle keys in the order of bench_sdlmixer's table.
TOGGLE_KEYS = list("azertyuqsdfghjwxcvbn") + ["comma"] + list("iopklm") + ["colon"]
TONE = 0.02       # amplitude of each loop's sine in the heard set
BEAT_HZ = 443.0   # no loss of fewer frames than a second's keeps its phase
MIN_GAP = 16      # frames of digital silence on both channels that make a gap


# --- reading a recording --------------------------------------------------

def read_float_wav(path):
    """(frames x 2 float32 array, rate) of parec's float WAV, to the end of the
    file whatever its header says (a recorder stopped early leaves it unset)."""
    return read_wav(path, allow_growing=True, dtype=np.float32)


def find_clicks(left):
    """Frames of the reference clicks: the +0.9 sample of each +0.9, -0.9 pair."""
    steps = np.flatnonzero(np.diff(left) < -1.2)
    return steps[np.concatenate(([True], np.diff(steps) > 10))] if len(steps) else steps


def time_base(rec_clicks, sent_ns, rate):
    """(frames, offsets in ns) of the recorded clicks paired with the reported
    times, t = offset + frame * 1e9 / rate.  The first 30 recorded clicks are
    paired under the shift that makes their offsets agree best (the intervals
    are irregular, so only one fits); from there each recorded click pairs with
    the reported time nearest to where the last offsets put it, so a click the
    recorder lost or a slow drift of its clock costs no more than that click."""
    sent = np.array(sent_ns, dtype=np.float64)
    best = None
    head = rec_clicks[:30]
    for shift in range(-8, 9):
        idx = [(f, i + shift) for i, f in enumerate(head) if 0 <= i + shift < len(sent)]
        if len(idx) < 3:
            continue
        off = np.array([sent[j] - f * 1e9 / rate for f, j in idx])
        spread = float(np.median(np.abs(np.diff(off))))
        if best is None or spread < best[0]:
            best = (spread, float(np.median(off)))
    if best is None:
        return np.array([]), np.array([])
    recent = [best[1]]
    frames, offsets = [], []
    for f in rec_clicks:
        guess = float(np.median(recent[-5:])) + f * 1e9 / rate
        j = int(np.argmin(np.abs(sent - guess)))
        if abs(sent[j] - guess) < 60e6:
            frames.append(f)
            offsets.append(sent[j] - f * 1e9 / rate)
            recent.append(offsets[-1])
    return np.array(frames), np.array(offsets)


def local_offset(frames, offsets, frame, rate):
    """The clock offset (ns) at `frame`: the median of the three clicks before
    it and the three after, each carried to `frame` along the line the clicks
    within 10 s make (the recording's clock may drift from the system's).  None
    when the clicks before and after disagree by more than 3 ms: the recorder
    lost or gained frames there."""
    i = int(np.searchsorted(frames, frame))
    if i < 1 or i >= len(frames):
        return None
    near = np.abs(frames - frame) < 10 * rate
    f, o = frames[near].astype(np.float64) - frame, offsets[near]
    slope = np.polyfit(f, o, 1)[0] if len(f) >= 4 else 0.0
    carried = offsets - slope * (frames - frame)
    before, after = carried[max(0, i - 3):i], carried[i:i + 3]
    if abs(np.median(before) - np.median(after)) > 3e6:
        return None
    return float(np.median(np.concatenate((before, after))))


def gaps(x, start, end):
    """(count, longest in frames) of runs of at least MIN_GAP frames of digital
    silence on both channels within frames [start, end)."""
    runs = [n for _, n in silent_runs(x[start:end], MIN_GAP)]
    return len(runs), max(runs, default=0)


def phase_jumps(signal, rate, start, end):
    """Places in frames [start, end) where the beat's sine jumps in phase by
    more than a fifth of a frame; blocks with a gap or a click left out."""
    return judge.phase_jumps(signal[start:end], rate, BEAT_HZ, (TONE / 4, 0.2), MIN_GAP)


# --- keys and programs ----------------------------------------------------

class Keys:
    """XTest key presses on a display, each timestamped (CLOCK_MONOTONIC, ns)
    just before the request leaves for the server."""

    def __init__(self, display):
        from Xlib import X, XK, display as xdisplay
        from Xlib.ext import xtest
        self.X, self.XK, self.xtest = X, XK, xtest
        self.d = xdisplay.Display(display)

    def press(self, name):
        code = self.d.keysym_to_keycode(self.XK.string_to_keysym(name))
        self.xtest.fake_input(self.d, self.X.KeyPress, code)
        sent = time.monotonic_ns()
        self.d.flush()
        time.sleep(0.03)
        self.xtest.fake_input(self.d, self.X.KeyRelease, code)
        self.d.flush()
        return sent

    def close(self):
        self.d.close()


class Program:
    """The music box or the SDL_mixer peer on a display and a sound server,
    ready once it says so on its standard output."""

    def __init__(self, argv, cwd, env, ready_line, caption, level):
        self.lines, self.caption, self.level = [], caption, level
        self.proc = servers.popen(["stdbuf", "-oL"] + argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.env = env
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        servers.wait_until(lambda: ready_line in self.lines or self.proc.poll() is not None, 30, "the program to load",
                           0.05)
        if self.proc.poll() is not None:
            raise RuntimeError(f"{argv[0]} ended at start ({self.proc.returncode})")
        self.loaded_ns = time.monotonic_ns()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def focus(self):
        out = {}

        def found():
            r = servers.run(["xdotool", "search", "--onlyvisible", "--name", f"^{self.caption}$"], env=self.env,
                            capture_output=True, text=True, timeout=10)
            out["w"] = r.stdout.split()
            return bool(out["w"])
        servers.wait_until(found, 20, "the window", 0.05)
        servers.run(["xdotool", "windowfocus", "--sync", out["w"][-1]], env=self.env, timeout=10,
                    capture_output=True)

    def stop(self):
        servers.stop(self.proc)


def musicbox(build, loops_dir, env):
    return Program([os.path.join(build, "musicbox")], loops_dir, env, LOADED, MUSICBOX_CAPTION, TONE * 0.98)


def sdl_peer(build, loops_dir, env, rate, chunk):
    return Program([os.path.join(build, "bench_sdlmixer"), "keys", loops_dir, str(rate), str(chunk)], loops_dir, env,
                   "ready", PEER_CAPTION, TONE * 125 / 128)


def ref_client(build, env, kind, rate, size):
    """A minimal reference client (bench_ref KIND RATE SIZE) with its window."""
    return Program([os.path.join(build, "bench_ref"), kind, str(rate), str(size)], None, env, "ready", REF_CAPTION,
                   TONE)


# The clicks' time base on PipeWire: "native" (bench_click_pw) or "pulse" (bench_click).
CLICKS_ON_PIPEWIRE = os.environ.get("BENCH_PW_CLICKS", "native")


class Clicks:
    """bench_click on the server's default sink, its reported times gathered
    (bench_click_pw on PipeWire)."""

    def __init__(self, build, server, seconds, period_ms=250, latency_ms=20):
        self.times = []
        argv = [os.path.join(build, "bench_click"), str(server.rate), str(seconds), str(period_ms), str(latency_ms)]
        native = os.path.join(build, "bench_click_pw")
        if server.kind == "pipewire" and CLICKS_ON_PIPEWIRE == "native" and os.access(native, os.X_OK):
            # The graph's clock: pipewire-pulse's word on when a click plays
            # strays by several ms from one run to the next.
            argv = [native, str(server.rate), str(seconds), str(period_ms)]
        self.proc = servers.popen(argv, env={**server.client_env(), "PIPEWIRE_NODE": server.sinks[0]},
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").strip()
            if line.startswith("click_ns="):
                self.times.append(int(line.split("=", 1)[1]))

    def stop(self):
        servers.stop(self.proc)
        self._reader.join(timeout=5)


# --- key to sound -----------------------------------------------------------

def toggle_keys(program, keys, toggles, rng):
    """Turns loops on and off by key, `toggles` presses in all, each pair on one
    key (the next pair on the next key), 250 to 450 ms apart.  Returns
    [(sent_ns, on)]."""
    events = []
    for i in range(toggles):
        name = TOGGLE_KEYS[(i // 2) % len(TOGGLE_KEYS)]
        events.append((keys.press(name), i % 2 == 0))
        time.sleep(0.25 + 0.2 * rng.random())
    return events


def heard_latencies(rec_path, clicks_ns, events, level):
    """Key to sound (ms) per event from the recording: the first frame after the
    key where the right channel passes half the loop's level (on), or where it
    stays below half for 1 ms (off).  Returns (latencies, events without a
    time base: the recorder lost frames around them, or the change shows
    before its key; how far the clicks stray from a line, 95th percentile, ms)."""
    x, rate = read_float_wav(rec_path)
    frames, offsets = time_base(find_clicks(x[:, 0]), clicks_ns, rate)
    if len(frames) < 2:
        return [], len(events), None
    # How far the clicks stray from a straight line: what limits the figures.
    line = np.polyval(np.polyfit(frames, offsets, 1), frames)
    spread = float(np.percentile(np.abs(offsets - line), 95)) / 1e6
    right = np.abs(x[:, 1].astype(np.float64))
    half = level / 2
    win = max(1, rate // 1000)
    # Highest level over the next millisecond at each frame.
    from numpy.lib.stride_tricks import sliding_window_view
    env = np.concatenate((sliding_window_view(right, win).max(axis=1), np.zeros(win - 1)))
    out, lost = [], 0
    for sent, on in events:
        guess = (sent - np.median(offsets)) * rate / 1e9
        off = local_offset(frames, offsets, guess, rate)
        if off is None:
            lost += 1
            continue
        f0 = int((sent - off) * rate / 1e9)
        lo, hi = max(0, f0 - rate // 20), min(len(right), f0 + rate // 2)
        hit = np.flatnonzero(right[lo:hi] > half) if on else np.flatnonzero(env[lo:hi] < half)
        if len(hit) == 0:
            out.append(None)  # never heard within half a second
            continue
        if hit[0] == 0:
            # Already so 50 ms before the key: no sound comes before its key,
            # so the time base is wrong here.
            lost += 1
            continue
        out.append((off + (lo + hit[0]) * 1e9 / rate - sent) / 1e6)
    return out, lost, spread


def key_to_sound(build, server, x, start, toggles, seed=7, before=None, workdir=None):
    """One run: the recorder and the reference clicks on the server's sink, the
    program from `start(env)` on display x, `toggles` key presses.  `before`,
    if given, runs once the program is ready (the 5-minute play).  Returns a
    dict of the figures."""
    rec = os.path.join(workdir or server.dir, f"keys-{time.monotonic_ns()}.wav")
    env = {**server.client_env(), "DISPLAY": x.display, "SDL_VIDEODRIVER": "x11"}
    recorder = servers.Recorder(server, server.sinks[0], rec)
    clicks, prog, keys = None, None, None
    result = {}
    try:
        prog = start(env)
        prog.focus()
        keys = Keys(x.display)
        if before:
            result.update(before(prog, keys, recorder) or {})
        clicks = Clicks(build, server, 3600)
        time.sleep(1.0)
        events = toggle_keys(prog, keys, toggles, random.Random(seed))
        time.sleep(0.8)
    finally:
        if keys:
            keys.close()
        if prog:
            prog.stop()
        if clicks:
            clicks.stop()
        recorder.stop()
    lat, lost, spread = heard_latencies(rec, clicks.times, events, prog.level)
    heard = [v for v in lat if v is not None]
    result.update(latencies=heard, unheard=sum(v is None for v in lat), lost=lost, spread_ms=spread,
                  recording=rec)
    return result


# --- dropouts -------------------------------------------------------------

def write_tone_file(path, rate, seconds):
    """A 16-bit stereo WAV of the beat's sine on both channels, for pacat."""
    import wave
    n = int(rate * seconds)
    t = np.arange(n) / rate
    s = np.round(TONE * np.sin(2 * np.pi * BEAT_HZ * t) * 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.repeat(s, 2).tobytes())


def dropouts(rec_path, start_s=0.0, end_s=None):
    """(gaps of digital silence, longest in ms, phase jumps of the beat's sine,
    seconds judged) in a recording between start_s and end_s."""
    x, rate = read_float_wav(rec_path)
    start = int(start_s * rate)
    end = len(x) if end_s is None else min(len(x), int(end_s * rate))
    if end - start < rate // 10:
        return None
    g, longest = gaps(x, start, end)
    return {"gaps": g, "longest_ms": longest * 1000.0 / rate, "jumps": phase_jumps(x[:, 0], rate, start, end),
            "seconds": (end - start) / rate}


def first_sound(rec_path):
    """Seconds into a recording of the first frame that is not digital silence."""
    x, rate = read_float_wav(rec_path)
    nz = np.flatnonzero(np.any(x != 0.0, axis=1))
    return None if len(nz) == 0 else nz[0] / rate


# --- the runs run_all.py makes ----------------------------------------------

def summary(values):
    """(median, 95th percentile, count) of a list of figures."""
    if not values:
        return None, None, 0
    v = np.sort(np.array(values))
    return float(np.median(v)), float(v[min(len(v) - 1, int(0.95 * len(v)))]), len(v)


def all_keys_on(keys):
    """Every loop the keys reach on: the 28 letters and the first bass line."""
    for name in TOGGLE_KEYS + ["F1"]:
        keys.press(name)
        time.sleep(0.05)


def all_keys_off(keys):
    for name in TOGGLE_KEYS:
        keys.press(name)
        time.sleep(0.05)


def long_play(build, server, x, loops_dir, seconds, toggles, workdir, refs, ours_env=None, on_ready=None):
    """The music box with every loop on for `seconds` on the server's first
    sink, and the reference players `refs` each on a sink of its own (the
    server's next sinks), every sink recorded; then key to sound in the same
    run.  refs: [(name, make(sink, tone_file) -> (argv, extra env), the name
    the server's log gives its underflows, or None)].  ours_env: more of the
    music box's environment; on_ready(prog) -> dict, once it is playing.
    Returns the figures of all: "ours", and "refs" by name."""
    tone = os.path.join(workdir, f"tone-{server.rate}.wav")
    if not os.path.exists(tone):
        write_tone_file(tone, server.rate, seconds + 60)
    players = []
    window = {}

    def play(prog, keys, recorder):
        got = on_ready(prog) if on_ready else {}
        all_keys_on(keys)
        window["start"] = time.monotonic_ns()
        time.sleep(seconds)
        window["end"] = time.monotonic_ns()
        window["rec0"] = recorder.started_ns
        all_keys_off(keys)
        return got

    try:
        for (name, make, underflow_name), sink in zip(refs, server.sinks[1:]):
            path = os.path.join(workdir, f"ref-{sink}-{time.monotonic_ns()}.wav")
            rec = servers.Recorder(server, sink, path)
            argv, extra = make(sink, tone)
            proc = servers.popen(argv, env={**server.client_env(), **extra}, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            players.append((name, underflow_name, rec, path, proc))
        res = key_to_sound(build, server, x, lambda env: musicbox(build, loops_dir, {**env, **(ours_env or {})}),
                           toggles, before=play, workdir=workdir)
    finally:
        for name, _, rec, _, proc in players:
            if proc.poll() is not None:
                window.setdefault("ended", []).append(name)
            servers.stop(proc)
            rec.stop()
    t0 = window["rec0"]
    res["ours"] = dropouts(res["recording"], (window["start"] - t0) / 1e9 + 0.5, (window["end"] - t0) / 1e9)
    res["ours_underflows"] = server.underflows("music box")
    res["refs"] = {}
    for name, underflow_name, rec, path, _ in players:
        # Each played from its start; judged over the same stretch of time.
        d = dropouts(path, (window["start"] - rec.started_ns) / 1e9 + 0.5, (window["end"] - rec.started_ns) / 1e9)
        res["refs"][name] = {"dropouts": d, "underflows": server.underflows(underflow_name) if underflow_name else None,
                             "ended_early": name in window.get("ended", [])}
        os.remove(path)
    os.remove(res["recording"])
    return res


def pacat_ref(rate):
    """pacat at 20 ms playing the tone file: the plain libpulse tool."""
    return ("pacat 20 ms", lambda sink, tone: (["pacat", "--latency-msec=20", "--client-name=reference",
                                                 "--stream-name=reference", "-d", sink, "--file-format=wav", tone],
                                                {}), "reference")


def pwcat_ref(frames):
    """pw-cat asking `frames` of latency, playing the tone file: the plain PipeWire tool."""
    return (f"pw-cat {frames}", lambda sink, tone: (["pw-cat", "-p", "--target", sink, "--latency", str(frames),
                                                      tone], {}), None)


def bench_ref(build, name, kind, rate, size, seconds):
    """A reference client of bench_ref, both sines on, for `seconds`."""
    stream = f"bench {kind}"
    return (name, lambda sink, tone: ([os.path.join(build, "bench_ref"), kind, str(rate), str(size), str(seconds)],
                                      {"PULSE_SINK": sink, "PIPEWIRE_NODE": sink}),
            stream if kind.startswith("pulse") else None)


def starts(build, server, x, loops_dir, count, seconds, workdir):
    """`count` starts of the music box, each recorded from before its start; the
    first `seconds` after its first sound judged.  Returns (gaps, jumps, the
    server's underflow reports, starts judged)."""
    total_gaps = total_jumps = judged = 0
    env = {**server.client_env(), "DISPLAY": x.display, "SDL_VIDEODRIVER": "x11"}
    u0 = server.underflows("music box") or 0
    for i in range(count):
        rec = os.path.join(workdir, f"start-{i}.wav")
        recorder = servers.Recorder(server, server.sinks[0], rec)
        prog = None
        try:
            prog = musicbox(build, loops_dir, env)
            # Loading takes well under a second; hold on until `seconds` of sound.
            time.sleep(seconds + 0.5)
        except (RuntimeError, TimeoutError):
            pass
        finally:
            if prog:
                prog.stop()
            recorder.stop()
        first = first_sound(rec)
        # Judged from one 10 ms block after the first sound: at a rate the loops
        # are resampled to, the resampler's onset bends the sine's phase in the
        # first block (steady from the next one on, to 0.01 rad), which the
        # phase check took for frames lost, once a start.
        d = None if first is None else dropouts(rec, first + 0.01, first + seconds)
        if d and d["seconds"] >= seconds - 0.05:
            total_gaps += d["gaps"]
            total_jumps += d["jumps"]
            judged += 1
        os.remove(rec)
    u = server.underflows("music box")
    return total_gaps, total_jumps, None if u is None else u - u0, judged
