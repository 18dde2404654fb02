#!/usr/bin/env bash
# Plays the music box: installs what is missing, builds, and runs it from build/,
# where the generated loops (rededadudizudora/) sit beside the program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$root/build"
exec ./musicbox
