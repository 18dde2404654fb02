"""servers.py - the private servers the benchmarks play on, each stopped by its
process id: Xvfb (French layout, taken as ready only once it reports its
display through -displayfd), a sound server with null sinks at a chosen rate
(PulseAudio, or PipeWire: pipewire, wireplumber and pipewire-pulse on a
private D-Bus), a recorder of a sink's monitor, and the load (stress-ng).
"""
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def stop(proc, sig=signal.SIGTERM):
    """Stops one process by its id: sig, then SIGKILL if it is not heeded in 5 s."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(sig)
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    except ProcessLookupError:
        pass


class Xvfb:
    """A private X server (1024x768 and more), French keyboard layout."""

    def __init__(self, glx=True):
        self.dir = tempfile.mkdtemp(prefix="bench-x-")
        read_end, write_end = os.pipe()
        cmd = ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp", "-screen", "0",
               "1280x1024x24"] + ([] if glx else ["-extension", "GLX"])
        self.log = open(os.path.join(self.dir, "xvfb.log"), "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     pass_fds=(write_end,))
        os.close(write_end)
        got = b""
        deadline = time.monotonic() + 15
        try:
            while not got.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise RuntimeError("Xvfb did not report its display in 15 s")
                chunk = os.read(read_end, 64)
                if not chunk:
                    raise RuntimeError("Xvfb ended before reporting its display")
                got += chunk
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
        self.display = ":" + got.decode().strip()
        subprocess.run(["setxkbmap", "fr"], env={**os.environ, "DISPLAY": self.display}, check=True,
                       capture_output=True, timeout=10)

    def stop(self):
        stop(self.proc)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class SoundServer:
    """A private sound server with null sinks named `sinks` (the first the
    default) at `rate` Hz, float samples, stereo.  `env` points clients at it."""

    kind = "?"

    def __init__(self, rate, sinks):
        self.rate, self.sinks = rate, list(sinks)
        self.dir = tempfile.mkdtemp(prefix=f"bench-{self.kind}-")
        self.run_dir = os.path.join(self.dir, "run")
        os.makedirs(self.run_dir, mode=0o700)
        os.makedirs(os.path.join(self.dir, "home"))
        self.procs = []
        self.env = {"XDG_RUNTIME_DIR": self.run_dir, "HOME": os.path.join(self.dir, "home")}

    def _spawn(self, name, argv, env):
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        try:
            p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        finally:
            log.close()
        self.procs.append(p)
        return p

    def client_env(self):
        return {**os.environ, **self.env}

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.client_env(), capture_output=True, text=True, timeout=10)

    def _answers(self):
        for p in self.procs:
            if p.poll() is not None:
                raise RuntimeError(f"{self.kind}: {p.args[0]} exited at start")
        return self.pactl("info").returncode == 0

    def underflows(self, stream):
        """Times the server reported the stream named `stream` ran dry, from its log."""
        return None

    def stop(self):
        for p in reversed(self.procs):
            stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)


class PulseServer(SoundServer):
    kind = "pulseaudio"

    def __init__(self, rate=44100, sinks=("bench",)):
        super().__init__(rate, sinks)
        sock = os.path.join(self.run_dir, "pulse.sock")
        self.env["PULSE_SERVER"] = "unix:" + sock
        conf = os.path.join(self.dir, "home", ".config", "pulse")
        os.makedirs(conf)
        with open(os.path.join(conf, "daemon.conf"), "w") as f:
            f.write(f"default-sample-rate = {rate}\nalternate-sample-rate = {rate}\n"
                    "default-sample-format = float32le\ndefault-sample-channels = 2\n")
        self.log_path = os.path.join(self.dir, "pulse-debug.log")
        cmd = ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
               "--disable-shm=yes", "--log-level=debug", f"--log-target=file:{self.log_path}",
               f"--load=module-native-protocol-unix socket={sock} auth-anonymous=1"]
        cmd += [f"--load=module-null-sink sink_name={s} rate={rate} format=float32le channels=2" for s in self.sinks]
        cmd += ["--load=module-always-sink"]
        env = {**os.environ, **self.env}
        env.pop("PULSE_SERVER")
        self._spawn("pulseaudio", cmd, env)
        try:
            wait_until(self._answers, 15, "PulseAudio to answer")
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

    def __init__(self, rate=48000, sinks=("bench",)):
        super().__init__(rate, sinks)
        conf = os.path.join(self.dir, "conf", "pipewire", "pipewire.conf.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "bench.conf"), "w") as f:
            f.write(f"context.properties = {{ default.clock.rate = {rate} default.clock.allowed-rates = [ {rate} ] }}\n")
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "conf")
        bus = os.path.join(self.run_dir, "bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        self.env["PULSE_SERVER"] = "unix:" + os.path.join(self.run_dir, "pulse", "native")
        env = {**os.environ, **self.env}
        env.pop("PULSE_SERVER")
        env.pop("DISPLAY", None)
        try:
            self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", f"--address=unix:path={bus}"], env)
            wait_until(lambda: os.path.exists(bus), 10, "the private D-Bus")
            self._spawn("pipewire", ["pipewire"], env)
            wait_until(lambda: os.path.exists(os.path.join(self.run_dir, "pipewire-0")), 10, "pipewire")
            self._spawn("wireplumber", ["wireplumber"], env)
            # pipewire-pulse reports each stream's underflow at level 3 (info).
            self._spawn("pipewire-pulse", ["pipewire-pulse"], {**env, "PIPEWIRE_DEBUG": "mod.protocol-pulse:3"})
            wait_until(self._answers, 15, "pipewire-pulse to answer")
            for s in self.sinks:
                r = self.pactl("load-module", "module-null-sink", f"sink_name={s}", f"rate={rate}", "channels=2",
                               "format=float32le")
                if r.returncode != 0:
                    raise RuntimeError(f"pipewire: no null sink {s}: {r.stderr.strip()}")
            wait_until(lambda: self.pactl("set-default-sink", self.sinks[0]).returncode == 0 and
                       f"Default Sink: {self.sinks[0]}" in self.pactl("info").stdout, 10, "the default sink")
        except BaseException:
            self.stop()
            raise

    def underflows(self, stream):
        # pipewire-pulse logs "UNDERFLOW" for each underflow it sends a client, by
        # the stream's client name; the music box and the references have names
        # of their own.
        try:
            with open(os.path.join(self.dir, "pipewire-pulse.log"), errors="replace") as f:
                return sum(1 for line in f if "UNDERFLOW" in line and f"[{stream}]" in line)
        except OSError:
            return None


def sound_server(kind, rate, sinks=("bench",)):
    return (PulseServer if kind == "pulseaudio" else PipeWireServer)(rate, sinks)


class Recorder:
    """parec on a sink's monitor into a float WAV file at the server's rate."""

    def __init__(self, server, sink, path):
        self.path = path
        self.started_ns = time.monotonic_ns()  # about the recording's first frame
        self.proc = subprocess.Popen(
            ["parec", "--latency-msec=20", "-d", sink + ".monitor", "--file-format=wav", "--format=float32le",
             f"--rate={server.rate}", "--channels=2", "--client-name=bench recorder", path],
            env=server.client_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > server.rate // 5, 10, "the recorder")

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
            self.proc = subprocess.Popen(["stress-ng", "--cpu", str(self.cpu), "--io", str(self.io), "--timeout",
                                          f"{int(self.seconds)}s", "--quiet"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)  # the workers running before anything is measured
        return self

    def __exit__(self, *exc):
        stop(self.proc, signal.SIGINT)
        return False

    def describe(self):
        return "idle" if not (self.cpu or self.io) else f"stress-ng --cpu {self.cpu} --io {self.io}"
