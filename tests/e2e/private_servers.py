"""The private servers the end-to-end tests (musicbox_e2e.Session) and the
benchmarks (bench/servers.py) run the program on: Xvfb with the French
keyboard layout, PulseAudio, and PipeWire with wireplumber and pipewire-pulse.
The sound servers' configuration and flags are the recipe in tests/servers/
(recipe.md there), which the library's server tests read too.

Each start takes the caller's `spawn(name, argv, env, **popen_args)`, which
starts a process with its output in a log of the caller's and keeps it for
stopping by process id, and the servers' environment (HOME and
XDG_RUNTIME_DIR of the caller's own). Every wait is bounded; a server that
does not come up raises FixtureError. Standard library only.
"""

import ctypes
import os
import re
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

RECIPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers")
_PLACEHOLDER = re.compile(r"@([A-Z_]+)@")


def recipe_defaults():
    """The recipe's defaults file: {NAME: value}."""
    values = {}
    for line in _recipe_lines(os.path.join(RECIPE, "defaults")):
        name, _, value = line.partition("=")
        values[name.strip()] = value.strip()
    return values


def _recipe_lines(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f if not line.lstrip().startswith("#")]


def fill(path, values):
    """The recipe's template at path with values ({NAME: value, a list of
    values, or None}) put in: a line once for each value of its placeholder,
    left out when it has none. A name without a value is an error."""
    out = []
    for line in _recipe_lines(path):
        names = set(_PLACEHOLDER.findall(line))
        for name in names - values.keys():
            raise KeyError(f"{path}: no value for @{name}@")
        lists = {n: ([] if values[n] is None else [values[n]] if isinstance(values[n], (str, int))
                     else list(values[n])) for n in names}
        many = [n for n, v in lists.items() if len(v) > 1]
        if len(many) > 1:
            raise ValueError(f"{path}: more than one list on one line: {line}")
        if any(not v for v in lists.values()):
            continue
        for i in range(len(lists[many[0]]) if many else 1):
            out.append(_PLACEHOLDER.sub(lambda m: str(lists[m.group(1)][i if m.group(1) in many else 0]),
                                        line))
    return out


def write_recipe(tree, config, values):
    """Copies the recipe's tree (its "pulseaudio" or "pipewire") into config,
    the servers' XDG_CONFIG_HOME, with values put in."""
    top = os.path.join(RECIPE, tree)
    for here, _, files in os.walk(top):
        there = os.path.join(config, os.path.relpath(here, top))
        os.makedirs(there, exist_ok=True)
        for name in files:
            with open(os.path.join(there, name), "w") as f:
                f.write("".join(line + "\n" for line in fill(os.path.join(here, name), values)))


def start_pulseaudio(spawn, env, socket, rate, sinks, debug_log=None):
    """PulseAudio on socket with a null sink for each of sinks (the first the
    default), the server and its sinks all at one rate, float samples,
    stereo: no resampling anywhere. Its log goes to the spawn's output, or at
    debug level (each stream's underruns) to the file debug_log. Its
    configuration is under env's HOME. Returns {name: Popen} once it answers."""
    config = os.path.join(env["HOME"], ".config")
    write_recipe("pulseaudio", config, {"RATE": rate})
    # Shared memory on, as on a desktop: with it the server's real-time
    # thread takes a client's audio and sends its requests itself (without,
    # both wait on the server's main thread, which a busy machine delays:
    # under full load 4 dropouts of ours and 33 of pacat in 120 s, against
    # 1 and 4 with it).  Where there is no shared memory the server goes
    # over the socket by itself.
    log = (["--log-target=stderr"] if debug_log is None
           else ["--log-level=debug", f"--log-target=file:{debug_log}"])
    cmd = ["pulseaudio", *fill(os.path.join(RECIPE, "pulseaudio.args"),
                               {"SOCKET": socket, "SINK": list(sinks), "RATE": rate}), *log]
    env = {**env, "XDG_CONFIG_HOME": config}
    procs = {"pulseaudio": spawn("pulseaudio", cmd, env)}
    wait_until(lambda: answers(procs, env, socket), 15, "PulseAudio to answer", 0.05)
    return procs


def pipewire_env(env, config):
    """env with what PipeWire's processes share: their configuration under
    config (XDG_CONFIG_HOME) and their session bus, in XDG_RUNTIME_DIR."""
    bus = os.path.join(env["XDG_RUNTIME_DIR"], "bus")
    return {**env, "XDG_CONFIG_HOME": config, "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + bus}


# The shortest graph cycle the tests' PipeWire runs, in frames: the recipe's
# (its defaults say why).  Stock PipeWire (None) is what the benchmarks measure.
TEST_MIN_QUANTUM = int(recipe_defaults()["MIN_QUANTUM"])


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
    run = env["XDG_RUNTIME_DIR"]
    bus = os.path.join(run, "bus")
    write_recipe("pipewire", config, {"RATE": rate, "SINK": list(sinks), "SOCKET": socket,
                                      "MIN_QUANTUM": min_quantum})
    env = pipewire_env(env, config)
    procs = {}
    procs["dbus"] = spawn("dbus", ["dbus-daemon", *fill(os.path.join(RECIPE, "dbus.args"), {"BUS": bus})],
                          env)
    wait_until(lambda: check_alive(procs) and os.path.exists(bus), 10, "dbus-daemon's socket")
    procs["pipewire"] = spawn("pipewire", ["pipewire"], env)
    wait_until(lambda: check_alive(procs) and os.path.exists(os.path.join(run, "pipewire-0")), 10,
               "PipeWire's socket")
    procs["wireplumber"] = spawn("wireplumber", ["wireplumber"], env)
    pulse_env = env if pulse_debug is None else {**env, "PIPEWIRE_DEBUG": pulse_debug}
    procs["pipewire-pulse"] = spawn("pipewire-pulse", ["pipewire-pulse"], pulse_env)
    wait_until(lambda: answers(procs, env, socket), 15, "pipewire-pulse to answer", 0.05)
    return procs
