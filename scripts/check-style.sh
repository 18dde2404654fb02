#!/usr/bin/env bash
# Checks the C++ sources of src/, fmodex/, loops/, data/, tests/ and bench/
# (and the tests' one C file) against .clang-format (layout) and .clang-tidy
# (static checks); exits non-zero on any finding.  Changes nothing: to fix the
# layout, run clang-format -i.
#
# Usage: scripts/check-style.sh [BUILD_DIR]    (default: build)
# BUILD_DIR must be configured (its compile_commands.json is read); sources
# that it does not compile are checked for layout only.
# MUSICBOX_STYLE_JOBS sets how many clang-tidy processes run at once (default 6).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${1:-$root/build}"
jobs=${MUSICBOX_STYLE_JOBS:-6}
db="$build/compile_commands.json"
cd "$root" || exit 2

for tool in clang-format clang-tidy; do
  command -v "$tool" >/dev/null || { echo "check-style: $tool not found" >&2; exit 2; }
done
[[ -f "$db" ]] || { echo "check-style: no $db: configure the build first" >&2; exit 2; }

# Tracked and new files alike, never what lies in build directories.
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- \
  'src/*.cpp' 'src/*.h' 'fmodex/*.cpp' 'fmodex/*.h' 'loops/*.cpp' 'loops/*.h' \
  'data/*.cpp' 'data/*.h' 'tests/*.cpp' 'tests/*.h' 'tests/*.c' 'bench/*.cpp' 'bench/*.h' |
  sort -u)
((${#sources[@]} > 0)) || { echo "check-style: no sources found" >&2; exit 2; }

status=0

echo "check-style: clang-format on ${#sources[@]} files"
misformatted=()
for file in "${sources[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || misformatted+=("$file")
done
if ((${#misformatted[@]} > 0)); then
  printf '  %s\n' "${misformatted[@]}"
  echo "check-style: ${#misformatted[@]} files differ from .clang-format" \
    "(clang-format --dry-run FILE shows where, clang-format -i FILE fixes it)" >&2
  status=1
fi

# clang-tidy runs on the translation units the build knows; headers are
# checked through them (HeaderFilterRegex in .clang-tidy).
units=()
for file in "${sources[@]}"; do
  [[ "$file" == *.cpp || "$file" == *.c ]] || continue
  if grep -qF "\"$root/$file\"" "$db"; then
    units+=("$file")
  else
    echo "check-style: $file is not in $db; layout checked only"
  fi
done

echo "check-style: clang-tidy on ${#units[@]} files, $jobs at a time"
log=$(mktemp "${TMPDIR:-/tmp}/check-style.XXXXXX")
trap 'rm -f "$log"' EXIT
start=$SECONDS
if ! printf '%s\0' "${units[@]}" |
  xargs -0 -P "$jobs" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' >"$log" 2>&1; then
  status=1
fi
# clang-tidy's summary lines ("N warnings generated") are noise here.
grep -v -E '^[0-9]+ (warnings?|errors?)( and [0-9]+ (warnings?|errors?))? generated\.$' "$log" || true
echo "check-style: clang-tidy took $((SECONDS - start)) s"

if ((status != 0)); then
  echo "check-style: findings above" >&2
else
  echo "check-style: clean"
fi
exit $status
