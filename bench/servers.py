"""servers.py - the private servers the benchmarks play on, each stopped by its
process id: Xvfb and a sound server at a chosen rate (PulseAudio, or PipeWire:
pipewire, wireplumber and pipewire-pulse on a private D-Bus), started from
the one recipe the tests start them from (tests/e2e/private_servers.py,
tests/servers/) with null sinks of the bench's own, the first the default,
and the servers' logs kept for counting underflows; a recorder of a sink's
monitor, and the load (stress-ng).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import private_servers  # noqa: E402
from private_servers import (default_sink, pipewire_env, start_pipewire, start_pulseaudio,  # noqa: E402
                             start_xvfb, wait_until)

# Every process the benchmarks start is killed when the thread that started
# it ends (PR_SET_PDEATHSIG, set by setpriv before it runs the program under
# the same process id), so that none outlives a run that was killed and goes
# on loading the machine or holding a sink.  The threads that start
# processes outlive them: each stops what it starts.
DIE_WITH_PARENT = ["setpriv", "--pdeathsig", "KILL", "--"]


def popen(argv, **kwargs):
    """subprocess.Popen of argv, killed with its parent."""
    return subprocess.Popen(DIE_WITH_PARENT + list(argv), **kwargs)


def run(argv, **kwargs):
    """subprocess.run of argv, killed with its parent."""
    return subprocess.run(DIE_WITH_PARENT + list(argv), **kwargs)


def stop(proc, sig=signal.SIGTERM):
    """Stops one process by its id: sig, then SIGKILL if it is not heeded in 5 s."""
    private_servers.stop(proc, sig, grace=5.0)


class _Processes:
    """Processes with their output in name.log in a directory of their own,
    stopped in reverse order; the directory goes with them."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.procs = []

    def _spawn(self, name, argv, env, **kwargs):
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        try:
            p = popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, **kwargs)
        finally:
            log.close()
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)


class Xvfb(_Processes):
    """A private X server (1024x768 and more), French keyboard layout."""

    def __init__(self, glx=True):
        super().__init__("bench-x-")
        try:
            self.display = start_xvfb(self._spawn, dict(os.environ), glx)
        except BaseException:
            self.stop()
            raise


class SoundServer(_Processes):
    """A private sound server with null sinks named `sinks` (the first the
    default) at `rate` Hz, float samples, stereo.  `env` points clients at it."""

    kind = "?"

    def __init__(self, rate, sinks):
        super().__init__(f"bench-{self.kind}-")
        self.rate, self.sinks = rate, list(sinks)
        self.run_dir = os.path.join(self.dir, "run")
        os.makedirs(self.run_dir, mode=0o700)
        os.makedirs(os.path.join(self.dir, "home"))
        self.socket = os.path.join(self.run_dir, "pulse.sock")
        self.env = {"XDG_RUNTIME_DIR": self.run_dir, "HOME": os.path.join(self.dir, "home")}

    def client_env(self):
        return {**os.environ, **self.env}

    def pactl(self, *args):
        return private_servers.pactl(self.client_env(), self.socket, *args, timeout=10)

    def _server_env(self):
        env = self.client_env()
        env.pop("PULSE_SERVER")
        return env

    def underflows(self, stream):
        """Times the server reported the stream named `stream` ran dry, from its log."""
        return None

    def stream_api(self, pid):
        """How process pid plays on this server: "pulse" (a libpulse stream),
        "native" (PipeWire's own), or None while it has no stream."""
        return "pulse" if self.pactl("list", "sink-inputs").stdout.count(f'application.process.id = "{pid}"') else None


class PulseServer(SoundServer):
    kind = "pulseaudio"

    def __init__(self, rate=44100, sinks=("bench",)):
        super().__init__(rate, sinks)
        self.env["PULSE_SERVER"] = "unix:" + self.socket
        self.log_path = os.path.join(self.dir, "pulse-debug.log")
        try:
            start_pulseaudio(self._spawn, self._server_env(), self.socket, rate, self.sinks, debug_log=self.log_path)
            self.pactl("set-default-sink", self.sinks[0])
        except BaseException:
            self.stop()
            raise

    def underflows(self, stream):
        # PulseAudio logs each underrun of a stream at debug level, by its media name.
        try:
            with open(self.log_path, errors="replace") as f:
                return sum(1 for line in f if f"nderrun of '{stream}'" in line or f"Underrun on '{stream}'" in line)
        except OSError:
            return None


class PipeWireServer(SoundServer):
    kind = "pipewire"

    def __init__(self, rate=48000, sinks=("bench",), min_quantum=None):
        super().__init__(rate, sinks)
        self.min_quantum = min_quantum
        conf = os.path.join(self.dir, "conf")
        self.env = pipewire_env(self.env, conf)
        self.env["PULSE_SERVER"] = "unix:" + self.socket
        env = self._server_env()
        env.pop("DISPLAY", None)
        try:
            # pipewire-pulse reports each stream's underflow at level 3 (info).
            start_pipewire(self._spawn, env, conf, self.socket, rate, self.sinks, pulse_debug="mod.protocol-pulse:3",
                           min_quantum=min_quantum)
            wait_until(lambda: self.pactl("set-default-sink", self.sinks[0]).returncode == 0 and
                       default_sink(self.client_env(), self.socket) == self.sinks[0], 10, "the default sink",
                       0.05)
        except BaseException:
            self.stop()
            raise

    def stream_api(self, pid):
        import json
        r = run(["pw-dump"], env=self.client_env(), capture_output=True, text=True, timeout=10)
        try:
            objects = json.loads(r.stdout)
        except ValueError:
            return None
        props = lambda o: (o.get("info") or {}).get("props") or {}  # noqa: E731
        mine = {o["id"] for o in objects if o.get("type", "").endswith(":Client") and
                str(props(o).get("pipewire.sec.pid", props(o).get("application.process.id"))) == str(pid)}
        api = None
        for o in objects:
            p = props(o)
            if not o.get("type", "").endswith(":Node") or p.get("media.class") != "Stream/Output/Audio":
                continue
            if p.get("client.api") == "pipewire-pulse" and str(p.get("application.process.id")) == str(pid):
                api = api or "pulse"
            elif p.get("client.id") in mine and p.get("client.api") != "pipewire-pulse":
                api = "native"
        return api

    def underflows(self, stream):
        # pipewire-pulse logs "UNDERFLOW" for each underflow it sends a client, by
        # the stream's client name; the music box and the references have names
        # of their own.
        try:
            with open(os.path.join(self.dir, "pipewire-pulse.log"), errors="replace") as f:
                return sum(1 for line in f if "UNDERFLOW" in line and f"[{stream}]" in line)
        except OSError:
            return None


def sound_server(kind, rate, sinks=("bench",), min_quantum=None):
    """A private PulseAudio or PipeWire server; min_quantum: PipeWire's
    shortest graph cycle in frames (None: its own)."""
    if kind == "pulseaudio":
        return PulseServer(rate, sinks)
    return PipeWireServer(rate, sinks, min_quantum)


class Recorder:
    """parec on a sink's monitor into a float WAV file at the server's rate."""

    def __init__(self, server, sink, path):
        self.path = path
        self.started_ns = time.monotonic_ns()  # about the recording's first frame
        self.proc = popen(
            ["parec", "--latency-msec=20", "-d", sink + ".monitor", "--file-format=wav", "--format=float32le",
             f"--rate={server.rate}", "--channels=2", "--client-name=bench recorder", path],
            env=server.client_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > server.rate // 5, 10, "the recorder", 0.05)

    def stop(self):
        stop(self.proc, signal.SIGINT)  # parec closes its file on SIGINT


class Load:
    """stress-ng at normal priority for at most `seconds`: `cpu` busy workers
    and `io` workers that sync; stopped by its process id."""

    def __init__(self, cpu, io, seconds):
        self.cpu, self.io, self.seconds = cpu, io, seconds
        self.proc = None

    def __enter__(self):
        if self.cpu or self.io:
            self.proc = popen(["stress-ng", "--cpu", str(self.cpu), "--io", str(self.io), "--timeout",
                                          f"{int(self.seconds)}s", "--quiet"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)  # the workers running before anything is measured
        return self

    def __exit__(self, *exc):
        stop(self.proc, signal.SIGINT)
        return False

    def describe(self):
        return "idle" if not (self.cpu or self.io) else f"stress-ng --cpu {self.cpu} --io {self.io}"
