#!/usr/bin/env bash
# Plays the music box: installs what building and playing need (and nothing of
# the test stack), builds the program and its loops, and runs it from build/,
# where the generated loops (rededadudizudora/) sit beside the program.
#
# It plays through the sound server the desktop runs and never installs or
# starts one: where none answers, it says which to install, in one line, and
# stops (status 1).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

no_server() {
  echo "play: no sound server answers: install PipeWire" \
    "(apt-get install pipewire-pulse wireplumber) or PulseAudio (apt-get install pulseaudio)," \
    "log in again and play again" >&2
  exit 1
}

# A sound server answers where its socket is: PulseAudio's, or PipeWire's
# PulseAudio service's (the same path), in the session's runtime directory or
# the system-wide one, or the one PULSE_SERVER names; or PipeWire's own, for
# the audio library's PipeWire output.  A socket that systemd holds for a
# server it starts on demand counts: the first client starts it.  This asks
# nothing that needs a package of its own; the audio library's own start
# (below) has the last word.
server_socket() {
  if [[ -n "${PULSE_SERVER:-}" ]]; then
    local path=${PULSE_SERVER#unix:}
    [[ "$path" != /* || -S "$path" ]] && return 0
  fi
  local run=${XDG_RUNTIME_DIR:-/run/user/$(id -u)} dir
  for dir in "$run/pulse" /run/pulse /var/run/pulse; do
    [[ -S "$dir/native" ]] && return 0
  done
  [[ -S "${PIPEWIRE_RUNTIME_DIR:-$run}/${PIPEWIRE_REMOTE:-pipewire-0}" ]]
}
server_socket || no_server

"$root/scripts/setup.sh" play
# Only the program and its loops: a fresh build tree is configured without
# the tests; one the test command configured keeps them (and its packages).
configure=()
[[ -f "$build/CMakeCache.txt" ]] || configure=(-DMUSICBOX_TESTS=OFF)
MUSICBOX_CONFIGURE="${configure[*]}" "$root/scripts/build.sh" musicbox loops

cd "$build"
# The program's lines go to the terminal as they come (line by line: stdbuf)
# and to a log; where its own start found no sound server (error 60), the
# line above says what to do.
log=$(mktemp "${TMPDIR:-/tmp}/musicbox-play.XXXXXX")
trap 'rm -f "$log"' EXIT
set +e
stdbuf -oL ./musicbox "$@" | tee "$log"
status=${PIPESTATUS[0]}
set -e
if ((status == 255)) && grep -q '^FMOD error 60 ' "$log"; then
  no_server
fi
exit "$status"
