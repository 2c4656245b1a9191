#!/usr/bin/env bash
# Builds and runs every test: the unit tests, the VST3 test host against the built bundle,
# Steinberg's validator, the engine's tests and renders on arm64 (scripts/arm64-check.sh), and
# the unit tests and the bundle's framework edges once more under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/setup.sh --deps-only || exit 1

# Nothing this command runs may reach an X server it did not start: with DISPLAY unset the
# framework opens ":0" whenever the plug-in loads (the bundle's own build step loads it too).
# So everything runs with the tests' windowless display name, and the runs that open windows
# start a private Xvfb server of their own (scripts/xvfb-run.sh).
DISPLAY=$(sed -n 's/^set(QK_WINDOWLESS_DISPLAY "\(.*\)")$/\1/p' tests/CMakeLists.txt)
[ -n "$DISPLAY" ] || { echo "no windowless display name in tests/CMakeLists.txt" >&2; exit 1; }
export DISPLAY

mkdir -p build/logs
# Build output goes to a log; only a failing step shows its end.
step() {
  local name="$1"; shift
  echo "== $name"
  if ! "$@" > "build/logs/$name.log" 2>&1; then
    tail -n 60 "build/logs/$name.log"
    echo "step '$name' failed (full log: build/logs/$name.log)"
    exit 1
  fi
}

step check-format bash scripts/check-format.sh
step configure-validator cmake -S tools/vst3-validator -B build/validator -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DSDK_ROOT="$root/third_party/vst3sdk"
step build-validator cmake --build build/validator --target validator -j "$jobs"
step configure-test cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQK_TESTS=ON \
      -DQK_VALIDATOR="$root/build/validator/validator/validator"
step build-test cmake --build build/test -j "$jobs"
step configure-sanitize cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQK_TESTS=ON -DQK_SANITIZE=ON
step build-sanitize cmake --build build/sanitize --target qk_unit_tests qk_engine_tests qk_test_host -j "$jobs"

status=0
ctest --test-dir build/test --output-on-failure || status=1

echo "== the engine on arm64: cross-built, its tests and renders under qemu-user"
bash scripts/arm64-check.sh || status=1

# The unit tests, and the bundle (built with the sanitizers too) under the hosts' calls that its
# framework side must refuse or absorb.
echo "== unit tests and the bundle's framework edges under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize -R '^(unit(_engine)?|host_framework_edges)$' --output-on-failure || status=1

exit $status
