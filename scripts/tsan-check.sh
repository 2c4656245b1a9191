#!/usr/bin/env bash
# Builds the bundle and the VST3 test host with ThreadSanitizer and runs the tests that drive the
# plug-in from several threads at once (saves, restores and program changes). Too slow for the
# test command's budget, so it runs on its own: a data race reported anywhere fails it.
#   scripts/tsan-check.sh [gtest filter]     (default: ConcurrentState.*)
# JOBS (default: all cores) and QK_TSAN_BUILD (default: build/tsan) may be set.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
filter=${1:-ConcurrentState.*}
build=${QK_TSAN_BUILD:-build/tsan}

DISPLAY=$(sed -n 's/^set(QK_WINDOWLESS_DISPLAY "\(.*\)")$/\1/p' tests/CMakeLists.txt)
[ -n "$DISPLAY" ] || { echo "no windowless display name in tests/CMakeLists.txt" >&2; exit 1; }
export DISPLAY

mkdir -p "$build"
start=$(date +%s)
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQK_TESTS=ON -DQK_TSAN=ON &&
       cmake --build "$build" --target qk_test_host -j "$jobs"; } > "$build/build.log" 2>&1; then
    tail -n 60 "$build/build.log"
    echo "the ThreadSanitizer build failed (full log: $build/build.log)"
    exit 1
fi
built=$(date +%s)
echo "== build: $((built - start)) s"

bundle=$(find "$(pwd)/$build" -type d -name QK159.vst3 -path '*/VST3/*' | head -n 1)
[ -n "$bundle" ] || { echo "no bundle under $build" >&2; exit 1; }

# The framework's own races are its maintainers' to mend; scripts/tsan.supp names each one
# with the reason it is not ours.
QK_BUNDLE="$bundle" \
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 suppressions=$(pwd)/scripts/tsan.supp" \
  "$build/tests/host/qk_test_host" --gtest_filter="$filter"
status=$?
echo "== run: $(( $(date +%s) - built )) s, exit status $status"
exit $status
