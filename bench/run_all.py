#!/usr/bin/env python3
"""run_all.py - runs every benchmark of the music box's audio library beside
its peers (SDL_mixer 1.2, sox) and prints one table of medians and ratios.

Called by bench/run_all.sh once the targets are built.  Figures are printed,
never asserted.  Each measured program runs as a child of its own, so its peak
resident memory (ru_maxrss from wait4) is its own.

Environment knobs (for a quick look; the defaults are the real figures):
  BENCH_RUNS            runs per throughput figure (5)
  BENCH_PLAY_SECONDS    real-time runs for CPU and underruns (60)
  BENCH_DRIFT_SECONDS   length of the non-real-time drift render (3600)
  BENCH_TOGGLES         volume toggles for key to sound (200)
  BENCH_ONLY            comma list of sections: throughput,memory,load,latency,cpu,underruns,
                        heard,dropouts,starts
  BENCH_HEARD_TOGGLES   key presses per key-to-sound-as-heard run (30)
  BENCH_LOAD_SECONDS    the long play under load, per server (300)
  BENCH_STARTS          starts per server for the first seconds after loading (20)
  BENCH_SERVERS         comma list: pulseaudio,pipewire (both)
  BENCH_CONFIGS         servers of key to sound as heard: pa44,pa48,pwfloor,pw512 (all)
  BENCH_LONG_CONFIGS    servers of the long run under load, all at once: pa44,pa48,pwfloor,pw512
  BENCH_RESULTS         the figures as JSON, for bench/plot.py (build/bench-results.json;
                        the table beside it, .txt)
  BENCH_OURS_BEFORE     another build's bench_ours (say main's), played beside ours in the CPU
                        on each server section: a change's gain on the same machine state
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import heard  # noqa: E402
import numpy as np  # noqa: E402
import servers  # noqa: E402
from musicbox_e2e import read_wav  # noqa: E402

RATE = 44100
LOOPS = 36


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run(cmd, env=None, cwd=None, timeout=None):
    """Runs cmd as a child; returns (its key=value lines as a dict, wall s, status)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    t0 = time.monotonic()
    p = servers.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, cwd=cwd)
    out, err = p.communicate(timeout=timeout)
    wall = time.monotonic() - t0
    values = {}
    for line in out.decode(errors="replace").splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            values[k.strip()] = v.strip()
    if p.returncode != 0:
        log(f"  ! {' '.join(cmd[:3])} ... exited {p.returncode}: {err.decode(errors='replace').strip()[-400:]}")
    return values, wall, p.returncode


PEAK = None  # bench_peak, set by main()


def measure_rss(cmd, env=None, cwd=None, seconds=None, while_running=None):
    """Peak resident memory (KiB) of cmd itself, and its exit status: its VmHWM
    read at its exit by bench_peak, which ru_maxrss is not (after a fork that
    holds the Python parent's size too).  With `seconds`, cmd is asked to quit
    with SIGTERM after that long, once while_running(pid) has run."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    p = servers.popen([PEAK] + cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=full_env, cwd=cwd)
    pid = int(p.stdout.readline().decode().split("=", 1)[1])
    extra = None
    if seconds is not None:
        time.sleep(seconds)
        if p.poll() is None:
            extra = while_running(pid) if while_running else None
            p.send_signal(signal.SIGTERM)
    try:
        out, _ = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.kill(pid, signal.SIGKILL)
        out, _ = p.communicate()
    values = dict(line.split("=", 1) for line in out.decode().split() if "=" in line)
    hwm = int(values.get("hwm_kib", "-1"))
    return (hwm if hwm > 0 else None), int(values.get("status", "-1")), extra


def num(values, key):
    try:
        return float(values[key])
    except (KeyError, ValueError):
        return None


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def impulse_skew(path):
    """Frames from the beat's impulse (left) to the other loop's (right), one
    loop length (1 s) after the first beat in a recording; None if not found."""
    x, rate = read_wav(path, allow_growing=True)
    if x.shape[1] != 2:
        return None
    limit = 130 / 32768  # 0.004 of full scale; the impulses are about 500/32768

    def find(side, lo, hi):
        lo, hi = max(0, lo), min(len(x), hi)
        above = np.flatnonzero(np.abs(x[lo:hi, side]) > limit)
        return lo + int(above[0]) if len(above) else None

    b0 = find(0, 0, len(x))
    if b0 is None:
        return None
    b1 = find(0, b0 + rate // 2, b0 + 3 * rate // 2)
    if b1 is None:
        return None
    o = find(1, b1 - rate // 2, b1 + rate // 2)
    return None if o is None else o - b1


GL_DRIVER_FILES = ("libLLVM", "/dri/", "libGL", "libglapi", "libgallium", "libEGL", "libdrm", "libz3")


def gl_driver_rss(pid):
    """Resident KiB of the OpenGL driver's files mapped into process pid."""
    total, name = 0, ""
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                first = line.split(None, 1)[0]
                if "-" in first and not first.endswith(":"):
                    parts = line.split()
                    name = parts[5] if len(parts) > 5 else ""
                elif first == "Rss:" and any(k in name for k in GL_DRIVER_FILES):
                    total += int(line.split()[1])
    except OSError:
        return None
    return total


def musicbox_rss(program, cwd, env, seconds=4.0, glx=True):
    """(peak RSS, RSS of the GL driver's files), in KiB, of the music box
    playing the loops under cwd for `seconds`, on a private Xvfb display
    (without its GLX extension if not glx); it is asked to quit with SIGTERM."""
    if not shutil.which("Xvfb"):
        return None, None
    x = servers.Xvfb(glx=glx)
    try:
        peak, status, gl = measure_rss([program], env={**env, "DISPLAY": x.display}, cwd=cwd, seconds=seconds,
                                       while_running=gl_driver_rss)
        if gl is None:
            log(f"  ! the music box ended early (status {status}) in {cwd}")
            return None, None
        return peak, gl
    finally:
        x.stop()


class Table:
    def __init__(self):
        self.rows = []

    def section(self, title):
        self.rows.append(("section", title))

    def row(self, figure, ours, peer_name="", peer=None, ratio=None, target="", met=None, unit=""):
        self.rows.append(("row", figure, ours, peer_name, peer, ratio, target, met, unit))

    def note(self, text):
        self.rows.append(("note", text))

    @staticmethod
    def fmt(x, unit=""):
        if x is None:
            return "n/a"
        if isinstance(x, str):
            return x
        if isinstance(x, int):
            return f"{x}{unit}"
        if abs(x) >= 100:
            s = f"{x:.0f}"
        elif abs(x) >= 10:
            s = f"{x:.1f}"
        elif abs(x) >= 0.1 or x == 0:
            s = f"{x:.2f}"
        else:
            s = f"{x:.4f}"
        return s + unit

    def print(self, out=None):
        out = out or sys.stdout
        head = ("figure", "ours", "peer", "peer's", "ratio", "target", "met")
        body = []
        for r in self.rows:
            if r[0] == "row":
                _, figure, ours, peer_name, peer, ratio, target, met, unit = r
                body.append((figure, self.fmt(ours, unit), peer_name, self.fmt(peer, unit) if peer_name else "",
                             self.fmt(ratio) + ("x" if ratio is not None else "") if peer_name or ratio else "",
                             target, "" if met is None else ("yes" if met else "NO")))
        widths = [max(len(head[i]), *(len(b[i]) for b in body)) if body else len(head[i]) for i in range(7)]
        line = "  ".join("-" * w for w in widths)
        print(file=out)
        print("  ".join(h.ljust(w) for h, w in zip(head, widths)), file=out)
        print(line, file=out)
        it = iter(body)
        for r in self.rows:
            if r[0] == "section":
                print(f"[{r[1]}]", file=out)
            elif r[0] == "note":
                print(f"    {r[1]}", file=out)
            else:
                b = next(it)
                print("  ".join(c.ljust(w) for c, w in zip(b, widths)).rstrip(), file=out)
        print(line, file=out)


def ge(x, t):
    return None if x is None else x >= t


def le(x, t):
    return None if x is None else x <= t


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


def settings():
    """What a run measures and with what, from the command line and BENCH_*."""
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    runs = int(os.environ.get("BENCH_RUNS", "5"))
    play_s = float(os.environ.get("BENCH_PLAY_SECONDS", "60"))
    drift_s = float(os.environ.get("BENCH_DRIFT_SECONDS", "3600"))
    toggles = int(os.environ.get("BENCH_TOGGLES", "200"))
    only = set(filter(None, os.environ.get("BENCH_ONLY", "").split(",")))
    want = lambda s: not only or s in only  # noqa: E731

    global PEAK
    PEAK = os.path.join(build, "bench_peak")
    cache = os.path.join(build, "bench-cache")
    exe = lambda name: os.path.join(build, name)  # noqa: E731
    have = lambda name: os.access(exe(name), os.X_OK)  # noqa: E731
    loops60, loops600, marker = (os.path.join(cache, d) for d in ("loops60", "loops600", "marker"))
    log("fixtures: making (or finding) the loops under " + cache)
    servers.run([exe("bench_fixtures"), cache], check=True)
    wavs = sorted(os.path.join(loops60, "rededadudizudora", f)
                  for f in os.listdir(os.path.join(loops60, "rededadudizudora")) if f.endswith(".wav"))
    sox = shutil.which("sox")
    ours = have("bench_ours")
    sdl = have("bench_sdlmixer")
    if not ours:
        log("bench_ours is not built (the audio library does not link yet): our figures are n/a")
    return types.SimpleNamespace(build=build, runs=runs, play_s=play_s, drift_s=drift_s, toggles=toggles,
                                 want=want, cache=cache, exe=exe, have=have, loops60=loops60,
                                 loops600=loops600, marker=marker, wavs=wavs, sox=sox, ours=ours, sdl=sdl)


def save_figures(t, build):
    """The table and its figures beside it, for bench/plot.py."""
    results = os.environ.get("BENCH_RESULTS", os.path.join(build, "bench-results.json"))
    FIGURES["settings"] = {k: v for k, v in os.environ.items() if k.startswith("BENCH_")}
    FIGURES["settings"]["date"] = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    FIGURES["settings"]["cores"] = os.cpu_count()
    FIGURES["labels"] = {c[0]: c[4] for c in CONFIGS}
    FIGURES["targets"] = {"heard": HEARD_TARGETS, "native_ratio": NATIVE_RATIO}
    with open(results, "w") as f:
        json.dump(FIGURES, f, indent=1, default=float)
    with open(os.path.splitext(results)[0] + ".txt", "w") as f:
        t.print(f)
    log(f"figures saved in {results}; pictures: /usr/bin/python3 bench/plot.py {results} bench/figures")


def throughput_section(t, b):
    """Mixing throughput in multiples of real time: ours (file output) beside
    SDL_mixer and sox -m."""
    runs, want, exe, loops60 = b.runs, b.want, b.exe, b.loops60
    wavs, sox, ours, sdl = b.wavs, b.sox, b.ours, b.sdl
    if want("throughput"):
        log("throughput ...")
        res = {"plain": [], "full": [], "plain1024": [], "fullwin": [], "plain48": [], "plainwin": [], "sdl": [],
               "sox": []}
        block = None
        underruns = 0
        for i in range(runs):
            if ours:
                for kind in ("plain", "full"):
                    v, _, rc = run([exe("bench_ours"), "throughput", loops60, "60", kind])
                    if rc == 0:
                        res[kind].append(num(v, "realtime"))
                        block = v.get("block_frames", block)
                        underruns += int(v.get("underruns", "0"))
                v, _, rc = run([exe("bench_ours"), "throughput", loops60, "60", "plain", "1024"])
                if rc == 0:
                    res["plain1024"].append(num(v, "realtime"))
                # The full mix keeping a 200 ms window to mix again after a change.
                v, _, rc = run([exe("bench_ours"), "throughput", loops60, "60", "full", "0", "8820"])
                if rc == 0:
                    res["fullwin"].append(num(v, "realtime"))
                # The parts of the cost on a sound server, each beside the plain mix: the
                # loops resampled once to 48 kHz, and PulseAudio's 260 ms window kept.
                for key, extra in (("plain48", ["0", "0", "48000"]), ("plainwin", ["0", "11466"])):
                    v, _, rc = run([exe("bench_ours"), "throughput", loops60, "60", "plain"] + extra)
                    if rc == 0:
                        res[key].append(num(v, "realtime"))
            if sdl:
                v, _, rc = run([exe("bench_sdlmixer"), "throughput", loops60, "60", "1024"])
                if rc == 0:
                    res["sdl"].append(num(v, "realtime"))
            if sox:
                cmd = [sox, "-m"]
                for w in wavs:
                    cmd += ["-v", "0.98", w]
                cmd += ["-t", "wav", "/dev/null"]
                _, wall, rc = run(cmd)
                if rc == 0:
                    res["sox"].append(60.0 / wall)
        m = {k: median(v) for k, v in res.items()}
        t.section(f"mixing throughput, multiples of real time (ours: file output, {block or '?'}-frame blocks)")
        t.row("mix only vs SDL_mixer (1024-frame chunks)", m["plain"], "SDL_mixer", m["sdl"],
              ratio(m["plain"], m["sdl"]), ">= 2x", ge(ratio(m["plain"], m["sdl"]), 2))
        t.row("mix only, 1024-frame blocks like the peer", m["plain1024"], "SDL_mixer", m["sdl"],
              ratio(m["plain1024"], m["sdl"]), ">= 2x", ge(ratio(m["plain1024"], m["sdl"]), 2))
        t.row("mix only vs sox -m", m["plain"], "sox -m", m["sox"], ratio(m["plain"], m["sox"]), ">= 10x",
              ge(ratio(m["plain"], m["sox"]), 10))
        t.row("full mix (2 filters/channel + compressor)", m["full"], "ours, no effects", m["plain"],
              ratio(m["full"], m["plain"]), ">= 50x rt", ge(m["full"], 50), unit="x rt")
        t.row("full mix keeping a 200 ms window to rewrite", m["fullwin"], "full mix, no window", m["full"],
              ratio(m["fullwin"], m["full"]), ">= 50x rt", ge(m["fullwin"], 50), unit="x rt")
        core = lambda x: None if not x else 100.0 / x  # noqa: E731  % of one core playing in real time
        for key, name in (("plain48", "mix only at 48 kHz, the loops resampled once"),
                          ("plainwin", "mix only keeping a 260 ms window (PulseAudio's)")):
            t.row(name, m[key], "mix only", m["plain"], ratio(m[key], m["plain"]), unit="x rt")
            if m[key] and m["plain"]:
                t.note(f"in real time {core(m[key]):.3f} % of a core against {core(m['plain']):.3f} %: "
                       f"the part costs {core(m[key]) - core(m['plain']):.3f} %")
        if underruns:
            t.note(f"our streams ran dry {underruns} times during these renders")


def memory_section(t, b):
    """Peak resident memory with 36 loops playing: ours, the music box program,
    SDL_mixer and sox -m."""
    want, exe, have, loops60 = b.want, b.exe, b.have, b.loops60
    loops600, wavs, sox, ours, sdl = b.loops600, b.wavs, b.sox, b.ours, b.sdl
    if want("memory"):
        log("memory ...")
        rss = {}
        if ours:
            rss["ours60"] = median([measure_rss([exe("bench_ours"), "memory", loops60, "20"])[0] for _ in range(3)])
            rss["ours600"] = median([measure_rss([exe("bench_ours"), "memory", loops600, "20"])[0] for _ in range(3)])
        if sdl:
            rss["sdl"] = median([measure_rss([exe("bench_sdlmixer"), "memory", loops60])[0] for _ in range(3)])
        rss["true"] = measure_rss(["/bin/true"])[0]
        if sox:
            cmd = [sox, "-m"]
            for w in wavs:
                cmd += ["-v", "0.98", w]
            rss["sox"] = measure_rss(cmd + ["-t", "wav", "/dev/null"])[0]
        gl = {}
        if have("musicbox"):
            # The whole program: window, SDL, the library on the sound server;
            # on a display with GLX (Mesa's software driver here) and without.
            pulse = servers.PulseServer()
            try:
                rss["box60"], gl["box60"] = musicbox_rss(exe("musicbox"), loops60, pulse.env)
                rss["box600"], _ = musicbox_rss(exe("musicbox"), loops600, pulse.env)
                rss["box60nogl"], _ = musicbox_rss(exe("musicbox"), loops60, pulse.env, glx=False)
            finally:
                pulse.stop()
        mb = lambda k: None if rss.get(k) is None else rss[k] / 1024.0  # noqa: E731
        t.section("peak resident memory, MiB (36 loops playing)")
        t.note(f"each program's own peak (VmHWM at its exit, bench_peak); /bin/true reads "
               f"{Table.fmt(mb('true'))} MiB this way")
        t.row("ours (60 s loops) vs SDL_mixer", mb("ours60"), "SDL_mixer", mb("sdl"), ratio(mb("ours60"), mb("sdl")),
              "<= 0.1x", le(ratio(mb("ours60"), mb("sdl")), 0.1))
        t.row("ours vs sox -m", mb("ours60"), "sox -m", mb("sox"), ratio(mb("ours60"), mb("sox")))
        extra = None if mb("ours600") is None or mb("ours60") is None else mb("ours600") - mb("ours60")
        t.row("ours, 600 s loops (extra over 60 s)", mb("ours600"), "ours, 60 s", mb("ours60"),
              ratio(mb("ours600"), mb("ours60")), "< +2 MiB", None if extra is None else extra < 2)
        if extra is not None:
            t.note(f"ten times longer loops cost {extra:+.2f} MiB")
        if "box60" in rss:
            t.row("the music box program (60 s loops) vs SDL_mixer", mb("box60"), "SDL_mixer", mb("sdl"),
                  ratio(mb("box60"), mb("sdl")), "<= 0.1x", le(ratio(mb("box60"), mb("sdl")), 0.1))
            if gl.get("box60") is not None and mb("box60") is not None:
                rest = mb("box60") - gl["box60"] / 1024.0
                t.note(f"of which the OpenGL driver's files (Mesa, LLVM) {gl['box60'] / 1024.0:.1f} MiB resident; "
                       f"the program without them {rest:.1f} MiB = {ratio(rest, mb('sdl')) or 0:.3f}x SDL_mixer")
            t.row("the program, display without GLX (plain surface)", mb("box60nogl"), "SDL_mixer", mb("sdl"),
                  ratio(mb("box60nogl"), mb("sdl")), "<= 0.1x", le(ratio(mb("box60nogl"), mb("sdl")), 0.1))
            bextra = None if mb("box600") is None or mb("box60") is None else mb("box600") - mb("box60")
            t.row("the music box program, 600 s loops", mb("box600"), "program, 60 s", mb("box60"),
                  ratio(mb("box600"), mb("box60")), "< +2 MiB", None if bextra is None else bextra < 2)


def load_section(t, b):
    """Opening and starting the 36 streams, their start skew in a render, and
    the drift after a long one."""
    drift_s, want, cache, exe, marker, ours = b.drift_s, b.want, b.cache, b.exe, b.marker, b.ours
    if want("load") and ours:
        log("load and start skew ...")
        tmp = tempfile.mkdtemp(prefix="bench-skew-", dir=cache)
        loads, skews, block = [], [], None
        parts = {"create_ms": [], "play_ms": [], "units_ms": []}
        try:
            for k in range(1, LOOPS):
                v, _, rc = run([exe("bench_ours"), "skew", marker, str(k), "paced", os.path.join(tmp, "s.wav")])
                if rc == 0:
                    loads.append(num(v, "load_ms"))
                    for key, xs in parts.items():
                        xs.append(num(v, key))
                    skews.append(abs(int(v["skew_frames"])))
                    block = int(v["block_frames"])
            v, _, rc = run([exe("bench_ours"), "skew", marker, str(LOOPS - 1), "nrt", os.path.join(tmp, "s.wav")])
            nrt_skew = abs(int(v["skew_frames"])) if rc == 0 else None
            log(f"  drift: rendering {drift_s:.0f} s ...")
            dv, _, drc = run([exe("bench_ours"), "drift", marker, str(drift_s), os.path.join(tmp, "d.wav")])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        t.section("load and start skew")
        t.row(f"open and start 36 streams, ms (median of {len(loads)} runs)", median(loads), "", None, None,
              "<= 10 ms", le(median(loads), 10))
        t.note(f"of which CreateStream {Table.fmt(median(parts['create_ms']))} ms, PlaySound "
               f"{Table.fmt(median(parts['play_ms']))} ms, 108 units {Table.fmt(median(parts['units_ms']))} ms")
        worst = max(skews) if skews else None
        t.row(f"start skew, worst of 35 loops, frames (block {block})", worst, "", None, None,
              "<= 1 block", None if worst is None or block is None else worst <= block)
        if skews:
            t.note(f"skew with the mixer kept at the clock: median {statistics.median(skews):.0f} frames; "
                   f"pure non-real-time render: {nrt_skew} frames")
        if drc == 0:
            shift = None if num(dv, "beat_shift_frames") is None else int(num(dv, "beat_shift_frames"))
            t.row(f"drift after {num(dv, 'rendered_s') or 0:.0f} s, frames", shift, "", None, None,
                  "0, same pattern", shift == 0 and dv.get("pattern_same") == "1")
            t.note(f"impulse pattern of all 36 loops after the render identical to the start: "
                   f"{'yes' if dv.get('pattern_same') == '1' else 'NO'} ({dv.get('pulses')} pulses), "
                   f"rendered in {num(dv, 'wall_s') or 0:.1f} s")


def latency_section(t, b, pulse):
    """Key to sound from the volume call: ours and SDL_mixer on the PulseAudio
    server pulse."""
    toggles, want, exe, loops60, ours, sdl = b.toggles, b.want, b.exe, b.loops60, b.ours, b.sdl
    if want("latency"):
        log("key to sound ...")
        ov = sv = {}
        if ours:
            ov, _, _ = run([exe("bench_ours"), "latency", loops60, str(toggles)], env=pulse.env, timeout=600)
        if sdl:
            sv, _, _ = run([exe("bench_sdlmixer"), "latency", loops60, str(toggles)], env=pulse.env,
                           timeout=600)
        sdl_total = None
        if num(sv, "mix_median_ms") is not None and num(sv, "server_latency_us") not in (None, -1):
            sdl_total = num(sv, "mix_median_ms") + num(sv, "server_latency_us") / 1000
        closed = 1024 * 4 / RATE * 1000
        t.section(f"key to sound, ms: volume call to the change leaving the mixer + server latency ({toggles} toggles)")
        t.row("median vs closed library default (1024 x 4 frames)", num(ov, "total_median_ms"),
              "closed lib (computed)", closed, ratio(num(ov, "total_median_ms"), closed), "<= 10 ms",
              le(num(ov, "total_median_ms"), 10))
        t.row("median vs SDL_mixer 1024-frame chunks (measured)", num(ov, "total_median_ms"),
              "SDL_mixer (pulse)", sdl_total, ratio(num(ov, "total_median_ms"), sdl_total))
        t.row("95th percentile", num(ov, "total_p95_ms"), "", None, None, "<= 15 ms", le(num(ov, "total_p95_ms"), 15))
        t.note(f"ours: mixer part median {Table.fmt(num(ov, 'mix_median_ms'))} ms, p95 "
               f"{Table.fmt(num(ov, 'mix_p95_ms'))} ms, server latency median {Table.fmt(num(ov, 'server_median_ms'))} "
               f"ms, {ov.get('block_frames', '?')}-frame blocks at {ov.get('rate', '?')} Hz, "
               f"{ov.get('lost', '?')} toggles without a figure")
        t.note(f"SDL_mixer: mixer part median {Table.fmt(num(sv, 'mix_median_ms'))} ms, server latency "
               f"{Table.fmt(None if num(sv, 'server_latency_us') is None else num(sv, 'server_latency_us') / 1000)} ms "
               f"(driver {sv.get('driver', '?')}); one 1024-frame chunk alone is {1024 / RATE * 1000:.1f} ms")


def server_skew_section(t, b, pulse):
    """Start skew as heard, recorded from the sink of the PulseAudio server
    pulse."""
    runs, want, exe, marker, ours = b.runs, b.want, b.exe, b.marker, b.ours
    if want("load") and ours and shutil.which("parec"):
        log("start skew on the sound server ...")
        rt = []
        rec = os.path.join(pulse.dir, "rec.wav")
        for _ in range(max(3, runs)):
            parec = servers.popen(["parec", "--latency-msec=20", "-d", "bench.monitor",
                                   "--file-format=wav", rec], env={**os.environ, **pulse.env},
                                  stderr=subprocess.DEVNULL)
            time.sleep(1.0)  # parec connected and recording before the first loop starts
            v, _, rc = run([exe("bench_ours"), "rtskew", marker, str(LOOPS - 1), "2.5"], env=pulse.env,
                           timeout=60)
            time.sleep(0.5)
            parec.terminate()
            parec.wait()
            if rc == 0:
                k = impulse_skew(rec)
                if k is not None:
                    rt.append(abs(k))
        block = int(v.get("block_frames", "0") or 0) if rc == 0 else None
        t.section("start skew as heard, on the sound server (recorded from the sink)")
        worst = max(rt) if rt else None
        t.row(f"last loop's start after the beat's, frames, worst of {len(rt)} runs", worst, "", None, None,
              "<= 1 block", None if worst is None or not block else worst <= block)
        if rt:
            t.note(f"median {statistics.median(rt):.0f} frames; mixer block {block} frames; the loops load "
                   f"right after FMOD_System_Init, as in the music box")


def cpu_section(t, b, pulse):
    """CPU while playing every loop on the PulseAudio server pulse: the
    library's threads, with no loop open, a bare thread woken as often, and
    FMOD_System_Update."""
    play_s, want, exe, have, loops60, ours, sdl = b.play_s, b.want, b.exe, b.have, b.loops60, b.ours, b.sdl
    if want("cpu") and ours:
        log(f"CPU while playing ({play_s:.0f} s) ...")
        v, _, _ = run([exe("bench_ours"), "play", loops60, str(play_s)], env=pulse.env,
                      timeout=play_s + 120)
        iv, _, _ = run([exe("bench_ours"), "idle", str(min(play_s, 30.0))], env=pulse.env,
                       timeout=play_s + 120)
        wakes = num(v, "mix_wakeups_per_s")
        wv = {}
        if wakes:
            wv, _, _ = run([exe("bench_ours"), "wake", str(wakes), "10"], timeout=60)
        upd = None
        if have("bench_update"):
            upd = bench_update_median(exe("bench_update"), loops60)
        sv = {}
        if sdl:
            sv, _, _ = run([exe("bench_sdlmixer"), "play", loops60, str(play_s)], env=pulse.env,
                           timeout=play_s + 120)
        lib = num(v, "lib_cpu_percent")
        t.section(f"CPU while playing, every loop on, {play_s:.0f} s on the sound server")
        t.row("library threads, % of one core", lib, "SDL_mixer's threads", num(sv, "cpu_percent"),
              ratio(lib, num(sv, "cpu_percent")), "< 1 %", None if lib is None else lib < 1)
        idle = num(iv, "lib_cpu_percent")
        t.row("  the same, no loop open (feeding the server alone)", idle, "", None,
              ratio(idle, lib))
        t.row("  the loops' own share (mixing and streaming)", None if lib is None or idle is None else lib - idle,
              "", None, None)
        t.row(f"  a bare thread woken as often ({wakes or 0:.0f}/s), nothing else", num(wv, "wake_cpu_percent"),
              "", None, None)
        t.row("FMOD_System_Update, ns per call (median)", upd, "", None, None, "< 100 ns",
              None if upd is None else upd < 100)
        t.note(f"threads: {v.get('threads', '?')}; {v.get('updates_per_s', '?')} updates/s; "
               f"{v.get('underruns', '?')} underruns; buffer {v.get('buffer_us_end', '?')} us")
        t.note(f"no loop open: {iv.get('threads', '?')}")
        t.note(f"the mixing thread wakes {wakes or 0:.0f} times a second (the server's requests and messages); a wake-up "
               f"alone costs {Table.fmt(num(wv, 'us_per_wake'))} us of CPU on this machine")


def underruns_section(t, b, pulse):
    """Underruns on the PulseAudio server pulse with every core busy at nice 19."""
    play_s, want, exe, loops60, ours = b.play_s, b.want, b.exe, b.loops60, b.ours
    if want("underruns") and ours:
        n = os.cpu_count() or 1
        log(f"underruns with {n} busy loops ({play_s:.0f} s) ...")
        hogs = [servers.popen(["nice", "-n", "19", "sh", "-c", "while :; do :; done"]) for _ in range(n)]
        try:
            v, _, _ = run([exe("bench_ours"), "play", loops60, str(play_s)], env=pulse.env,
                          timeout=play_s + 120)
        finally:
            for h in hogs:
                h.send_signal(signal.SIGKILL)
            for h in hogs:
                h.wait()
        t.section(f"underruns, {play_s:.0f} s real time, every loop on, {n} busy loops at nice 19")
        under = None if num(v, "underruns") is None else int(num(v, "underruns"))
        t.row("underruns", under, "", None, None, "0", None if under is None else under == 0)
        t.note(f"the buffer asked of the server: {v.get('buffer_us_start', '?')} us at the start, "
               f"{v.get('buffer_us_end', '?')} us at the end (it grows by half each time the server runs dry)")


def main():
    b = settings()
    t = Table()
    t.note(f"36 stereo 16-bit 44.1 kHz loops of 60 s (and 600 s); medians of {b.runs} runs where runs repeat")
    throughput_section(t, b)
    memory_section(t, b)
    load_section(t, b)
    # The sections on one PulseAudio server of their own.
    want = b.want
    pulse = None
    if want("latency") or want("cpu") or want("underruns") or (want("load") and shutil.which("parec")):
        pulse = servers.PulseServer()
    try:
        latency_section(t, b, pulse)
        server_skew_section(t, b, pulse)
        cpu_section(t, b, pulse)
        underruns_section(t, b, pulse)
    finally:
        if pulse:
            pulse.stop()
    if want("cpu"):
        cpu_side_by_side(t, b.exe, b.have, b.loops60, max(5.0, b.play_s / 2))
    heard_sections(t, b.build, want, b.cache)
    t.print()
    save_figures(t, b.build)


# The servers of the listening figures, each a private one of its own:
# (key, kind, rate, PipeWire's shortest graph cycle in frames or None for its
# own floor, label, the frames PipeWire's reference clients ask).
CONFIGS = (
    ("pa44", "pulseaudio", 44100, None, "PulseAudio 44.1 kHz", None),
    ("pa48", "pulseaudio", 48000, None, "PulseAudio 48 kHz", None),
    ("pwfloor", "pipewire", 48000, None, "PipeWire 48 kHz, its own floor", 256),
    ("pw512", "pipewire", 48000, 512, "PipeWire 48 kHz, 512-frame cycles", 512),
)
CONFIG = {c[0]: c for c in CONFIGS}
# The long runs under load: all at once, each server with the programs of
# its own, under one load.  The first 5 s after loading: one rate per server.
LONG_CONFIGS = ("pa44", "pa48", "pwfloor", "pw512")
LONG_RATE = {"pulseaudio": 44100, "pipewire": 48000}
SERVER_NAME = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire"}
# A busy desktop: every core at normal priority.  The short runs keep to 16
# workers in all; the long ones are the figures' own stress-ng --cpu N --io 2,
# N the number of cores.
BUSY_SHORT = (14, 2)
BUSY_LONG = (os.cpu_count() or 16, 2)
# Key to sound as heard, ms: (median, 95th percentile) ours should keep to;
# on PipeWire also within NATIVE_RATIO of the minimal native client's median
# at the same cycle.
HEARD_TARGETS = {"pa44": (5, 8), "pa48": (5, 8), "pwfloor": (5, 8), "pw512": (8, 12)}
NATIVE_RATIO = 1.3
# How ours is made to take one output: the library reads FMODEX_OUTPUT.  A
# row whose forcing does not take (the stream is not the kind asked for) is
# skipped.
OURS_ENV = {"native": {"FMODEX_OUTPUT": "pipewire"}, "pulse": {"FMODEX_OUTPUT": "pulse"}}
FIGURES = {}  # what run_all saves as JSON beside the table, for bench/plot.py


class WrongOutput(RuntimeError):
    """Ours was asked for one output and plays through another."""


def wait_api(server, pid, seconds=5.0):
    """The kind of stream (native, pulse) process pid plays on server, once it has one; None if none comes."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        api = server.stream_api(pid)
        if api:
            return api
        time.sleep(0.1)
    return None


def ours_start(build, loops, server, way=None):
    """start(env) of the music box, through `way` (native, pulse) or the library's own choice."""
    def start(env):
        prog = heard.musicbox(build, loops, {**env, **OURS_ENV.get(way, {})})
        if way and server.kind == "pipewire":
            api = wait_api(server, prog.proc.pid)
            if api != way:
                prog.stop()
                raise WrongOutput(f"asked for {way}, plays through {api or 'nothing'}")
        return prog
    return start


def heard_programs(build, loops, server, c):
    """[(name, start(env))] of a listening run on config c: ours first, then
    the reference the rows are read against, then the other peers."""
    key, kind, rate, _, _, frames = c
    sdl = ("SDL_mixer 512", lambda env: heard.sdl_peer(build, loops, env, rate, 512))
    ref = lambda k, size: lambda env: heard.ref_client(build, env, k, rate, size)  # noqa: E731
    if kind == "pulseaudio":
        return [("ours", ours_start(build, loops, server)),
                ("pulse rewrite 60 ms", ref("pulse-rewrite", 60)),
                ("pulse append 20 ms", ref("pulse-append", 20)), sdl]
    return [("ours native", ours_start(build, loops, server, "native")),
            ("ours via pipewire-pulse", ours_start(build, loops, server, "pulse")),
            (f"pw_stream {frames}", ref("pipewire", frames)),
            (f"pw_stream {frames}, 128-frame ramp", ref("pipewire-ramp", frames)),
            (f"SDL2 {frames}", ref("sdl2", frames)), sdl]


def long_refs(build, c, seconds):
    """The reference players of a long run on config c, each on a sink of its own."""
    key, kind, rate, _, _, frames = c
    if kind == "pulseaudio":
        return [heard.bench_ref(build, "pulse rewrite 60 ms", "pulse-rewrite", rate, 60, seconds),
                heard.bench_ref(build, "pulse append 20 ms", "pulse-append", rate, 20, seconds),
                heard.pacat_ref(rate)]
    return [heard.bench_ref(build, f"pw_stream {frames}", "pipewire", rate, frames, seconds),
            heard.bench_ref(build, f"SDL2 {frames}", "sdl2", rate, frames, seconds),
            heard.pwcat_ref(frames), heard.pacat_ref(rate)]


def heard_figures(d):
    """What the JSON keeps of one key-to-sound run."""
    if not d:
        return None
    m, p, n = heard.summary(d["latencies"])
    return {"median": m, "p95": p, "heard": n, "unheard": d["unheard"], "lost": d["lost"],
            "spread_ms": d["spread_ms"], "latencies": d["latencies"]}


def heard_rows(t, label, key, got, names):
    """Rows of one listening run: each of ours against the reference (the
    targets on the first), ours against the other peers, and a note per program."""
    fig = {n: heard_figures(got.get(n)) for n in names}
    pick = lambda n, k: fig[n][k] if fig.get(n) else None  # noqa: E731
    ours = [n for n in names if n.startswith("ours")]
    peers = [n for n in names if not n.startswith("ours")]
    ref = peers[0]
    tm, tp = HEARD_TARGETS[key]
    native = key.startswith("pw")
    for i, o in enumerate(ours):
        om, op = pick(o, "median"), pick(o, "p95")
        rm, rp = pick(ref, "median"), pick(ref, "p95")
        r = ratio(om, rm)
        if i == 0 and native:
            t.row(f"{label}: {o}, median", om, ref, rm, r, f"<= {tm} ms, <= {NATIVE_RATIO}x",
                  None if om is None else (om <= tm and r is not None and r <= NATIVE_RATIO))
        elif i == 0:
            t.row(f"{label}: {o}, median", om, ref, rm, r, f"<= {tm} ms", le(om, tm))
        else:
            t.row(f"{label}: {o}, median", om, ref, rm, r)
        t.row(f"{label}: {o}, 95th percentile", op, ref, rp, ratio(op, rp),
              f"<= {tp} ms" if i == 0 else "", le(op, tp) if i == 0 else None)
    first = next((o for o in ours if fig.get(o)), ours[0])
    for p in peers[1:]:
        r = ratio(pick(first, "median"), pick(p, "median"))
        # The reference whose toggle fades as ours does: the same ratio asked.
        ramped = native and p.endswith("ramp")
        t.row(f"{label}: {first}, median vs {p}", pick(first, "median"), p, pick(p, "median"), r,
              f"<= {NATIVE_RATIO}x" if ramped else "", (r is not None and r <= NATIVE_RATIO) if ramped else None)
    for n in names:
        d = got.get(n)
        if d is None:
            t.note(f"{n}: {got.get('_skipped', {}).get(n, 'no figure')}")
        else:
            t.note(f"{n}: median {Table.fmt(pick(n, 'median'))}, 95th percentile {Table.fmt(pick(n, 'p95'))} ms; "
                   f"{pick(n, 'heard')} heard, {d['unheard']} not heard in 0.5 s, {d['lost']} where the time base "
                   f"failed; clicks within {Table.fmt(d['spread_ms'])} ms of their line")
    return {n: f for n, f in fig.items() if f}


def on_servers(label, c, work, sinks=("bench",)):
    """work(server, x) on a private sound server of config c and a private
    Xvfb, both stopped after; None (and a line on stderr) when a server or a
    program of the run failed."""
    _, kind, rate, quantum, _, _ = c
    server = x = None
    try:
        server = servers.sound_server(kind, rate, sinks, quantum)
        x = servers.Xvfb()
        return work(server, x)
    except (RuntimeError, OSError, ValueError, KeyError) as e:
        log(f"  ! {label}: {e}")
        return None
    finally:
        if x:
            x.stop()
        if server:
            server.stop()


def chosen_configs(keys=None):
    kinds = [k for k in os.environ.get("BENCH_SERVERS", "pulseaudio,pipewire").split(",") if k]
    wanted = keys or [c[0] for c in CONFIGS]
    return [CONFIG[k] for k in wanted if k in CONFIG and CONFIG[k][1] in kinds]


def heard_sections(t, build, want, cache):
    exe = lambda name: os.path.join(build, name)  # noqa: E731
    loops = os.path.join(cache, "heard")
    toggles = int(os.environ.get("BENCH_HEARD_TOGGLES", "30"))
    long_s = float(os.environ.get("BENCH_LOAD_SECONDS", "300"))
    nstarts = int(os.environ.get("BENCH_STARTS", "20"))
    kinds = [k for k in os.environ.get("BENCH_SERVERS", "pulseaudio,pipewire").split(",") if k]
    if not (os.access(exe("musicbox"), os.X_OK) and os.access(exe("bench_click"), os.X_OK)):
        log("the music box or bench_click is not built: the listening figures are n/a")
        return
    have = lambda name: os.access(exe(name), os.X_OK)  # noqa: E731
    work = tempfile.mkdtemp(prefix="bench-heard-", dir=cache)
    try:
        if want("heard"):
            t.section(f"key to sound as heard, ms: XTest key press to the loop's onset on the sink monitor "
                      f"({toggles} presses a run; each program in turn on the same server)")
            t.note("references: bench_ref, the minimal clients (pulse rewrite: a 60 ms queue rewritten from 3 ms "
                   "after the heard frame on each key; pulse append: 20 ms, appended only; pw_stream N: a native "
                   "stream with node.latency N/48000; SDL2 N: SDL2 on its PipeWire driver); SDL_mixer 1.2, "
                   "512-frame chunks")
            FIGURES["heard"] = {}
            for c in chosen_configs(os.environ.get("BENCH_CONFIGS", "").split(",") if
                                    os.environ.get("BENCH_CONFIGS") else None):
                key = c[0]
                for busy in (False, True):
                    state = "busy" if busy else "idle"
                    label = f"{c[4]}, {state}"
                    log(f"key to sound as heard: {label} ...")

                    def listen(server, x, busy=busy, c=c):
                        got = {"_skipped": {}}
                        for name, start in heard_programs(build, loops, server, c):
                            if ("SDL_mixer" in name and not have("bench_sdlmixer")) or \
                                    (not name.startswith("ours") and "SDL_mixer" not in name and not have("bench_ref")):
                                got["_skipped"][name] = "not built"
                                continue
                            # Each program under a load of its own, under a minute each.
                            with servers.Load(*(BUSY_SHORT if busy else (0, 0)), 50):
                                try:
                                    got[name] = heard.key_to_sound(build, server, x, start, toggles, workdir=work)
                                    os.remove(got[name]["recording"])
                                except WrongOutput as e:
                                    got["_skipped"][name] = f"skipped: {e}"
                                except (RuntimeError, OSError, TimeoutError) as e:
                                    log(f"  ! {label}, {name}: {e}")
                                    got["_skipped"][name] = f"failed: {e}"
                        return got
                    got = on_servers(label, c, listen) or {}
                    names = [n for n, _ in heard_programs(build, loops, None, c)]
                    FIGURES["heard"].setdefault(key, {})[state] = heard_rows(t, label, key, got, names)
                    t.note(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores at the end")
        if want("dropouts"):
            long_sections(t, build, loops, long_s, toggles, work)
        if want("starts"):
            n, io = BUSY_LONG if nstarts >= 10 else BUSY_SHORT
            t.section(f"the first 5 s after loading, {nstarts} starts per server, under stress-ng --cpu {n} --io {io}")
            with servers.Load(n, io, 60 + 8 * nstarts * len(kinds)):
                for kind in kinds:
                    rate = LONG_RATE[kind]
                    label = f"{SERVER_NAME[kind]} {rate / 1000:g} kHz"
                    log(f"first seconds after loading: {label} ...")
                    c = next(c for c in CONFIGS if c[1] == kind and c[2] == rate and c[3] is None)
                    res = on_servers(label, c,
                                     lambda server, x: heard.starts(build, server, x, loops, nstarts, 5.0, work))
                    gaps_, jumps, under, judged = res or (None, None, None, 0)
                    total = None if gaps_ is None else gaps_ + jumps
                    t.row(f"{label}: dropouts heard in the first 5 s, {judged} starts", total, "", None, None, "0",
                          None if total is None else total == 0)
                    t.note(f"{gaps_} gaps of digital silence, {jumps} jumps of the tone's phase; the server "
                           f"reported {under} underflows of ours")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def long_sections(t, build, loops, long_s, toggles, work):
    """Dropouts: every long-run server at once under one load, ours (every loop
    on) and the reference players on sinks of their own; then key to sound in
    the same run."""
    import threading
    # A shortened look keeps to the short runs' load.
    n, io = BUSY_LONG if long_s >= 240 else BUSY_SHORT
    configs = chosen_configs(os.environ.get("BENCH_LONG_CONFIGS", ",".join(LONG_CONFIGS)).split(","))
    t.section(f"dropouts with every loop on, {long_s:.0f} s under stress-ng --cpu {n} --io {io}, every server at "
              f"once, each player on a sink of its own; then key to sound in the same run")
    results = {}

    def one(c):
        refs = long_refs(build, c, long_s + 120)
        sinks = ("bench",) + tuple(f"ref{i}" for i in range(1, len(refs) + 1))

        def long_run(server, x):
            return heard.long_play(build, server, x, loops, long_s, toggles, work, refs,
                                   on_ready=lambda prog: {"api": wait_api(server, prog.proc.pid)})
        results[c[0]] = on_servers(c[4], c, long_run, sinks=sinks)

    log(f"dropouts and key to sound after {long_s:.0f} s of load: {', '.join(c[4] for c in configs)}, at once ...")
    with servers.Load(n, io, long_s + 150):
        threads = [threading.Thread(target=one, args=(c,)) for c in configs]
        for th in threads:
            th.start()
            time.sleep(2.0)  # the servers and programs start one after the other
        for th in threads:
            th.join()
    FIGURES["dropouts"] = {}
    count = lambda d: None if d is None else d["gaps"] + d["jumps"]  # noqa: E731
    for c in configs:
        key, label = c[0], c[4]
        res = results.get(key) or {}
        refs = res.get("refs", {})
        names = [r[0] for r in long_refs(build, c, 0)]
        ref = names[0]
        ours = count(res.get("ours"))
        refc = count((refs.get(ref) or {}).get("dropouts"))
        who = f"ours ({res.get('api') or '?'})"
        target = "0" if c[1] == "pulseaudio" else f"0, <= {ref}"
        met = None if ours is None else (ours == 0 and (c[1] == "pulseaudio" or refc is None or ours <= refc))
        t.row(f"{label}: dropouts heard (gaps + lost frames), {who}", ours, ref, refc, None, target, met)
        for name in names[1:]:
            t.row(f"{label}: dropouts heard, ours vs {name}", ours, name,
                  count((refs.get(name) or {}).get("dropouts")), None)
        t.row(f"{label}: underflows the server reports, ours", res.get("ours_underflows"), "pacat 20 ms",
              (refs.get("pacat 20 ms") or {}).get("underflows"), None, "0",
              None if res.get("ours_underflows") is None else res["ours_underflows"] == 0)
        fig = {"ours": ours}
        for name, d in [("ours", res.get("ours"))] + [(k, v.get("dropouts")) for k, v in refs.items()]:
            if d:
                extra = refs.get(name, {})
                t.note(f"{name}: {d['gaps']} gaps of digital silence (longest {Table.fmt(d['longest_ms'])} ms), "
                       f"{d['jumps']} jumps of the tone's phase, over {d['seconds']:.0f} s"
                       + (f"; {extra['underflows']} underflows reported" if extra.get("underflows") is not None
                          else "") + ("; it ENDED EARLY" if extra.get("ended_early") else ""))
            if name != "ours":
                fig[name] = count(d)
        tm, tp = HEARD_TARGETS[key]
        om, op, on = heard.summary(res["latencies"]) if res else (None, None, 0)
        t.row(f"{label}, after {long_s:.0f} s of load: key to sound median", om, "", None, None, f"<= {tm} ms",
              le(om, tm))
        t.row(f"{label}, after {long_s:.0f} s of load: 95th percentile", op, "", None, None, f"<= {tp} ms",
              le(op, tp))
        if res:
            t.note(f"ours {on} heard, {res['unheard']} not heard in 0.5 s, {res['lost']} where the time base failed; "
                   f"clicks within {Table.fmt(res['spread_ms'])} ms of their line")
        FIGURES["dropouts"][key] = fig
        FIGURES.setdefault("after_load", {})[key] = heard_figures(res) if res else None
    t.note(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores at the end; the server's underflows "
           f"counted over the whole run, the start included")


def cpu_side_by_side(t, exe, have, loops60, seconds):
    """CPU on each server, every program at once for `seconds`, each on a sink
    of its own: ours with every loop on (through each output it can take),
    ours with no loop open, SDL_mixer with every loop on, and the reference
    clients playing their two sines: the floor of feeding that server."""
    FIGURES["cpu"] = {}
    t.section(f"CPU on each server, % of one core: every program at once for {seconds:.0f} s, each on a sink of its "
              f"own")
    for c in chosen_configs():
        key, kind, rate, _, label, frames = c
        progs = []  # (name, argv, env, way)
        ways = [None] if kind == "pulseaudio" else ["native", "pulse"]
        if have("bench_ours"):
            for way in ways:
                progs.append((f"ours{'' if way is None else ' ' + way}", [exe("bench_ours"), "play", loops60,
                                                                           str(seconds)], OURS_ENV.get(way, {}), way))
            before = os.environ.get("BENCH_OURS_BEFORE")
            for way in ways if before else []:
                progs.append((f"ours before{'' if way is None else ' ' + way}", [before, "play", loops60, str(seconds)],
                              OURS_ENV.get(way, {}), way))
            for way in ways:
                progs.append((f"ours{'' if way is None else ' ' + way}, no loop open",
                              [exe("bench_ours"), "idle", str(seconds)], OURS_ENV.get(way, {}), way))
        if have("bench_sdlmixer"):
            progs.append(("SDL_mixer 1024", [exe("bench_sdlmixer"), "play", loops60, str(seconds)], {}, None))
        if have("bench_ref"):
            kinds = ([("pulse rewrite 60 ms", "pulse-rewrite", 60), ("pulse append 20 ms", "pulse-append", 20)]
                     if kind == "pulseaudio" else
                     [(f"pw_stream {frames}", "pipewire", frames), (f"SDL2 {frames}", "sdl2", frames),
                      ("pulse append 20 ms", "pulse-append", 20)])
            for name, k, size in kinds:
                progs.append((name, [exe("bench_ref"), k, str(rate), str(size), str(seconds)], {}, None))
        sinks = tuple(f"s{i}" for i in range(len(progs)))
        log(f"CPU side by side on {label} ({seconds:.0f} s) ...")

        def work(server, x):
            procs = []
            for (name, argv, env, way), sink in zip(progs, sinks):
                p = servers.popen(argv, env={**server.client_env(), **env, "PULSE_SINK": sink,
                                             "PIPEWIRE_NODE": sink}, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
                procs.append((name, p, way))
            apis = {name: wait_api(server, p.pid, 10.0) for name, p, _ in procs}
            out = {}
            for name, p, way in procs:
                text, _ = p.communicate(timeout=seconds + 120)
                vals = dict(line.split("=", 1) for line in text.decode(errors="replace").splitlines() if "=" in line)
                if way and apis[name] != way:
                    vals = {"_skipped": f"asked for {way}, played through {apis[name] or 'nothing'}"}
                out[name] = vals
            return out
        got = on_servers(label, c, work, sinks=sinks) or {}
        cpu = {name: num(v, "lib_cpu_percent") if name.startswith("ours") else num(v, "cpu_percent")
               for name, v in got.items()}
        FIGURES["cpu"][key] = {k: v for k, v in cpu.items() if v is not None}
        sdl = cpu.get("SDL_mixer 1024")
        for name in [p[0] for p in progs if p[0].startswith("ours") and "no loop" not in p[0]]:
            lib = cpu.get(name)
            if name.startswith("ours before"):
                now = cpu.get(name.replace("ours before", "ours"))
                t.row(f"{label}: {name.replace('before', 'now')} vs before, every loop on", now, name, lib,
                      ratio(now, lib))
                continue
            t.row(f"{label}: {name}, every loop on", lib, "SDL_mixer 1024", sdl, ratio(lib, sdl),
                  "< 1 %, < SDL_mixer", None if lib is None else lib < 1 and (sdl is None or lib < sdl))
            v = got.get(name, {})
            t.note(v.get("_skipped") or f"{name}: threads {v.get('threads', '?')}; mixing thread woken "
                   f"{v.get('mix_wakeups_per_s', '?')}/s; {v.get('underruns', '?')} underruns")
        idle_name = next((p[0] for p in progs if "no loop" in p[0] and cpu.get(p[0]) is not None),
                         "ours, no loop open")
        idle = cpu.get(idle_name)
        floor = [p[0] for p in progs if not p[0].startswith("ours") and "SDL_mixer" not in p[0]]
        for name in floor:
            t.row(f"{label}: {idle_name}, vs {name} (two sines)", idle, name, cpu.get(name),
                  ratio(idle, cpu.get(name)))
        t.note("; ".join(f"{n}: {got.get(n, {}).get('threads', '?')}, {got.get(n, {}).get('wakeups_per_s', '?')} "
                         f"wake-ups/s" for n in floor))
    if "pa44" in FIGURES["cpu"] and "pa48" in FIGURES["cpu"]:
        a, b = FIGURES["cpu"]["pa44"].get("ours"), FIGURES["cpu"]["pa48"].get("ours")
        t.row("ours, resampling the 44.1 kHz loops to 48 kHz (PulseAudio 48 less 44.1)",
              None if a is None or b is None else b - a, "", None, None)


def bench_update_median(path, loops):
    """Median ns per FMOD_System_Update call from Google Benchmark's aggregates."""
    import json
    out = servers.run([path, loops, "--benchmark_format=json", "--benchmark_repetitions=5",
                       "--benchmark_report_aggregates_only=true"], capture_output=True, text=True)
    try:
        for b in json.loads(out.stdout)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
                return b["real_time"] * scale
    except (ValueError, KeyError):
        log("  ! bench_update gave no figure: " + out.stderr.strip()[-300:])
    return None


if __name__ == "__main__":
    main()
