"""End-to-end fixture: runs the built music box against its own Xvfb and sound server.

One Session per test. It owns a temporary runtime directory, an X server on a
free display (French keyboard layout), a private sound server with a null sink
whose monitor is recorded, and the program itself. The sound server is either
PulseAudio or PipeWire with its PulseAudio service (pipewire-pulse) and its
session manager (wireplumber), each with a null sink; the program reaches both
the same way, through PULSE_SERVER. Everything it starts is stopped by process
id when the session ends, whatever happened; every wait is bounded. Runs on
Debian's /usr/bin/python3 (python3-xlib, python3-numpy).
"""

import ctypes
import errno
import os
import pty
import select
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

CAPTION = "Just a little music box for few groove"
SINK = "musicbox_test"
RATE = 44100  # frames per second of PulseAudio's null sink and its recording, by default

# The servers a session can start, each at its natural rate.
PULSE, PIPEWIRE = "pulse", "pipewire"
NATURAL_RATE = {PULSE: 44100, PIPEWIRE: 48000}

PROGRAM = os.environ.get("MUSICBOX_PROGRAM", "")
LOOPS = os.environ.get("MUSICBOX_LOOPS", "")


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """Runs in each child before exec: killed when the test process goes, even
    when it is killed itself (a CTest timeout) and cannot stop its servers."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class FixtureError(RuntimeError):
    """A server or tool of the fixture did not come up; not a fault of the program."""


# What the program prints: its start-up lines, the loops in the order it loads
# them, and its three lines for each loop loaded.
STARTUP = ["Cannot set key repeat to -1, -1", "init...", "... FMOD system", "... FMOD output",
           "... FMOD inited"]
LOAD_ORDER = (["beat"] + [f"basse{i}" for i in range(1, 8)]
              + [f"{kind}{i}" for kind in ("delay", "flute", "organ", "shamisen") for i in range(1, 8)])


def loading_lines(names):
    lines = []
    for name in names:
        lines += [f"... track './rededadudizudora/{name}.wav' loaded", "... track playing",
                  "... init effects"]
    return lines


def wait_until(predicate, timeout, what, interval=0.02):
    """Polls predicate until it returns a true value; raises after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout:.1f} s waiting for {what}")
        time.sleep(interval)


def read_wav(path, allow_growing=False):
    """Reads a RIFF WAVE file into a float64 array of shape (frames, channels).

    Handles 16/24/32-bit integer and 32-bit float data. With allow_growing the
    data chunk runs to the end of the file whatever its header says, since a
    recorder still writing has not fixed its sizes yet.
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
            return _decode(blob[body:end], *fmt), fmt[2]
        pos = body + size + (size & 1)
    if allow_growing:
        return np.zeros((0, fmt[1] if fmt else 2)), RATE
    raise ValueError(f"{path}: no data chunk")


def _decode(raw, tag, channels, rate, bits):
    width = bits // 8
    raw = raw[: len(raw) // (width * channels) * width * channels]
    if tag == 3 and bits == 32:
        x = np.frombuffer(raw, "<f4").astype(np.float64)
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
                                         preexec_fn=_die_with_parent)
            copy = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 "monitor_copy.py"),
                    str(rate), path, self.notes_path]
            self.copier = subprocess.Popen(copy, stdin=self.proc.stdout, stdout=subprocess.DEVNULL,
                                           stderr=log, preexec_fn=_die_with_parent)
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

    def join(self):
        for proc in (self.proc, self.copier):
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=3)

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
    pulse:  start a sound server (False: PULSE_SERVER names a socket that does not exist)
    record: record the null sink's monitor to a WAV file from the start
    server: PULSE or PIPEWIRE
    rate:   the server's and the null sink's rate (default: the server's natural one)
    """

    def __init__(self, x=True, glx=True, pulse=True, record=False, server=PULSE, rate=None):
        self.want_x, self.glx, self.want_pulse, self.want_record = x, glx, pulse, record
        self.server = server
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
        if self.recorder is not None:
            self.recorder.join()
        if exc_type is None or os.environ.get("MUSICBOX_E2E_KEEP") is None:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"kept {self.dir}", file=sys.stderr)
        return False

    def _stop(self, name, proc):
        """Stops one process by its id: SIGINT for the recorder, SIGTERM for the
        rest, SIGKILL when that is not heeded in 3 s."""
        if proc.poll() is not None:
            return
        try:
            proc.send_signal(signal.SIGINT if name == "parec" else signal.SIGTERM)
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=3)
        except ProcessLookupError:
            pass

    def _spawn(self, name, argv, env, **kwargs):
        """Starts a server or tool with its output in name.log and keeps it for
        stopping at the end."""
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        try:
            proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, preexec_fn=_die_with_parent,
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
        read_end, write_end = os.pipe()
        cmd = ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
               "-screen", "0", "1280x1024x24"]
        if not self.glx:
            cmd += ["-extension", "GLX"]
        self._spawn("Xvfb", cmd, self._server_env(), pass_fds=(write_end,))
        os.close(write_end)
        got = b""
        deadline = time.monotonic() + 15
        try:
            while not got.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise FixtureError("Xvfb did not report its display in 15 s")
                chunk = os.read(read_end, 64)
                if not chunk:
                    raise FixtureError("Xvfb ended before reporting its display")
                got += chunk
        finally:
            os.close(read_end)
        self.display = ":" + got.decode().strip()
        self.tool(["setxkbmap", "fr"])

    def _start_pulse(self):
        conf = os.path.join(self.dir, "home", ".config", "pulse")
        os.makedirs(conf)
        # One sample format, rate and channel count for the server and the null sink:
        # no resampling anywhere.
        with open(os.path.join(conf, "daemon.conf"), "w") as f:
            f.write(f"default-sample-rate = {self.rate}\nalternate-sample-rate = {self.rate}\n"
                    "default-sample-format = float32le\ndefault-sample-channels = 2\n")
        # Shared memory off: the audio goes over the socket, which works the same in
        # a container with a small or no /dev/shm.
        cmd = ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
               "--log-target=stderr", "--disable-shm=yes",
               f"--load=module-native-protocol-unix socket={self.pulse_socket} auth-anonymous=1",
               f"--load=module-null-sink sink_name={SINK} rate={self.rate} format=float32le channels=2",
               "--load=module-always-sink"]
        self._spawn("pulseaudio", cmd, self._server_env())
        wait_until(lambda: self._pulse_ready("pulseaudio"), 15, "PulseAudio to answer", 0.05)

    def _start_pipewire(self):
        """PipeWire with its null sink made by the daemon itself (so it is there
        before any client connects and nothing can unload it), wireplumber to
        link streams to it and make it the default, and pipewire-pulse on our
        socket. wireplumber needs a session bus: a private dbus-daemon serves
        the three. Their configuration is the packages' own plus drop-ins in a
        config directory of our own."""
        conf = os.path.join(self.dir, "config")
        for sub in ("pipewire/pipewire.conf.d", "pipewire/pipewire-pulse.conf.d",
                    "wireplumber/main.lua.d", "wireplumber/bluetooth.lua.d"):
            os.makedirs(os.path.join(conf, sub))

        def write(rel, text):
            with open(os.path.join(conf, rel), "w") as f:
                f.write(text)
        write("pipewire/pipewire.conf.d/musicbox.conf", f"""\
context.properties = {{
    default.clock.rate = {self.rate}
    default.clock.allowed-rates = [ {self.rate} ]
}}
context.objects = [
    {{ factory = adapter
      args = {{
          factory.name = support.null-audio-sink
          node.name = "{SINK}"
          node.description = "music box test sink"
          media.class = "Audio/Sink"
          audio.rate = {self.rate}
          audio.channels = 2
          audio.position = "FL,FR"
          monitor.channel-volumes = true
      }}
    }}
]
""")
        write("pipewire/pipewire-pulse.conf.d/musicbox.conf",
              f'pulse.properties = {{\n    server.address = [ "unix:{self.pulse_socket}" ]\n}}\n')
        # No hardware to look for.
        write("wireplumber/main.lua.d/90-musicbox.lua",
              "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
              "libcamera_monitor.enabled = false\n")
        write("wireplumber/bluetooth.lua.d/90-musicbox.lua", "bluez_monitor.enabled = false\n")

        env = self._server_env()
        env["XDG_CONFIG_HOME"] = conf
        bus = os.path.join(self.dir, "run", "bus")
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=unix:path=" + bus], env)
        wait_until(lambda: self._alive("dbus") and os.path.exists(bus), 10, "dbus-daemon's socket")
        self._spawn("pipewire", ["pipewire"], env)
        sock = os.path.join(self.dir, "run", "pipewire-0")
        wait_until(lambda: self._alive("pipewire") and os.path.exists(sock), 10, "PipeWire's socket")
        self._spawn("wireplumber", ["wireplumber"], env)
        self._spawn("pipewire-pulse", ["pipewire-pulse"], env)

        def ready():
            for name in ("wireplumber", "pipewire-pulse"):
                self._alive(name)
            return (self._pulse_ready("pipewire") and
                    f"Default Sink: {SINK}\n" in self.tool(["pactl", "info"]))
        wait_until(ready, 15, "PipeWire's null sink to be the default", 0.05)

    def _alive(self, name):
        if self.procs[name].poll() is not None:
            raise FixtureError(f"{name} exited at start")
        return True

    def _pulse_ready(self, name):
        self._alive(name)
        if not os.path.exists(self.pulse_socket):
            return False
        return subprocess.run(["pactl", "info"], env=self.client_env(), capture_output=True,
                              timeout=5).returncode == 0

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
        return env

    def client_env(self):
        """The environment of every client: the program and the tools."""
        env = self._server_env()
        if self.display:
            env["DISPLAY"] = self.display
        # Without a server of ours, name a socket that does not exist: no server, no autospawn.
        sock = self.pulse_socket if self.want_pulse else os.path.join(self.dir, "run", "none.sock")
        env["PULSE_SERVER"] = "unix:" + sock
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
                                            stderr=stderr, preexec_fn=_die_with_parent)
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

    def loading_time(self):
        """Seconds from the first track's line to "... main compressor inited", as read."""
        first = self.line_times[loading_lines(LOAD_ORDER[:1])[0]]
        return self.line_times["... main compressor inited"] - first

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

    def wait_window(self, timeout=20):
        """The id of the program's visible window, once it is mapped."""
        def find():
            self._check_running("the window")
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{CAPTION}$"],
                               env=self.client_env(), capture_output=True, timeout=5)
            ids = r.stdout.split()
            return int(ids[0]) if r.returncode == 0 and ids else None
        self.window = wait_until(find, timeout, "the visible window", 0.05)
        return self.window

    def key(self, *names):
        """Types keys (X keysym names) into the program's window through XTEST,
        one press and release each. Returns the time.monotonic() at which each
        press had reached the X server (a round trip after sending it)."""
        self._check_running(f"keys {names}")
        self.tool(["xdotool", "windowfocus", "--sync", str(self.window)])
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
