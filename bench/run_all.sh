#!/bin/sh
# run_all.sh - builds the benchmarks and the audio library in build/ (or
# $BENCH_BUILD_DIR) and prints the table of our figures beside the peers'.
# See bench/run_all.py for the knobs (BENCH_RUNS, BENCH_PLAY_SECONDS, ...).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac
# Configured every time: a build/ that play.sh made has the tests and the
# benchmarks off.
cmake -S "$root" -B "$build" -G Ninja -DMUSICBOX_TESTS=ON -DMUSICBOX_BENCH=ON >/dev/null
ninja -j6 -C "$build" bench_fixtures >/dev/null 2>&1 || ninja -j6 -C "$build" bench_fixtures
# The peers and our side build separately: one that does not build leaves its
# figures n/a and the rest still run.
for target in bench_peak bench_click bench_click_pw bench_sdlmixer bench_ref bench_ours bench_update musicbox; do
    ninja -j6 -C "$build" "$target" >/dev/null 2>&1 || echo "run_all: $target did not build; its figures are n/a" >&2
done
exec /usr/bin/python3 "$root/bench/run_all.py" "$build"
