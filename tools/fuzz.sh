#!/bin/bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each over its seed corpus for
# VORTA_FUZZ_SECONDS seconds (30 unless set), as many at a time as there are
# processors, with the flags of tests/fuzz/<target>.flags if there is one. New inputs go to a scratch corpus, never into the tree; an
# input that breaks a target is kept in build-fuzz/artifacts/, and rerunning
# the target on that file alone shows what broke:
#   build-fuzz/tests/fuzz/mounts_fuzz build-fuzz/artifacts/mounts_fuzz-crash-...
# Run as root: the name-decryption target checks key files only when root
# owns them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build=build-fuzz
seconds=${VORTA_FUZZ_SECONDS:-30}

tools/setup.sh

echo "== fuzz build (clang)"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
        -DVORTA_FUZZ=ON -DVORTA_TESTS=OFF -DVORTA_BENCH=OFF -DVORTA_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"

# The corpora the runs grow and the targets' own files, in memory if it can.
scratch_base=/tmp
[ -w /dev/shm ] && scratch_base=/dev/shm
scratch=$(mktemp -d "$scratch_base/vorta-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export VORTA_FUZZ_SCRATCH=$scratch
mkdir -p "$build/artifacts"

run_target() {
    local target=$1 log=$scratch/$1.log flags=()
    mkdir -p "$scratch/$target"
    if [ -f "tests/fuzz/$target.flags" ]; then
        read -r -a flags < <(grep -v '^#' "tests/fuzz/$target.flags" | tr '\n' ' ')
    fi
    if "$build/tests/fuzz/$target" "${flags[@]}" -max_total_time="$seconds" -timeout=10 \
            -rss_limit_mb=2048 \
            -artifact_prefix="$PWD/$build/artifacts/$target-" \
            "$scratch/$target" "$PWD/tests/fuzz/corpus/$target" >"$log" 2>&1; then
        echo "$target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" || echo done)"
    else
        echo "$target: FAILED"
        tail -n 40 "$log"
        return 1
    fi
}
export -f run_target
export build scratch seconds

echo "== fuzz runs, ${seconds} s each"
targets=()
for source in tests/fuzz/*_fuzz.cpp; do
    target=$(basename "$source" .cpp)
    if [ ! -d "tests/fuzz/corpus/$target" ]; then
        echo "$target: no seed corpus in tests/fuzz/corpus/$target"
        exit 1
    fi
    targets+=("$target")
done
if printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$1"' _ {}; then
    echo "fuzz: ${#targets[@]} targets, no failure"
else
    echo "fuzz: failures above; inputs in $build/artifacts/"
    exit 1
fi
