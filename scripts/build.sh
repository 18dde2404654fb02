#!/usr/bin/env bash
# Configures and builds the whole project into build/ (Ninja, RelWithDebInfo).
# Used by play.sh and test.sh; extra arguments go to ninja (targets, -j N).
# MUSICBOX_WERROR=ON makes every compiler warning an error (test.sh sets it;
# unset, as for play.sh, warnings are only shown).  MUSICBOX_CONFIGURE adds
# words to the configure command (play.sh: -DMUSICBOX_TESTS=OFF on a fresh
# tree, test.sh: -DMUSICBOX_TESTS=ON).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

read -ra configure <<<"${MUSICBOX_CONFIGURE:-}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMUSICBOX_WERROR="${MUSICBOX_WERROR:-OFF}" "${configure[@]}"
ninja -C "$build" "$@"
