#!/bin/bash
# Builds and runs the whole test suite: natively under AddressSanitizer and
# UndefinedBehaviorSanitizer (unit, image and system tests), then the unit
# and image tests as 32-bit ARM code under qemu, then the check of the
# Android build files (tools/android_check.sh) and the checks against
# Android 8.1: the API 27 compile, the SELinux policy and the init script
# (tools/android_*_check.sh, each counted as one test). Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

tools/setup.sh
tools/setup_armhf.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== native build (sanitizers)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORTA_SANITIZE=ON -DVORTA_BENCH=OFF \
      -DVORTA_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
echo "== native tests"
native_rc=0
(cd build-asan && ctest -j"$jobs" --output-on-failure) 2>&1 | tee build-asan/ctest.log || native_rc=$?

echo "== 32-bit ARM build"
cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=Debug \
      -DVORTA_BENCH=OFF -DVORTA_WERROR=ON >/dev/null
cmake --build build-armhf -j"$jobs"
echo "== 32-bit ARM tests under qemu"
arm_rc=0
(cd build-armhf && ctest -j"$jobs" -L 'unit|image' --output-on-failure) 2>&1 |
  tee build-armhf/ctest.log || arm_rc=$?

echo "== Android build files (Soong check and bpfmt)"
mkdir -p build-android-check
android_rc=0
tools/android_check.sh 2>&1 | tee build-android-check/check.log || android_rc=$?

echo "== Android 8.1: API 27 compile, SELinux policy, init script"
platform_checks=(android_api27_check android_sepolicy_check android_init_check)
platform_failed=()
for check in "${platform_checks[@]}"; do
  tools/$check.sh >build-android-check/$check.log 2>&1 || platform_failed+=("$check")
  tail -1 build-android-check/$check.log
done
for check in "${platform_failed[@]}"; do
  grep -v ': ok ' build-android-check/$check.log || true
done

# Why each test ctest reports skipped in `ctest_log` was skipped, one line
# "skipped: <test><where>: <reason>" each: the reason is what the test gave
# GTEST_SKIP(), found in the full output ctest keeps of the same run.
skip_reasons() {
  local ctest_log=$1 full_log=$2 where=$3
  { grep -E '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$ctest_log" 2>/dev/null || true; } |
    sed -E 's/^[[:space:]]+[0-9]+ - (.*) \(Skipped\)$/\1/' |
    while read -r name; do
      reason=$(awk -v name="$name" '
        / Test: / { here = ($NF == name) }
        here && /: Skipped$/ { grab = 1; text = ""; next }
        grab && /^\[  SKIPPED \]/ { print text; exit }
        grab && NF { text = text (text == "" ? "" : " ") $0 }
      ' "$full_log" 2>/dev/null || true)
      echo "skipped: $name$where: ${reason:-no reason given}"
    done
}

# One closing line over all runs: ctest's own summaries, added up, and the
# Android check's Go tests and format checks.
passed=0
failed=0
skipped=0
for log in build-asan/ctest.log build-armhf/ctest.log; do
  summary=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -z "$summary" ]; then
    failed=$((failed + 1))
    continue
  fi
  f=$(echo "$summary" | awk '{print $1}')
  t=$(echo "$summary" | awk '{print $NF}')
  s=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)
  passed=$((passed + t - f - s))
  failed=$((failed + f))
  skipped=$((skipped + s))
done
log=build-android-check/check.log
passed=$((passed + $(grep -cE "^--- PASS|: formatted$|: known to 8.1's Soong$" "$log" || true)))
failed=$((failed + $(grep -cE "^--- FAIL|is not formatted|not known to 8.1's Soong" "$log" || true)))
[ "$android_rc" -eq 0 ] || grep -qE "^--- FAIL|is not formatted|not known to 8.1's Soong" "$log" ||
  failed=$((failed + 1))
passed=$((passed + ${#platform_checks[@]} - ${#platform_failed[@]}))
failed=$((failed + ${#platform_failed[@]}))
echo "native tests: exit $native_rc; 32-bit ARM tests: exit $arm_rc; Android check: exit $android_rc;" \
  "Android 8.1 checks failed: ${platform_failed[*]:-none}"
skip_reasons build-asan/ctest.log build-asan/Testing/Temporary/LastTest.log ""
skip_reasons build-armhf/ctest.log build-armhf/Testing/Temporary/LastTest.log " (32-bit ARM)"
echo "tests: $passed passed, $failed failed, $skipped skipped"
[ "$native_rc" -eq 0 ] && [ "$arm_rc" -eq 0 ] && [ "$android_rc" -eq 0 ] &&
  [ ${#platform_failed[@]} -eq 0 ]
