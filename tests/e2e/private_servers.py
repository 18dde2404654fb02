"""The private servers the end-to-end tests (musicbox_e2e.Session) and the
benchmarks (bench/servers.py) run the program on: Xvfb with the French
keyboard layout, PulseAudio, and PipeWire with wireplumber and pipewire-pulse.

Each start takes the caller's `spawn(name, argv, env, **popen_args)`, which
starts a process with its output in a log of the caller's and keeps it for
stopping by process id, and the servers' environment (HOME and
XDG_RUNTIME_DIR of the caller's own). Every wait is bounded; a server that
does not come up raises FixtureError. Standard library only.
"""

import ctypes
import os
import select
import signal
import subprocess
import time

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1

SCREEN = "1280x1024x24"  # Xvfb's screen: room for the 1024x768 window


class FixtureError(RuntimeError):
    """A server or tool of the fixture did not come up; not a fault of the program."""


def die_with_parent():
    """Runs in a child before exec: killed when the test process goes, even
    when it is killed itself (a CTest timeout) and cannot stop its servers."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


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


def stop(proc, sig=signal.SIGTERM, grace=3.0):
    """Stops one process by its id: sig, then SIGKILL when that is not heeded
    in grace seconds."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(sig)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)
    except ProcessLookupError:
        pass


def check_alive(procs):
    """Raises FixtureError when one of procs ({name: Popen}) has ended; True otherwise."""
    for name, proc in procs.items():
        if proc.poll() is not None:
            raise FixtureError(f"{name} exited at start")
    return True


def pactl(env, socket, *args, timeout=5):
    """pactl on the server at socket; the CompletedProcess, its output as text."""
    return subprocess.run(["pactl", *args], env={**env, "PULSE_SERVER": "unix:" + socket},
                          capture_output=True, text=True, timeout=timeout)


def answers(procs, env, socket):
    """Whether the server on socket answers, once none of procs has ended."""
    check_alive(procs)
    return os.path.exists(socket) and pactl(env, socket, "info").returncode == 0


def default_sink(env, socket):
    """The server's default sink, as `pactl info` names it (None when it says none)."""
    for line in pactl(env, socket, "info").stdout.splitlines():
        if line.startswith("Default Sink: "):
            return line[len("Default Sink: "):]
    return None


# --- X ------------------------------------------------------------------------

def start_xvfb(spawn, env, glx=True, screen=SCREEN):
    """Xvfb on a free display with one screen (WIDTHxHEIGHTxDEPTH), without its
    GLX extension unless glx, taken as ready once it reports its display
    through -displayfd (15 s at most), and then given the French layout.
    Returns the display, ":N"."""
    read_end, write_end = os.pipe()
    cmd = ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
           "-screen", "0", screen]
    if not glx:
        cmd += ["-extension", "GLX"]
    try:
        spawn("Xvfb", cmd, env, pass_fds=(write_end,))
    finally:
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
    display = ":" + got.decode().strip()
    r = subprocess.run(["setxkbmap", "fr"], env={**env, "DISPLAY": display}, capture_output=True,
                       timeout=10)
    if r.returncode != 0:
        raise FixtureError(f"setxkbmap failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
    return display


# --- sound --------------------------------------------------------------------

def start_pulseaudio(spawn, env, socket, rate, sinks, debug_log=None):
    """PulseAudio on socket with a null sink for each of sinks (the first the
    default), the server and its sinks all at one rate, float samples,
    stereo: no resampling anywhere. Its log goes to the spawn's output, or at
    debug level (each stream's underruns) to the file debug_log. Its
    configuration is under env's HOME. Returns {name: Popen} once it answers."""
    conf = os.path.join(env["HOME"], ".config", "pulse")
    os.makedirs(conf)
    with open(os.path.join(conf, "daemon.conf"), "w") as f:
        f.write(f"default-sample-rate = {rate}\nalternate-sample-rate = {rate}\n"
                "default-sample-format = float32le\ndefault-sample-channels = 2\n")
    # Shared memory on, as on a desktop: with it the server's real-time
    # thread takes a client's audio and sends its requests itself (without,
    # both wait on the server's main thread, which a busy machine delays:
    # under full load 4 dropouts of ours and 33 of pacat in 120 s, against
    # 1 and 4 with it).  Where there is no shared memory the server goes
    # over the socket by itself.
    log = (["--log-target=stderr"] if debug_log is None
           else ["--log-level=debug", f"--log-target=file:{debug_log}"])
    cmd = ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", *log,
           f"--load=module-native-protocol-unix socket={socket} auth-anonymous=1"]
    cmd += [f"--load=module-null-sink sink_name={s} rate={rate} format=float32le channels=2"
            for s in sinks]
    cmd += ["--load=module-always-sink"]
    procs = {"pulseaudio": spawn("pulseaudio", cmd, env)}
    wait_until(lambda: answers(procs, env, socket), 15, "PulseAudio to answer", 0.05)
    return procs


def pipewire_env(env, config):
    """env with what PipeWire's processes share: their configuration under
    config (XDG_CONFIG_HOME) and their session bus, in XDG_RUNTIME_DIR."""
    bus = os.path.join(env["XDG_RUNTIME_DIR"], "bus")
    return {**env, "XDG_CONFIG_HOME": config, "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + bus}


# The shortest graph cycle the tests' PipeWire runs, in frames (10.7 ms at
# 48 kHz).  At PipeWire's own floor, about 5 ms a cycle for a 20 ms client,
# a virtual machine whose wake-ups come a few ms late makes the graph miss
# cycles for every client: pipewire-pulse logs "client missed 1 wakeups",
# and `pacat --latency-msec=20` alone heard 50 to 100 silences in 8 s at
# 44.1 kHz, 4 to 11 at 48 kHz, on an idle machine; with 512 frames, none.
# Those are the server's dropouts, not a client's, and a test that hears them
# cannot hear ours.  Stock PipeWire (None) is what the benchmarks measure.
TEST_MIN_QUANTUM = 512


def start_pipewire(spawn, env, config, socket, rate, sinks=(), pulse_debug=None,
                   min_quantum=TEST_MIN_QUANTUM):
    """PipeWire at rate and no other, wireplumber to link streams to the sinks
    and choose the default, and pipewire-pulse on socket; wireplumber needs a
    session bus, so a private dbus-daemon (its socket beside PipeWire's, in
    XDG_RUNTIME_DIR) serves the three. Their configuration is the packages'
    own plus drop-ins under config, a directory of the caller's that becomes
    their XDG_CONFIG_HOME.

    sinks: null sinks the daemon itself makes (so they are there before any
    client connects and nothing can unload them). pulse_debug: pipewire-pulse's
    PIPEWIRE_DEBUG. min_quantum: the graph's shortest cycle in frames, or None
    for PipeWire's own. Returns {name: Popen} once pipewire-pulse answers."""
    for sub in ("pipewire/pipewire.conf.d", "pipewire/pipewire-pulse.conf.d",
                "wireplumber/main.lua.d", "wireplumber/bluetooth.lua.d"):
        os.makedirs(os.path.join(config, sub))

    def write(rel, text):
        with open(os.path.join(config, rel), "w") as f:
            f.write(text)
    objects = "".join(f"""\
    {{ factory = adapter
      args = {{
          factory.name = support.null-audio-sink
          node.name = "{s}"
          node.description = "music box test sink"
          media.class = "Audio/Sink"
          audio.rate = {rate}
          audio.channels = 2
          audio.position = "FL,FR"
          monitor.channel-volumes = true
      }}
    }}
""" for s in sinks)
    write("pipewire/pipewire.conf.d/musicbox.conf", f"""\
context.properties = {{
    default.clock.rate = {rate}
    default.clock.allowed-rates = [ {rate} ]
""" + (f"    default.clock.min-quantum = {min_quantum}\n" if min_quantum else "") + """\
}
""" + (f"context.objects = [\n{objects}]\n" if sinks else ""))
    write("pipewire/pipewire-pulse.conf.d/musicbox.conf",
          f'pulse.properties = {{\n    server.address = [ "unix:{socket}" ]\n}}\n')
    # No hardware to look for.
    write("wireplumber/main.lua.d/90-musicbox.lua",
          "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
          "libcamera_monitor.enabled = false\n")
    write("wireplumber/bluetooth.lua.d/90-musicbox.lua", "bluez_monitor.enabled = false\n")

    run = env["XDG_RUNTIME_DIR"]
    bus = os.path.join(run, "bus")
    env = pipewire_env(env, config)
    procs = {}
    procs["dbus"] = spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                   "--address=unix:path=" + bus], env)
    wait_until(lambda: check_alive(procs) and os.path.exists(bus), 10, "dbus-daemon's socket")
    procs["pipewire"] = spawn("pipewire", ["pipewire"], env)
    wait_until(lambda: check_alive(procs) and os.path.exists(os.path.join(run, "pipewire-0")), 10,
               "PipeWire's socket")
    procs["wireplumber"] = spawn("wireplumber", ["wireplumber"], env)
    pulse_env = env if pulse_debug is None else {**env, "PIPEWIRE_DEBUG": pulse_debug}
    procs["pipewire-pulse"] = spawn("pipewire-pulse", ["pipewire-pulse"], pulse_env)
    wait_until(lambda: answers(procs, env, socket), 15, "pipewire-pulse to answer", 0.05)
    return procs
