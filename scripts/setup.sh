#!/usr/bin/env bash
# Installs the Debian packages that are missing, and only those: safe to run
# again and again.
#
#   scripts/setup.sh play    what building and playing the music box need
#   scripts/setup.sh test    that, and everything the tests, the sanitizer and
#                            style checks, the benchmarks and the package need
#   scripts/setup.sh --list play|test    print the list, install nothing
#
# The play list holds no sound server: the music box plays through the one the
# desktop runs.  The test list does (the tests start private PulseAudio and
# PipeWire servers of their own), and Debian enables a server package's user
# units for every user when it is installed; so where this installs packages,
# it disables again every user unit that the install enabled, leaving the
# desktop's next login with the sound server it had.
set -euo pipefail

# The two lists. Grouped by what needs them; keep each group sorted.
PLAY_PACKAGES=(
  # build
  cmake g++ ninja-build pkg-config
  # libraries the program and the audio library link against
  libgl-dev libpipewire-0.3-dev libpulse-dev libsdl1.2-dev libsndfile1-dev libsoxr-dev libx11-dev
  # the loop generator: the sampled parts' sound font and synthesizer (the
  # library alone: the generator opens it when it runs, no -dev package)
  fluid-soundfont-gm libfluidsynth3
)
TEST_PACKAGES=(
  # unit tests and benchmarks (GoogleTest's CMake package needs gmock too)
  libbenchmark-dev libgmock-dev libgtest-dev libsdl-mixer1.2-dev libsdl2-dev sox
  # benchmarks: the load, and the figures drawn
  python3-matplotlib stress-ng
  # end-to-end tests: a real X server with a French layout, a real sound server
  libgl1-mesa-dri libsdl1.2-compat x11-utils x11-xkb-utils x11-xserver-utils xauth xdotool xvfb
  pulseaudio pulseaudio-utils
  # PipeWire with its PulseAudio service, beside PulseAudio, on a private session bus
  dbus-daemon pipewire pipewire-bin pipewire-pulse wireplumber
  # the end-to-end fixture runs on Debian's own Python
  python3 python3-fusepy python3-numpy python3-xlib
  # checks of the desktop files and the manual page; the Debian package
  appstream desktop-file-utils dpkg-dev groff-base lintian
  # sanitizer builds, the fuzzer (clang's runtime libraries) and the style checks
  clang clang-format clang-tidy libclang-rt-14-dev
)

list_only=0
if [[ "${1:-}" == --list ]]; then
  list_only=1
  shift
fi
case "${1:-test}" in
  play) PACKAGES=("${PLAY_PACKAGES[@]}") ;;
  test) PACKAGES=("${PLAY_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: setup.sh [--list] play|test" >&2; exit 2 ;;
esac
if ((list_only)); then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

installed() {  # installed PKG: is it installed (not merely known)?
  [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)" == installed ]]
}

missing=()
for pkg in "${PACKAGES[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#PACKAGES[@]} packages present"
  exit 0
fi

as_root=()
if ((EUID != 0)); then
  command -v sudo >/dev/null || { echo "setup: not root and no sudo; install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi

# What is enabled for every user's session before: the links in
# /etc/systemd/user (systemctl --global enable writes them, and so do the
# packages' own scripts).
user_units=${MUSICBOX_USER_UNITS:-/etc/systemd/user}  # elsewhere only in its tests
user_links() {
  [[ -d "$user_units" ]] || return 0
  find "$user_units" -type l | sort
}
links_before=$(user_links)
packages_before=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" {print $2}' | sort)

echo "setup: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null

new_packages=$(comm -13 <(echo "$packages_before") \
  <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" {print $2}' | sort))
echo "setup: installed $(echo "$new_packages" | grep -c . || true) packages:" $new_packages

# Every user unit the install enabled is disabled again: exactly the links it
# added go (a unit's links are its enablement, all that `systemctl --global
# disable` would take out), and none that was there before.  The packages'
# scripts then find the unit disabled and keep it so on upgrade.
mapfile -t new_links < <(comm -13 <(echo "$links_before") <(user_links) | grep . || true)
if ((${#new_links[@]} > 0)); then
  "${as_root[@]}" rm -f "${new_links[@]}"
  echo "setup: disabled again the user units the install enabled for every user:" \
    $(printf '%s\n' "${new_links[@]}" | xargs -n 1 basename | sort -u)
fi
servers=()
for pkg in pulseaudio pipewire pipewire-pulse wireplumber; do
  grep -qx "$pkg" <<<"$new_packages" && servers+=("$pkg")
done
if ((${#servers[@]} > 0)); then
  echo "setup: installed the sound-server packages ${servers[*]} for the tests' private servers;" \
    "no user's session starts them"
fi
