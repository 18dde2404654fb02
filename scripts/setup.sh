#!/usr/bin/env bash
# Installs the Debian packages that the build, the music box, its tests and its
# benchmarks need, and only those that are missing. Safe to run again and again.
set -euo pipefail

# The one list. Grouped by what needs them; keep each group sorted.
PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config
  # libraries the program and the audio library link against
  libsdl1.2-dev libsndfile1-dev libpulse-dev libsoxr-dev libx11-dev libgl-dev
  # the loop generator: the sampled parts' synthesizer and sound font
  fluid-soundfont-gm libfluidsynth-dev
  # unit tests and benchmarks (GoogleTest's CMake package needs gmock too)
  libgtest-dev libgmock-dev libbenchmark-dev libsdl-mixer1.2-dev sox
  # benchmarks: the load, the reference clients (libpulse, PipeWire, SDL2) and
  # PipeWire's plain player, the pictures
  stress-ng libpipewire-0.3-dev libsdl2-dev pipewire-bin python3-matplotlib
  # end-to-end tests: a real X server with a French layout, a real sound server
  xvfb xauth xdotool x11-xkb-utils x11-utils x11-xserver-utils libgl1-mesa-dri libsdl1.2-compat
  pulseaudio pulseaudio-utils
  # PipeWire with its PulseAudio service, beside PulseAudio, on a private session bus
  dbus-daemon pipewire pipewire-pulse wireplumber
  # the end-to-end fixture runs on Debian's own Python
  python3 python3-xlib python3-numpy
  python3-fusepy
  # checks of the desktop files and the manual page
  desktop-file-utils appstream groff-base
  # sanitizer builds, the fuzzer (clang's runtime libraries) and the style checks
  clang libclang-rt-14-dev clang-format clang-tidy
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$pkg")
done

if (( ${#missing[@]} == 0 )); then
  echo "setup: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
as_root=()
if (( EUID != 0 )); then
  command -v sudo >/dev/null || { echo "setup: not root and no sudo; install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
