#!/usr/bin/env bash
# Configures and builds the whole project into build/ (Ninja, RelWithDebInfo).
# Used by play.sh and test.sh; extra arguments go to ninja (targets, -j N).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" "$@"
