#!/usr/bin/env bash
# Runs the tests under the sanitizers and a bounded fuzz run; any sanitizer
# report or fuzzer crash makes it exit non-zero.
#
#   scripts/sanitize.sh [asan] [tsan] [fuzz]     (no argument: all three)
#
# asan  the unit, library and reliability tests built with AddressSanitizer
#       and UndefinedBehaviorSanitizer (the end-to-end and slow tests are left
#       to the plain build);
# tsan  the audio library's tests but the sound-server ones (its mixer stress
#       tests, UnitChurn.*, among them) built with ThreadSanitizer;
# fuzz  the stream fuzzer (clang, libFuzzer) for FUZZ_SECONDS (default 120),
#       seeded with the bad-file corpus; a crash leaves its input in
#       build-sanitize/fuzz/artifacts/.
#
# Build trees go under SANITIZE_BUILD_ROOT (default build-sanitize/ in the
# repository); MUSICBOX_TEST_JOBS sets the parallelism (default: cores, at
# most 6).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${MUSICBOX_TEST_JOBS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}
out=${SANITIZE_BUILD_ROOT:-$root/build-sanitize}
fuzz_seconds=${FUZZ_SECONDS:-120}
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(asan tsan fuzz)

# Every report stops the program that made it, with a stack.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The stages run in a '||' list, where bash ignores 'set -e': each step says
# '|| return 1' itself.
configure() {  # configure DIR [cmake args...]
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMUSICBOX_BENCH=OFF "$@" >/dev/null || return 1
}

stage_asan() {
    echo "== AddressSanitizer and UndefinedBehaviorSanitizer: unit, library and reliability tests"
    configure "$out/asan" -DMUSICBOX_SANITIZE=address,undefined || return 1
    ninja -C "$out/asan" -j "$jobs" musicbox_unit_tests fmodex_tests reliability_tests || return 1
    ctest --test-dir "$out/asan" --output-on-failure -j "$jobs" -L 'unit|library|reliability' -LE 'e2e|slow|known-fault'
}

stage_tsan() {
    echo "== ThreadSanitizer: the audio library's tests, its mixer stress tests among them"
    configure "$out/tsan" -DMUSICBOX_SANITIZE=thread || return 1
    ninja -C "$out/tsan" -j "$jobs" fmodex_tests || return 1
    local stress
    stress=$("$out/tsan/fmodex_tests" --gtest_list_tests --gtest_filter='UnitChurn.*' | grep -c '^  ' || true)
    [ "$stress" -gt 0 ] || echo "sanitize.sh: warning: no UnitChurn test (the mixer under churn) in fmodex_tests" >&2
    # The sound-server tests are left out: libpulse and libpipewire are not
    # built with ThreadSanitizer and hand their objects between threads
    # through atomics it cannot see.  The mixer runs on its own thread with the no-sound
    # output, which is what the stress tests use.
    "$out/tsan/fmodex_tests" --gtest_filter='-*Pulse*:*Pipewire*' || return 1
}

stage_fuzz() {
    echo "== libFuzzer: streams from arbitrary bytes, ${fuzz_seconds} s"
    configure "$out/fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ || return 1
    ninja -C "$out/fuzz" -j "$jobs" fuzz_stream musicbox-badfiles || return 1
    local seeds=$out/fuzz/seeds corpus=$out/fuzz/corpus artifacts=$out/fuzz/artifacts
    rm -rf "$seeds" && mkdir -p "$seeds" "$corpus" "$artifacts" || return 1
    local made
    made=$(mktemp -d) || return 1
    "$out/fuzz/musicbox-badfiles" "$made" >/dev/null || return 1
    # Regular files only (no directory, link or pipe), small enough to mutate.
    find "$made" -maxdepth 1 -type f -name '*.wav' -size -1024k -exec cp {} "$seeds/" \; || return 1
    rm -rf "$made"
    # The fuzzer's progress lines go to a log; its final figures are shown,
    # and on a finding the log's end with the stack.
    local log=$out/fuzz/fuzz.log
    if "$out/fuzz/fuzz_stream" -max_total_time="$fuzz_seconds" -max_len=16384 -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds" \
        >"$log" 2>&1; then
        grep -E '^(stat::|Done )' "$log" || true
    else
        tail -n 60 "$log"
        return 1
    fi
}

failed=()
for s in "${stages[@]}"; do
    case $s in
        asan | tsan | fuzz) "stage_$s" || failed+=("$s") ;;
        *) echo "sanitize.sh: unknown stage $s (asan, tsan, fuzz)" >&2; exit 2 ;;
    esac
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "sanitize.sh: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "sanitize.sh: clean (${stages[*]})"
