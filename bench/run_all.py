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
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import heard  # noqa: E402
import servers  # noqa: E402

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
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, cwd=cwd)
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
    p = subprocess.Popen([PEAK] + cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=full_env, cwd=cwd)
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
    import array
    import wave
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 2 or w.getsampwidth() != 2:
            return None
        rate = w.getframerate()
        data = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        data.byteswap()
    n = len(data) // 2
    limit = 130  # 0.004 of full scale; the impulses are about 500

    def find(side, lo, hi):
        for i in range(max(0, lo), min(n, hi)):
            if abs(data[2 * i + side]) > limit:
                return i
        return None

    b0 = find(0, 0, n)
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

    def print(self):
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
        print()
        print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
        print(line)
        it = iter(body)
        for r in self.rows:
            if r[0] == "section":
                print(f"[{r[1]}]")
            elif r[0] == "note":
                print(f"    {r[1]}")
            else:
                b = next(it)
                print("  ".join(c.ljust(w) for c, w in zip(b, widths)).rstrip())
        print(line)


def ge(x, t):
    return None if x is None else x >= t


def le(x, t):
    return None if x is None else x <= t


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


def main():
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
    subprocess.run([exe("bench_fixtures"), cache], check=True)
    wavs = sorted(os.path.join(loops60, "rededadudizudora", f)
                  for f in os.listdir(os.path.join(loops60, "rededadudizudora")) if f.endswith(".wav"))
    sox = shutil.which("sox")
    ours = have("bench_ours")
    sdl = have("bench_sdlmixer")
    if not ours:
        log("bench_ours is not built (the audio library does not link yet): our figures are n/a")

    t = Table()
    t.note(f"36 stereo 16-bit 44.1 kHz loops of 60 s (and 600 s); medians of {runs} runs where runs repeat")

    # --- Throughput -----------------------------------------------------
    if want("throughput"):
        log("throughput ...")
        res = {"plain": [], "full": [], "plain1024": [], "fullwin": [], "sdl": [], "sox": []}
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
        if underruns:
            t.note(f"our streams ran dry {underruns} times during these renders")

    # --- Memory ----------------------------------------------------------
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

    # --- Load and skew ---------------------------------------------------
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

    # --- Key to sound ----------------------------------------------------
    pulse = None
    if want("latency") or want("cpu") or want("underruns") or (want("load") and shutil.which("parec")):
        pulse = servers.PulseServer()
    try:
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

        # --- Start skew on the sound server ---------------------------------
        if want("load") and ours and shutil.which("parec"):
            log("start skew on the sound server ...")
            rt = []
            rec = os.path.join(pulse.dir, "rec.wav")
            for _ in range(max(3, runs)):
                parec = subprocess.Popen(["parec", "--latency-msec=20", "-d", "bench.monitor",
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

        # --- CPU while playing ----------------------------------------------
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
            for kind, rate in (("pulseaudio", 48000), ("pipewire", 48000), ("pipewire", 44100)):
                log(f"CPU while playing on {SERVER_NAME[kind]} at {rate} Hz ({play_s:.0f} s) ...")
                other = None
                try:
                    other = servers.sound_server(kind, rate)
                    ov2, _, _ = run([exe("bench_ours"), "play", loops60, str(play_s)], env=other.env,
                                    timeout=play_s + 120)
                except (RuntimeError, TimeoutError) as e:
                    log(f"  ! {e}")
                    ov2 = {}
                finally:
                    if other:
                        other.stop()
                lib2 = num(ov2, "lib_cpu_percent")
                t.row(f"library threads on {SERVER_NAME[kind]} at {rate / 1000:g} kHz, % of one core", lib2,
                      "ours at 44.1 kHz", lib, ratio(lib2, lib), "< 1 %", None if lib2 is None else lib2 < 1)
                t.note(f"threads: {ov2.get('threads', '?')}; {ov2.get('underruns', '?')} underruns; "
                       f"buffer {ov2.get('buffer_us_end', '?')} us")
            t.note(f"the mixing thread wakes {wakes or 0:.0f} times a second (the server's requests and messages); a wake-up "
                   f"alone costs {Table.fmt(num(wv, 'us_per_wake'))} us of CPU on this machine")

        # --- Underruns under load -------------------------------------------
        if want("underruns") and ours:
            n = os.cpu_count() or 1
            log(f"underruns with {n} busy loops ({play_s:.0f} s) ...")
            hogs = [subprocess.Popen(["nice", "-n", "19", "sh", "-c", "while :; do :; done"]) for _ in range(n)]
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
    finally:
        if pulse:
            pulse.stop()

    heard_sections(t, build, want, cache)
    t.print()


# Servers and rates of the listening figures; the long runs under load take one
# rate per server (at most three such runs in all).
HEARD_RATES = (44100, 48000)
LONG_RATE = {"pulseaudio": 44100, "pipewire": 48000}
SERVER_NAME = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire"}
# A busy desktop: every core at normal priority.  The short runs keep to 16
# workers in all; the long ones are the figures' own stress-ng --cpu N --io 2,
# N the number of cores.
BUSY_SHORT = (14, 2)
BUSY_LONG = (os.cpu_count() or 16, 2)


def heard_row(t, label, ours, peer, peer_name):
    om, op, on = heard.summary(ours["latencies"]) if ours else (None, None, 0)
    pm, pp, pn = heard.summary(peer["latencies"]) if peer else (None, None, 0)
    t.row(f"{label}: median", om, peer_name, pm, ratio(om, pm), "<= 10 ms", le(om, 10))
    t.row(f"{label}: 95th percentile", op, peer_name, pp, ratio(op, pp), "<= 15 ms", le(op, 15))
    if ours:
        t.note(f"ours {on} heard, {ours['unheard']} not heard in 0.5 s, {ours['lost']} where the time base "
               f"failed; clicks within {Table.fmt(ours['spread_ms'])} ms of their line")


def on_servers(label, kind, rate, work, sinks=("bench",)):
    """work(server, x) on a private sound server of `kind` at `rate` and a
    private Xvfb, both stopped after; None (and a line on stderr) when a server
    or a program of the run failed."""
    server = x = None
    try:
        server = servers.sound_server(kind, rate, sinks)
        x = servers.Xvfb()
        return work(server, x)
    except (RuntimeError, OSError, ValueError) as e:
        log(f"  ! {label}: {e}")
        return None
    finally:
        if x:
            x.stop()
        if server:
            server.stop()


def heard_sections(t, build, want, cache):
    exe = lambda name: os.path.join(build, name)  # noqa: E731
    loops = os.path.join(cache, "heard")
    kinds = [k for k in os.environ.get("BENCH_SERVERS", "pulseaudio,pipewire").split(",") if k]
    toggles = int(os.environ.get("BENCH_HEARD_TOGGLES", "30"))
    long_s = float(os.environ.get("BENCH_LOAD_SECONDS", "300"))
    nstarts = int(os.environ.get("BENCH_STARTS", "20"))
    have_sdl = os.access(exe("bench_sdlmixer"), os.X_OK)
    if not (os.access(exe("musicbox"), os.X_OK) and os.access(exe("bench_click"), os.X_OK)):
        log("the music box or bench_click is not built: the listening figures are n/a")
        return
    work = tempfile.mkdtemp(prefix="bench-heard-", dir=cache)
    try:
        if want("heard"):
            t.section(f"key to sound as heard, ms: XTest key press to the loop's onset on the sink monitor "
                      f"({toggles} presses a run)")
            t.note("peer: SDL_mixer 1.2 with 512-frame chunks, measured the same way; with 1024 (the peer's own default "
                   "elsewhere in the bench) in the note")
            for kind in kinds:
                for rate in HEARD_RATES:
                    for busy in (False, True):
                        label = f"{SERVER_NAME[kind]} {rate / 1000:g} kHz, {'busy' if busy else 'idle'}"
                        log(f"key to sound as heard: {label} ...")
                        # Each program under a load of its own, under a minute each.
                        starts = [("ours", lambda env: heard.musicbox(build, loops, env))]
                        if have_sdl:
                            starts += [(c, lambda env, c=c: heard.sdl_peer(build, loops, env, rate, c))
                                       for c in (512, 1024)]

                        def listen(server, x, busy=busy, starts=starts):
                            got = {}
                            for name, start in starts:
                                with servers.Load(*(BUSY_SHORT if busy else (0, 0)), 50):
                                    got[name] = heard.key_to_sound(build, server, x, start, toggles, workdir=work)
                                os.remove(got[name]["recording"])
                            return got
                        got = on_servers(label, kind, rate, listen) or {}
                        heard_row(t, label, got.get("ours"), got.get(512), "SDL_mixer 512")
                        t.note(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores at the end")
                        if 1024 in got:
                            m, p, _ = heard.summary(got[1024]["latencies"])
                            t.note(f"SDL_mixer 1024-frame chunks: median {Table.fmt(m)} ms, 95th percentile "
                                   f"{Table.fmt(p)} ms")
        if want("dropouts"):
            # A shortened look keeps to the short runs' load.
            n, io = BUSY_LONG if long_s >= 240 else BUSY_SHORT
            t.section(f"dropouts with every loop on, {long_s:.0f} s under stress-ng --cpu {n} --io {io}; "
                      f"then key to sound in the same run")
            for kind in kinds:
                rate = LONG_RATE[kind]
                label = f"{SERVER_NAME[kind]} {rate / 1000:g} kHz"
                log(f"dropouts and key to sound after {long_s:.0f} s of load: {label} ...")

                def long_run(server, x):
                    with servers.Load(n, io, long_s + 60):
                        return heard.long_play(build, server, x, loops, long_s, toggles, work)
                res = on_servers(label, kind, rate, long_run, sinks=("bench", "ref"))
                ours, ref = (res or {}).get("ours"), (res or {}).get("ref")
                count = lambda d: None if d is None else d["gaps"] + d["jumps"]  # noqa: E731
                t.row(f"{label}: dropouts heard (gaps + lost frames)", count(ours), "pacat 20 ms", count(ref),
                      None, "0", None if ours is None else count(ours) == 0)
                if res:
                    t.row(f"{label}: underflows the server reports", res["ours_underflows"], "pacat 20 ms",
                          res["ref_underflows"], None, "0",
                          None if res["ours_underflows"] is None else res["ours_underflows"] == 0)
                    for name, d in (("ours", ours), ("pacat", ref)):
                        if d:
                            t.note(f"{name}: {d['gaps']} gaps of digital silence (longest "
                                   f"{Table.fmt(d['longest_ms'])} ms), {d['jumps']} jumps of the tone's phase, "
                                   f"over {d['seconds']:.0f} s")
                heard_row(t, f"{label}, after {long_s:.0f} s of load", res, None, "")
                t.note(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores at the end; the server's "
                       f"underflows counted over the whole run, the start included")
        if want("starts"):
            n, io = BUSY_LONG if nstarts >= 10 else BUSY_SHORT
            t.section(f"the first 5 s after loading, {nstarts} starts per server, under stress-ng --cpu {n} --io {io}")
            with servers.Load(n, io, 60 + 8 * nstarts * len(kinds)):
                for kind in kinds:
                    rate = LONG_RATE[kind]
                    label = f"{SERVER_NAME[kind]} {rate / 1000:g} kHz"
                    log(f"first seconds after loading: {label} ...")
                    res = on_servers(label, kind, rate,
                                     lambda server, x: heard.starts(build, server, x, loops, nstarts, 5.0, work))
                    gaps_, jumps, under, judged = res or (None, None, None, 0)
                    total = None if gaps_ is None else gaps_ + jumps
                    t.row(f"{label}: dropouts heard in the first 5 s, {judged} starts", total, "", None, None, "0",
                          None if total is None else total == 0)
                    t.note(f"{gaps_} gaps of digital silence, {jumps} jumps of the tone's phase; the server "
                           f"reported {under} underflows of ours")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def bench_update_median(path, loops):
    """Median ns per FMOD_System_Update call from Google Benchmark's aggregates."""
    import json
    out = subprocess.run([path, loops, "--benchmark_format=json", "--benchmark_repetitions=5",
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
