#!/usr/bin/env bash
# The engine on arm64: cross-builds the engine, its unit tests and the engine render tool
# with Debian's aarch64 toolchain, runs the tests under qemu-user, and holds the arm64
# renders to the bound against renders of a native build of the same sources made in this
# run. Build output goes to build/arm64-check (QK_ARM64_CHECK_DIR); the test command runs it.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="${QK_ARM64_CHECK_DIR:-$root/build/arm64-check}"
jobs=$(nproc)
seconds="${QK_ARM64_RENDER_SECONDS:-1}"

build() { # name, extra cmake arguments...
    local name="$1"; shift
    cmake -S tools/arm64 -B "$out/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" > "$out/$name.configure.log" 2>&1 &&
        cmake --build "$out/$name" --target qk_engine_tests engine_render -j "$jobs" > "$out/$name.build.log" 2>&1 ||
        { tail -n 40 "$out/$name.configure.log" "$out/$name.build.log" 2>/dev/null; echo "arm64 check: the $name build failed"; return 1; }
}

mkdir -p "$out"
build native || exit 1
build arm64 -DCMAKE_TOOLCHAIN_FILE="$root/tools/arm64/aarch64-linux-gnu.cmake" || exit 1

emulate=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
rm -rf "$out/renders-native" "$out/renders-arm64" "$out"/arm64-tests.*.log
mkdir -p "$out/renders-native" "$out/renders-arm64"

# The emulated tests are slow, one process each: they run in one shard per core, beside the
# emulated renders.
pids=()
for ((shard = 0; shard < jobs; shard++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard \
        "${emulate[@]}" "$out/arm64/qk_engine_tests" --gtest_brief=1 > "$out/arm64-tests.$shard.log" 2>&1 &
    pids+=($!)
done
"${emulate[@]}" "$out/arm64/engine_render" render "$out/renders-arm64" "$seconds" &
renderPid=$!
status=0
"$out/native/engine_render" render "$out/renders-native" "$seconds" || status=1

for ((shard = 0; shard < jobs; shard++)); do
    wait "${pids[$shard]}" || { status=1; cat "$out/arm64-tests.$shard.log"; }
done
passed=$(cat "$out"/arm64-tests.*.log | awk '/^\[  PASSED  \]/ { n += $4 } END { print n + 0 }')
echo "engine unit tests on arm64 (qemu-user, $jobs shards): ${passed:-0} passed$([ $status -eq 0 ] || echo ', some FAILED')"
wait "$renderPid" || status=1

echo "arm64 renders against native renders of the same run:"
"$out/native/engine_render" compare "$out/renders-native" "$out/renders-arm64" || status=1
exit $status
