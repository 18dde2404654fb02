#!/usr/bin/env bash
# Runs every test: installs what is missing (the play list and the test list
# of setup.sh; a sound-server package it installs is left with no user unit
# enabled that was not before), builds, runs CTest, then the
# sanitizer builds with a bounded fuzz run, then the style checks.
# The end-to-end tests each start their own X and sound servers; a case that
# plays through a server runs alone, the rest in parallel (MUSICBOX_TEST_JOBS
# overrides the parallelism).
# The build treats compiler warnings as errors (MUSICBOX_WERROR=OFF relaxes it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${MUSICBOX_TEST_JOBS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}

"$root/scripts/setup.sh" test
MUSICBOX_WERROR=${MUSICBOX_WERROR:-ON} MUSICBOX_CONFIGURE=-DMUSICBOX_TESTS=ON \
  "$root/scripts/build.sh" -j "$jobs"

# Cases labelled known-fault hear a fault not mended yet; they are run by
# name or label (ctest -L known-fault), not here.
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" -LE known-fault "$@"

# The unit, library and reliability tests again under AddressSanitizer,
# UndefinedBehaviorSanitizer and ThreadSanitizer, and a bounded fuzz run.
MUSICBOX_TEST_JOBS=$jobs "$root/scripts/sanitize.sh"

# Layout (.clang-format) and static checks (.clang-tidy) of the C++ sources.
MUSICBOX_STYLE_JOBS=$jobs "$root/scripts/check-style.sh" "$root/build"
