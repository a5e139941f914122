#!/bin/bash
# Builds and runs the whole test suite: natively under AddressSanitizer and
# UndefinedBehaviorSanitizer (unit, image and system tests), then the unit
# and image tests as 32-bit ARM code under qemu. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

tools/setup.sh
tools/setup_armhf.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== native build (sanitizers)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORTA_SANITIZE=ON -DVORTA_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
echo "== native tests"
native_rc=0
(cd build-asan && ctest -j"$jobs" --output-on-failure) || native_rc=$?

echo "== 32-bit ARM build"
cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=Debug \
      -DVORTA_BENCH=OFF >/dev/null
cmake --build build-armhf -j"$jobs"
echo "== 32-bit ARM tests under qemu"
arm_rc=0
(cd build-armhf && ctest -j"$jobs" -L 'unit|image' --output-on-failure) || arm_rc=$?

echo "native tests: exit $native_rc; 32-bit ARM tests: exit $arm_rc"
[ "$native_rc" -eq 0 ] && [ "$arm_rc" -eq 0 ]
