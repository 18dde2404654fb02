#!/usr/bin/env bash
# Builds the Debian package of a built tree (cpack -G DEB), checks it with
# lintian (an error fails, warnings are shown), installs it with apt-get as a
# user would, plays the installed music box end to end (data/package_test.py,
# under its own X and sound servers), and removes the package again.
#
# Usage: scripts/check-package.sh [BUILD_DIR]    (default: build)
# Needs root (apt-get install); without it, or with a musicbox package already
# installed (that is not ours to replace), it checks the package only and
# exits 77, which CTest counts as skipped.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
skipped=77

stage=$(mktemp -d "${TMPDIR:-/tmp}/musicbox-package.XXXXXX")
installed=0
cleanup() {
  if ((installed)); then
    env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 musicbox \
      >"$stage/purge.log" 2>&1 || { cat "$stage/purge.log" >&2; echo "check-package: could not remove musicbox" >&2; }
  fi
  rm -rf "$stage"
}
trap cleanup EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage" >"$stage/cpack.log" 2>&1 || {
  cat "$stage/cpack.log" >&2
  echo "check-package: cpack -G DEB failed" >&2
  exit 1
}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$stage/musicbox_${version}_$(dpkg --print-architecture).deb"
[[ -f "$deb" ]] || { echo "check-package: no $(basename "$deb") in:" "$stage"/*.deb >&2; exit 1; }
echo "check-package: built $(basename "$deb") ($(du -h "$deb" | cut -f1))"
dpkg-deb --field "$deb" Depends

# Errors fail; warnings and notes are shown.
lintian "$deb" >"$stage/lintian.log" 2>&1 || true
cat "$stage/lintian.log"
if grep -q '^E: ' "$stage/lintian.log"; then
  echo "check-package: lintian reports errors" >&2
  exit 1
fi

if ((EUID != 0)); then
  echo "check-package: not root: the package is not installed and played"
  exit $skipped
fi
if [[ "$(dpkg-query -W -f='${db:Status-Status}' musicbox 2>/dev/null || true)" == installed ]]; then
  echo "check-package: a musicbox package is installed already: not replaced, not played"
  exit $skipped
fi

# apt-get resolves the package's dependencies as a user's install does; it
# must need nothing that the build did not already bring.
apt-get install -s -q --no-install-recommends "$deb" >"$stage/simulate.log" 2>&1 || {
  cat "$stage/simulate.log" >&2
  echo "check-package: apt-get cannot install the package" >&2
  exit 1
}
extra=$(awk '/^Inst / && $2 != "musicbox" {print $2}' "$stage/simulate.log")
[[ -z "$extra" ]] || { echo "check-package: installing it would also install:" $extra >&2; exit 1; }
installed=1
env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$deb" </dev/null >"$stage/install.log" 2>&1 || {
  cat "$stage/install.log" >&2
  echo "check-package: apt-get install failed" >&2
  exit 1
}
echo "check-package: installed with apt-get; the package holds $(dpkg -L musicbox | wc -l) paths"

MUSICBOX_PROGRAM=/usr/bin/musicbox MUSICBOX_LOOPS=/usr/share/musicbox/rededadudizudora \
  PYTHONPATH="$root/tests/e2e${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 "$root/data/package_test.py" -v
