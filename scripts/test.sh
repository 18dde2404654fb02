#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then runs CTest.
# The end-to-end tests each start their own X and sound servers, so they run in
# parallel with the rest; MUSICBOX_TEST_JOBS overrides the parallelism.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${MUSICBOX_TEST_JOBS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}

"$root/scripts/setup.sh"
"$root/scripts/build.sh" -j "$jobs"

ctest --test-dir "$root/build" --output-on-failure -j "$jobs" "$@"
