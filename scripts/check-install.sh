#!/usr/bin/env bash
# Installs a built tree into a temporary DESTDIR, without root, and checks the
# result: every file in its place, the validators clean on the installed
# tree, and the installed launcher running the installed program from the
# installed loops (data/installed_test.py, under its own X and sound servers).
#
# Usage: scripts/check-install.sh [BUILD_DIR]    (default: build)
# The build must be complete (the program and the loops); this does not build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
prefix=/usr

stage=$(mktemp -d "${TMPDIR:-/tmp}/musicbox-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT

failures=0
fail() {
  echo "check-install: $*" >&2
  failures=$((failures + 1))
}

DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >"$stage/install.log" 2>&1 || {
  cat "$stage/install.log" >&2
  echo "check-install: cmake --install failed" >&2
  exit 1
}
tree="$stage$prefix"

launcher="$tree/bin/musicbox"
program="$tree/libexec/musicbox/musicbox"
loops="$tree/share/musicbox/rededadudizudora"

[[ -f "$launcher" && -x "$launcher" ]] || fail "no executable launcher at bin/musicbox"
[[ -f "$program" && -x "$program" ]] || fail "no executable program at libexec/musicbox/musicbox"
[[ "$(head -c 4 "$program" 2>/dev/null)" == $'\x7fELF' ]] || fail "libexec/musicbox/musicbox is not a built program"

# The loops' names as the build has them (its loop-names.txt, from the list in
# CMakeLists.txt that the generator and the install follow).
names=()
[[ -s "$build/loop-names.txt" ]] && mapfile -t names <"$build/loop-names.txt"
((${#names[@]} > 0)) || fail "no loop names in the build (loop-names.txt)"
for name in "${names[@]}"; do
  file="$loops/$name.wav"
  if [[ ! -f "$file" ]]; then
    fail "loop missing: share/musicbox/rededadudizudora/$name.wav"
  elif [[ "$(head -c 4 "$file")" != RIFF || "$(dd if="$file" bs=1 skip=8 count=4 2>/dev/null)" != WAVE ]]; then
    fail "not a WAV file: share/musicbox/rededadudizudora/$name.wav"
  fi
done
extra=$(find "$loops" -type f ! -name '*.wav' 2>/dev/null | wc -l)
((extra == 0)) || fail "$extra files other than loops under share/musicbox/rededadudizudora"

for file in share/applications/org.musicbox.MusicBox.desktop \
  share/metainfo/org.musicbox.MusicBox.metainfo.xml \
  share/icons/hicolor/scalable/apps/org.musicbox.MusicBox.svg \
  share/man/man6/musicbox.6.gz share/doc/musicbox/copyright share/doc/musicbox/changelog.gz; do
  [[ -s "$tree/$file" ]] || fail "missing: $file"
done

# The man page names the installed places, not the build tree's.
man=$(gzip -dc "$tree/share/man/man6/musicbox.6.gz" 2>/dev/null || true)
if grep -qF "$build" <<<"$man"; then
  fail "the man page names the build directory"
fi
grep -qF "$prefix/share/musicbox/rededadudizudora/" <<<"$man" ||
  fail "the man page does not name the installed loops, $prefix/share/musicbox/rededadudizudora/"
groff -man -ww -z <<<"$man" >"$stage/groff.log" 2>&1 && [[ ! -s "$stage/groff.log" ]] || {
  cat "$stage/groff.log" >&2
  fail "groff warns about the installed man page"
}
# The copyright file in Debian's machine-readable format, with the loops' CC0
# dedication and the sound font's MIT notice.
copyright="$tree/share/doc/musicbox/copyright"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
  fail "share/doc/musicbox/copyright is not in the machine-readable format"
grep -qx 'License: CC0-1.0' "$copyright" || fail "the copyright file has no CC0-1.0 licence text"
grep -qF 'Frank Wen' "$copyright" || fail "the copyright file has not the sound font's notice"

desktop-file-validate "$tree/share/applications/org.musicbox.MusicBox.desktop" ||
  fail "desktop-file-validate failed on the installed entry"
# The installed tree as a software centre sees it: metainfo, desktop entry and icon together.
appstreamcli validate-tree --no-net --strict "$tree" >"$stage/validate-tree.log" 2>&1 || {
  cat "$stage/validate-tree.log" >&2
  fail "appstreamcli validate-tree failed on the installed tree"
}

if ((failures > 0)); then
  echo "check-install: $failures problems in the installed tree" >&2
  exit 1
fi

MUSICBOX_PROGRAM="$launcher" MUSICBOX_LOOPS="$loops" MUSICBOX_INSTALLED_PROGRAM="$program" \
  PYTHONPATH="$root/tests/e2e${PYTHONPATH:+:$PYTHONPATH}" \
  /usr/bin/python3 "$root/data/installed_test.py"
