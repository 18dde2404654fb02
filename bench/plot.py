#!/usr/bin/python3
"""plot.py - draws the pictures of one benchmark run from the figures
run_all.py saves beside its table (build/bench-results.json):

    python3 bench/plot.py [build/bench-results.json] [bench/figures]

writes into the directory (bench/figures by default):
  heard.svg     key to sound as heard on each server, idle and busy: every
                press of ours beside SDL_mixer's and the reference clients'
  cpu.svg       CPU on each server: ours beside SDL_mixer and the floor of
                feeding that server (the reference clients)
  dropouts.svg  dropouts heard in the long run under load, ours beside the
                reference players
A part the run left out (BENCH_ONLY) draws no picture.  Needs Debian's
python3-matplotlib.
"""
import json
import os
import sys
import textwrap

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

OURS = "#c0392b"
OTHERS = "#5d6d7e"
# The same picture from the same figures: no date, no random ids.
plt.rcParams["svg.hashsalt"] = "musicbox-bench"
plt.rcParams["font.size"] = 9


def colour(name):
    return OURS if name.startswith("ours") else OTHERS


def subtitle(fig, results):
    s = results.get("settings", {})
    knobs = ", ".join(f"{k}={v}" for k, v in sorted(s.items()) if k.startswith("BENCH_") and k != "BENCH_RESULTS")
    text = f"run of {s.get('date', '?')} on {s.get('cores', '?')} cores" + (f"; {knobs}" if knobs else "; full run")
    fig.text(0.01, 0.005, "\n".join(textwrap.wrap(text, 150)), fontsize=6, color="#555555")


def save(fig, out_dir, name):
    path = os.path.join(out_dir, name)
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    print(path)


def heard(results, out_dir):
    data = results.get("heard")
    if not data:
        return
    labels = results.get("labels", {})
    keys = list(data)
    fig, axes = plt.subplots(len(keys), 1, figsize=(8, 2.6 * len(keys)), squeeze=False)
    for ax, key in zip(axes[:, 0], keys):
        names = []
        for state in ("idle", "busy"):
            for n in data[key].get(state, {}):
                if n not in names:
                    names.append(n)
        pos, series, cols, ticks = [], [], [], []
        for i, n in enumerate(names):
            for j, state in enumerate(("idle", "busy")):
                f = data[key].get(state, {}).get(n)
                if f and f.get("latencies"):
                    pos.append(3 * i + j)
                    series.append(f["latencies"])
                    cols.append(colour(n))
            ticks.append(3 * i + 0.5)
        if series:
            b = ax.boxplot(series, positions=pos, widths=0.8, patch_artist=True, showfliers=True,
                           whis=(5, 95), medianprops={"color": "black"}, flierprops={"markersize": 2})
            for patch, c, p in zip(b["boxes"], cols, pos):
                patch.set_facecolor(c)
                patch.set_alpha(1.0 if p % 3 == 0 else 0.55)
        ax.set_xticks(ticks)
        ax.set_xticklabels([n.replace(" via ", "\nvia ") for n in names], fontsize=8)
        target = results.get("targets", {}).get("heard", {}).get(key)
        if target:
            ax.axhline(target[0], color=OURS, linestyle="--", linewidth=0.8)
            ax.text(len(names) * 3 - 1.2, target[0], f"target median {target[0]} ms", color=OURS, fontsize=7,
                    va="bottom", ha="right")
        ax.set_ylabel("ms")
        ax.set_title(f"{labels.get(key, key)}: key to sound as heard (idle, then busy)", fontsize=9, loc="left")
        ax.set_ylim(bottom=0)
        ax.grid(axis="y", alpha=0.3)
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    subtitle(fig, results)
    save(fig, out_dir, "heard.svg")


def bars(results, out_dir, part, name, ylabel, title, line=None, log=False):
    data = results.get(part)
    if not data:
        return
    labels = results.get("labels", {})
    keys = [k for k in data if data[k]]
    if not keys:
        return
    fig, axes = plt.subplots(1, len(keys), figsize=(3.2 * len(keys), 3.4), squeeze=False)
    for ax, key in zip(axes[0], keys):
        items = [(n, v) for n, v in data[key].items() if v is not None]
        ax.bar(range(len(items)), [v for _, v in items], color=[colour(n) for n, _ in items])
        for i, (_, v) in enumerate(items):
            ax.text(i, v, f"{v:.2f}" if isinstance(v, float) else str(v), ha="center", va="bottom", fontsize=7)
        ax.set_xticks(range(len(items)))
        ax.set_xticklabels([n for n, _ in items], rotation=60, ha="right", fontsize=7)
        ax.set_title(labels.get(key, key), fontsize=8)
        ax.grid(axis="y", alpha=0.3)
        if line is not None:
            ax.axhline(line[0], color=OURS, linestyle="--", linewidth=0.8)
            ax.text(len(items) - 0.5, line[0], line[1], color=OURS, fontsize=6, va="bottom", ha="right")
        if log:
            ax.set_yscale("symlog", linthresh=1)
    axes[0][0].set_ylabel(ylabel)
    fig.suptitle(title, fontsize=9, x=0.01, ha="left")
    fig.tight_layout(rect=(0, 0.05, 1, 0.95))
    subtitle(fig, results)
    save(fig, out_dir, name)


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "build/bench-results.json"
    out_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                 "figures")
    with open(src) as f:
        results = json.load(f)
    os.makedirs(out_dir, exist_ok=True)
    heard(results, out_dir)
    bars(results, out_dir, "cpu", "cpu.svg", "% of one core",
         "CPU while playing, all at once on each server: ours and SDL_mixer with every loop on, ours with no loop open, "
         "the reference clients with two sines", line=(1.0, "target 1 %"))
    bars(results, out_dir, "dropouts", "dropouts.svg", "dropouts heard",
         "dropouts heard in the long run under load, every server at once (gaps of silence + lost frames; "
         "logarithmic above 1)", log=True)


if __name__ == "__main__":
    main()
