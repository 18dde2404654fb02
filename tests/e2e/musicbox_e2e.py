"""End-to-end fixture: runs the built music box against its own Xvfb and sound server.

One Session per test. It owns a temporary runtime directory, an X server on a
free display (French keyboard layout), a private sound server with a null sink
whose monitor is recorded, and the program itself. The sound server is either
PulseAudio or PipeWire with its PulseAudio service (pipewire-pulse) and its
session manager (wireplumber), each with a null sink. The program picks its way
as on a desktop: PipeWire natively where the daemon answers in its runtime
directory (PIPEWIRE_RUNTIME_DIR, the session's), else libpulse through
PULSE_SERVER; a session's `output` forces one (FMODEX_OUTPUT). Everything it starts is stopped by process
id when the session ends, whatever happened; every wait is bounded. Runs on
Debian's /usr/bin/python3 (python3-xlib, python3-numpy).
"""

import errno
import os
import pty
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import numpy as np

from private_servers import (SCREEN, FixtureError, check_alive, default_sink, die_with_parent,
                             start_pipewire, start_pulseaudio, start_xvfb, stop, wait_until)

CAPTION = "Just a little music box for few groove"
SINK = "musicbox_test"
RATE = 44100  # frames per second of PulseAudio's null sink and its recording, by default

# The servers a session can start, each at its natural rate.
PULSE, PIPEWIRE = "pulse", "pipewire"
NATURAL_RATE = {PULSE: 44100, PIPEWIRE: 48000}

PROGRAM = os.environ.get("MUSICBOX_PROGRAM", "")
LOOPS = os.environ.get("MUSICBOX_LOOPS", "")


# What the program prints: its start-up lines, the loops in the order it loads
# them, its three lines for each loop loaded, and the line that ends loading.
STARTUP = ["Cannot set key repeat to -1, -1", "init...", "... FMOD system", "... FMOD output",
           "... FMOD inited"]
LOADED = "... main compressor inited"
LOAD_ORDER = (["beat"] + [f"basse{i}" for i in range(1, 8)]
              + [f"{kind}{i}" for kind in ("delay", "flute", "organ", "shamisen") for i in range(1, 8)])


def loading_lines(names):
    lines = []
    for name in names:
        lines += [f"... track './rededadudizudora/{name}.wav' loaded", "... track playing",
                  "... init effects"]
    return lines


def read_wav(path, allow_growing=False, dtype=np.float64):
    """Reads a RIFF WAVE file into an array of shape (frames, channels), of
    dtype (float32 keeps a long float recording at half the memory).

    Handles 16/24/32-bit integer and 32-bit float data. With allow_growing the
    data chunk runs to the end of the file whatever its header says, since a
    recorder still writing (or stopped early) has not fixed its sizes.
    Returns (samples, rate).
    """
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF WAVE file")
    pos, fmt = 12, None
    while pos + 8 <= len(blob):
        cid, size = blob[pos:pos + 4], struct.unpack_from("<I", blob, pos + 4)[0]
        body = pos + 8
        if cid == b"fmt ":
            tag, channels, rate = struct.unpack_from("<HHI", blob, body)
            bits = struct.unpack_from("<H", blob, body + 14)[0]
            if tag == 0xFFFE:  # WAVE_FORMAT_EXTENSIBLE: the sub-format's first word
                tag = struct.unpack_from("<H", blob, body + 24)[0]
            fmt = (tag, channels, rate, bits)
        elif cid == b"data":
            if fmt is None:
                raise ValueError(f"{path}: data before fmt")
            end = len(blob) if allow_growing or size in (0, 0xFFFFFFFF) else body + size
            return _decode(blob[body:end], *fmt).astype(dtype, copy=False), fmt[2]
        pos = body + size + (size & 1)
    if allow_growing:
        return np.zeros((0, fmt[1] if fmt else 2), dtype), RATE
    raise ValueError(f"{path}: no data chunk")


def _decode(raw, tag, channels, rate, bits):
    width = bits // 8
    raw = raw[: len(raw) // (width * channels) * width * channels]
    if tag == 3 and bits == 32:
        x = np.frombuffer(raw, "<f4")
    elif tag == 1 and bits == 16:
        x = np.frombuffer(raw, "<i2") / 32768.0
    elif tag == 1 and bits == 32:
        x = np.frombuffer(raw, "<i4") / 2147483648.0
    elif tag == 1 and bits == 24:
        b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        x = np.where(v >= 1 << 23, v - (1 << 24), v) / 8388608.0
    else:
        raise ValueError(f"unsupported WAV format tag {tag}, {bits} bits")
    return x.reshape(-1, channels)


class Recorder:
    """Records the null sink's monitor through parec into a WAV file, and notes
    when each piece of it arrived.

    parec writes raw frames to a pipe; a process of its own (monitor_copy.py)
    copies them to the file and notes, after each read, the time and the
    number of frames so far. From those notes come the recording's time base
    (when a frame was played, on time.monotonic()) and whether the recorder
    itself lost frames: the null sink plays on the system clock, so its
    monitor yields exactly `rate` frames a second, and a recorder that lost
    some arrives later, for good, against the clock.
    """

    def __init__(self, session, path, rate):
        self.path, self.rate = path, rate
        self.notes_path = path + ".notes"
        argv = ["parec", "--raw", "--latency-msec=20", "-d", SINK + ".monitor",
                "--format=float32le", f"--rate={rate}", "--channels=2"]
        log = open(os.path.join(session.dir, "parec.log"), "wb")
        try:
            self.proc = subprocess.Popen(argv, env=session.client_env(), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=log,
                                         preexec_fn=die_with_parent)
            copy = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 "monitor_copy.py"),
                    str(rate), path, self.notes_path]
            self.copier = subprocess.Popen(copy, stdin=self.proc.stdout, stdout=subprocess.DEVNULL,
                                           stderr=log, preexec_fn=die_with_parent)
        finally:
            log.close()
        self.proc.stdout.close()  # the copier's now

    @property
    def frames(self):
        """Frames recorded so far."""
        try:
            size = os.path.getsize(self.notes_path)
        except FileNotFoundError:
            return 0
        if size < 16:
            return 0
        with open(self.notes_path, "rb") as f:
            f.seek((size // 16 - 1) * 16)
            return struct.unpack("<dq", f.read(16))[1]

    @property
    def notes(self):
        """(time.monotonic() after a read, frames read so far), read by read."""
        try:
            with open(self.notes_path, "rb") as f:
                blob = f.read()
        except FileNotFoundError:
            return []
        return list(struct.iter_unpack("<dq", blob[:len(blob) // 16 * 16]))

    def _offsets(self, lo, hi):
        """arrival - frames/rate for the notes whose frame count is in [lo, hi)."""
        notes = self.notes
        # A recorder's first half second arrives early against the rest: the
        # server hands it what it had queued before the stream ran.
        near = [(t, n) for t, n in notes if lo <= n < hi]
        settled = [(t, n) for t, n in near if n >= self.rate // 2] or near
        return [t - n / self.rate for t, n in settled]

    def clock(self, frame, span=1.0):
        """time.monotonic() at which the given frame was played, from the notes
        within span seconds of it: a frame has arrived no earlier than it was
        played, so the earliest arrival against the frame count is the tightest
        bound. The null sink renders a block before playing it, so this may be
        early by up to one of its blocks (a few ms)."""
        w = int(span * self.rate)
        offsets = self._offsets(frame - w, frame + w)
        if not offsets:
            raise FixtureError(f"no recording notes near frame {frame}")
        return min(offsets) + frame / self.rate

    def frame_at(self, t, near=None):
        """The recording's frame played at time.monotonic() t."""
        if near is None:
            near = self.frames
        base = self.clock(near) - near / self.rate
        return int(round((t - base) * self.rate))

    def lost(self, start, end, span=0.5):
        """Frames the recorder lost between frames start and end (0 when none):
        how much later, against the clock, frames arrive after the stretch than
        before it."""
        w = int(span * self.rate)
        before, after = self._offsets(start - w, start + 1), self._offsets(end, end + w)
        if not before or not after:
            raise FixtureError(f"no recording notes around frames {start} to {end}")
        return max(0, int(round((min(after) - min(before)) * self.rate)))


class Session:
    """One test's servers and program. Use as a context manager.

    x:      start Xvfb (False: the program gets no DISPLAY at all)
    glx:    keep Xvfb's GLX extension (False: -extension GLX)
    screen: Xvfb's screen, WIDTHxHEIGHTxDEPTH
    pulse:  start a sound server (False: PULSE_SERVER names a socket that does not exist)
    record: record the null sink's monitor to a WAV file from the start
    server: PULSE or PIPEWIRE
    rate:   the server's and the null sink's rate (default: the server's natural one)
    output: the audio library's way to the server, FMODEX_OUTPUT ("pipewire" or
            "pulse"; default None: its own choice, native on PipeWire)
    """

    def __init__(self, x=True, glx=True, pulse=True, record=False, server=PULSE, rate=None,
                 screen=SCREEN, output=None):
        self.want_x, self.glx, self.want_pulse, self.want_record = x, glx, pulse, record
        self.screen = screen
        self.server = server
        self.output = output
        self.rate = rate or NATURAL_RATE[server]
        self.dir = None
        self.display = None
        self.procs = {}  # name -> Popen, in start order; stopped in reverse
        self.program = None
        self.exit_time = None
        self.recorder = None
        self.line_times = {}  # stdout line -> time.monotonic() it was first seen

    # --- lifetime ---------------------------------------------------------

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="musicbox-e2e-")
        for sub in ("run", "home", "prog"):
            os.makedirs(os.path.join(self.dir, sub))
        self.pulse_socket = os.path.join(self.dir, "run", "pulse.sock")
        try:
            if self.want_x:
                self._start_x()
            if self.want_pulse:
                self._start_pulse() if self.server == PULSE else self._start_pipewire()
            if self.want_record:
                self._start_recorder()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.dump_logs()
        for name, proc in reversed(list(self.procs.items())):
            self._stop(name, proc)
        if exc_type is None or os.environ.get("MUSICBOX_E2E_KEEP") is None:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"kept {self.dir}", file=sys.stderr)
        return False

    def _stop(self, name, proc):
        """Stops one process by its id: SIGINT for the recorder, SIGTERM for the
        rest, SIGKILL when that is not heeded in 3 s."""
        stop(proc, signal.SIGINT if name == "parec" else signal.SIGTERM, grace=3.0)

    def spawn(self, name, argv, env, **kwargs):
        """Starts a server or tool with its output in name.log, killed with
        this process, and keeps it for stopping at the end."""
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        try:
            proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, preexec_fn=die_with_parent,
                                    **kwargs)
        finally:
            log.close()
        self.procs[name] = proc
        return proc

    def dump_logs(self):
        """Prints what the servers and the program wrote, for a failing test."""
        for name in ("Xvfb", "pulseaudio", "dbus", "pipewire", "wireplumber", "pipewire-pulse",
                     "parec", "stdout", "stderr"):
            path = os.path.join(self.dir, name + ".log")
            if os.path.exists(path):
                with open(path, "rb") as f:
                    text = f.read().decode(errors="replace")
                print(f"----- {name} -----\n{text[-4000:]}", file=sys.stderr)

    # --- servers ----------------------------------------------------------

    def _start_x(self):
        self.display = start_xvfb(self.spawn, self._server_env(), glx=self.glx, screen=self.screen)

    def _start_pulse(self):
        start_pulseaudio(self.spawn, self._server_env(), self.pulse_socket, self.rate, [SINK])

    def _start_pipewire(self):
        """PipeWire with the null sink made by the daemon itself, which
        wireplumber makes the default."""
        env = self._server_env()
        procs = start_pipewire(self.spawn, env, os.path.join(self.dir, "config"),
                               self.pulse_socket, self.rate, [SINK])
        wait_until(lambda: check_alive(procs) and default_sink(env, self.pulse_socket) == SINK, 15,
                   "PipeWire's null sink to be the default", 0.05)

    def _start_recorder(self):
        self.recording = os.path.join(self.dir, "monitor.wav")
        self.recorder = Recorder(self, self.recording, self.rate)
        self.procs["parec"] = self.recorder.proc
        self.procs["monitor-copy"] = self.recorder.copier
        wait_until(lambda: self.recorded_frames() > self.rate // 20, 10, "the recorder to write")

    def _server_env(self):
        env = dict(os.environ)
        env.update(HOME=os.path.join(self.dir, "home"), XDG_RUNTIME_DIR=os.path.join(self.dir, "run"))
        env.pop("PULSE_SERVER", None)
        env.pop("DISPLAY", None)
        env.pop("FMODEX_OUTPUT", None)
        return env

    def client_env(self):
        """The environment of every client: the program and the tools."""
        env = self._server_env()
        if self.display:
            env["DISPLAY"] = self.display
        # Without a server of ours, name a socket that does not exist: no server, no autospawn.
        sock = self.pulse_socket if self.want_pulse else os.path.join(self.dir, "run", "none.sock")
        env["PULSE_SERVER"] = "unix:" + sock
        # PipeWire's clients look for its socket (pipewire-0) here: the
        # session's own daemon, or none (PulseAudio's sessions, no server).
        env["PIPEWIRE_RUNTIME_DIR"] = os.path.join(self.dir, "run")
        env.pop("PIPEWIRE_REMOTE", None)
        if self.output:
            env["FMODEX_OUTPUT"] = self.output
        return env

    def tool(self, argv, timeout=10):
        """Runs a client tool to completion; returns its standard output as text."""
        r = subprocess.run(argv, env=self.client_env(), capture_output=True, timeout=timeout)
        if r.returncode != 0:
            raise FixtureError(f"{argv[0]} failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
        return r.stdout.decode(errors="replace")

    # --- the program ------------------------------------------------------

    def start_program(self, cwd=None, env=None):
        """Starts the music box in the background, SIGINT at its default, in cwd
        (by default the directory that holds the loops), env added to the clients'."""
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            raise FixtureError(f"no program at MUSICBOX_PROGRAM={PROGRAM!r}")
        if cwd is None:
            cwd = os.path.dirname(os.path.abspath(LOOPS))
        full_env = self.client_env()
        full_env.update(env or {})
        # Standard output on a terminal, as when a user starts it: line-buffered,
        # so each line can be waited for. Output processing is off, so lines end
        # in a plain newline; a reader thread copies them to stdout.log.
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        stderr = open(os.path.join(self.dir, "stderr.log"), "wb")
        try:
            self.program = subprocess.Popen(["env", "--default-signal=INT", PROGRAM], cwd=cwd,
                                            env=full_env, stdin=subprocess.DEVNULL, stdout=slave,
                                            stderr=stderr, preexec_fn=die_with_parent)
        finally:
            os.close(slave)
            stderr.close()
        self.procs["musicbox"] = self.program
        self._stdout_path = os.path.join(self.dir, "stdout.log")
        open(self._stdout_path, "wb").close()
        self._reader = threading.Thread(target=self._copy_stdout, args=(master,), daemon=True)
        self._reader.start()
        return self.program

    def _copy_stdout(self, master):
        pending = b""
        with open(self._stdout_path, "ab", buffering=0) as out:
            try:
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError as e:  # EIO: every writer of the terminal has gone
                        if e.errno != errno.EIO:
                            raise
                        break
                    if not chunk:
                        break
                    now = time.monotonic()
                    out.write(chunk)
                    *lines, pending = (pending + chunk).split(b"\n")
                    for line in lines:
                        self.line_times.setdefault(line.decode(errors="replace"), now)
            finally:
                os.close(master)

    def program_dir_with_loops(self, leave_out=()):
        """A working directory holding a copy of the loops without the named files."""
        target = os.path.join(self.dir, "prog", "rededadudizudora")
        os.makedirs(target)
        for name in sorted(os.listdir(LOOPS)):
            if name not in leave_out:
                shutil.copy(os.path.join(LOOPS, name), target)
        return os.path.dirname(target)

    def stdout_lines(self):
        with open(os.path.join(self.dir, "stdout.log"), "rb") as f:
            return f.read().decode(errors="replace").split("\n")

    def stdout_text(self):
        with open(os.path.join(self.dir, "stdout.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def stderr_text(self):
        with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def wait_stdout_line(self, line, timeout=20):
        """Waits until a whole line equal to line has been written."""
        def seen():
            self._check_running(f"the line {line!r}")
            return line in self.stdout_lines()[:-1]
        wait_until(seen, timeout, f"the line {line!r} on standard output")

    def wait_loaded(self, timeout=20):
        """Waits until the program has loaded every loop (the LOADED line)."""
        self.wait_stdout_line(LOADED, timeout)

    def loading_time(self):
        """Seconds from the first track's line to the LOADED line, as read."""
        first = self.line_times[loading_lines(LOAD_ORDER[:1])[0]]
        return self.line_times[LOADED] - first

    def _check_running(self, waiting_for):
        if self.program.poll() is not None:
            raise AssertionError(f"the program ended with status {self.program.returncode} "
                                 f"while waiting for {waiting_for}")

    def wait_exit(self, timeout=20):
        """Waits for the program to end; returns its exit status (0..255, or -signal)."""
        try:
            status = self.program.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end within {timeout} s")
        self.exit_time = time.monotonic()
        self._reader.join(timeout=5)  # the last of its output
        return status

    # --- the window and the keyboard --------------------------------------

    def visible_windows(self):
        """The ids of the visible windows with the program's caption."""
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{CAPTION}$"],
                           env=self.client_env(), capture_output=True, timeout=5)
        return [int(i) for i in r.stdout.split()] if r.returncode == 0 else []

    def wait_window(self, timeout=20):
        """The id of the program's visible window, once it is mapped."""
        def find():
            self._check_running("the window")
            ids = self.visible_windows()
            return ids[0] if ids else None
        self.window = wait_until(find, timeout, "the visible window", 0.05)
        return self.window

    def start_playing(self, loaded_timeout=20, **start):
        """Starts the program (start_program's arguments) and waits until it
        has loaded every loop and shows its window: a player's first moment.
        Returns the window's id."""
        self.start_program(**start)
        self.wait_loaded(timeout=loaded_timeout)
        return self.wait_window()

    def focus(self, window=None):
        """Gives the keyboard focus to window (by default the program's) and
        waits until the X server has moved it."""
        self.tool(["xdotool", "windowfocus", "--sync", str(window or self.window)])

    def key(self, *names):
        """Types keys (X keysym names) into the program's window through XTEST,
        one press and release each. Returns the time.monotonic() at which each
        press had reached the X server (a round trip after sending it)."""
        self._check_running(f"keys {names}")
        self.focus()
        from Xlib import X, XK, display
        from Xlib.ext import xtest
        d = display.Display(self.display)
        try:
            codes = []
            for name in names:
                code = d.keysym_to_keycode(XK.string_to_keysym(name))
                if not code:
                    raise FixtureError(f"no key gives {name}")
                codes.append(code)
            sent = []
            for code in codes:
                xtest.fake_input(d, X.KeyPress, code)
                d.sync()
                sent.append(time.monotonic())
                xtest.fake_input(d, X.KeyRelease, code)
                d.sync()
        finally:
            d.close()
        return sent

    def close_window(self):
        """Asks the window to close as a window manager's close button does."""
        from Xlib import X, display, protocol
        d = display.Display(self.display)
        try:
            win = d.create_resource_object("window", self.window)
            protocols = d.intern_atom("WM_PROTOCOLS")
            delete = d.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(window=win, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            win.send_event(event, event_mask=X.NoEventMask)
            d.sync()  # a round trip: the server has taken the request before we hang up
        finally:
            d.close()
        return time.monotonic()

    def sink_inputs(self):
        """The sound server's sink inputs, as `pactl list sink-inputs` prints them."""
        return self.tool(["pactl", "list", "sink-inputs"])

    def pipewire_way(self):
        """On a PipeWire session, how the program's stream reaches the daemon:
        "pulse" through pipewire-pulse, "pipewire" natively, None for no stream."""
        for block in self.sink_inputs().split("Sink Input #")[1:]:
            if 'application.name = "music box"' in block:
                return "pulse" if 'client.api = "pipewire-pulse"' in block else "pipewire"
        return None

    # --- the recording ----------------------------------------------------

    def recorded_frames(self):
        """Frames recorded so far."""
        return self.recorder.frames if self.recorder else 0

    def wait_recorded(self, frame, timeout=20):
        """Waits until the recording holds frame frames."""
        wait_until(lambda: self.recorded_frames() >= frame, timeout, f"{frame} recorded frames")

    def recorded(self):
        """The recording so far, mono (left plus right), float64."""
        samples, rate = read_wav(self.recording, allow_growing=True)
        if rate != self.rate:
            raise FixtureError(f"recording at {rate} Hz, wanted {self.rate}")
        return samples.sum(axis=1)
