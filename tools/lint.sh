#!/bin/bash
# Static checks over the tree, run by .ci/run before the tests:
#   format      clang-format --dry-run over every source (.clang-format)
#   tidy        clang-tidy over every compiled source (.clang-tidy), with the
#               compile commands of a build configured in build-lint
#   cppcheck    cppcheck over every source (tools/cppcheck.supp)
#   includes    no cycle between folders in the include graph
# Each step prints its findings; the script fails when any step found one.
# Steps can be named to run only those: tools/lint.sh format includes
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
tools/setup.sh
jobs=$(nproc)
build=build-lint

# The production folders; tests/ and bench/ only include them.
production=(run run/shared compact lookup logging fraginfo platform standin)
source_dirs=(run compact lookup logging fraginfo platform standin tests bench)

tmp=$(mktemp -d /tmp/vorta-lint.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(format tidy cppcheck includes)

sources() {
    find "${source_dirs[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort
}

failed=()

# The steps run as conditions, where set -e does not hold: each checks
# what it runs itself.
step_format() {
    sources | xargs clang-format --dry-run -Werror
}

step_tidy() {
    # Only configured, not built: nothing is generated before compiling.
    # clang's own commands, so that the fuzz targets are in them too.
    CC=clang CXX=clang++ cmake -S . -B "$build" -DVORTA_BENCH=ON -DVORTA_TESTS=ON \
            -DVORTA_FUZZ=ON >/dev/null || return 1
    local out=$tmp/tidy
    mkdir -p "$out"
    sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" | sort -u \
            >"$tmp/compiled"
    if [ ! -s "$tmp/compiled" ]; then
        echo "no sources in $build/compile_commands.json"
        return 1
    fi
    xargs -P "$jobs" -I{} sh -c \
            'log="$4/$(echo "$3" | tr / _).log"
             clang-tidy -p "$1" --quiet --use-color=false --header-filter="$2" "$3" >"$log" 2>&1 ||
                 echo "$3: error: clang-tidy exited with $?" >>"$log"' \
            _ "$build" "^$top/($(IFS='|'; echo "${source_dirs[*]}"))/" {} "$out" \
            <"$tmp/compiled" || true
    local found=0
    for log in "$out"/*.log; do
        if grep -qE ': (warning|error):' "$log"; then
            grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log"
            found=1
        fi
    done
    [ "$found" -eq 0 ]
}

step_cppcheck() {
    # shellcheck disable=SC2046
    cppcheck --enable=warning,performance,portability --std=c++17 --language=c++ \
            --library=googletest --library=posix --library=openssl \
            -I. -Itests/support -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64 \
            --inline-suppr --suppressions-list=tools/cppcheck.supp --error-exitcode=1 -q \
            -j "$jobs" --template='{file}:{line}:{column}: {severity}: {message} [{id}]' \
            $(sources | grep '\.cpp$')
}

# The folder a quoted include names from `file`: the including file's own
# folder first, as the compiler looks, then the top of the tree, then the
# test support folder (the tests' include path). Empty when none has it.
include_folder() {
    local file=$1 name=$2 dir
    dir=$(dirname "$file")
    for base in "$dir" . tests/support; do
        if [ -f "$base/$name" ]; then
            dirname "$(realpath --relative-to=. "$base/$name")"
            return
        fi
    done
}

step_includes() {
    local edges=$tmp/edges file name folder target ok=0
    : >"$edges"
    while read -r file; do
        folder=$(dirname "$file")
        while read -r name; do
            target=$(include_folder "$file" "$name")
            if [ -z "$target" ]; then
                echo "$file: included \"$name\" is not in the tree"
                ok=1
                continue
            fi
            [ "$target" = "$folder" ] || echo "$folder $target" >>"$edges"
        done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
    done < <(sources)

    # Every edge into tests/ or bench/ comes from there: they stay leaves.
    while read -r from to; do
        case "$to" in
            tests* | bench*)
                case "$from" in
                    tests* | bench*) ;;
                    *)
                        echo "$from includes $to"
                        ok=1
                        ;;
                esac
                ;;
        esac
    done < <(sort -u "$edges")
    for f in "${production[@]}"; do echo "$f $f" >>"$edges"; done
    # tsort names the folders of any cycle and fails.
    local loops
    if ! loops=$(sort -u "$edges" | tsort 2>&1 >/dev/null); then
        echo "$loops" | sed 's/^tsort: //'
        echo "the include graph between folders has a cycle (folders above)"
        ok=1
    fi
    return "$ok"
}

for step in "${steps[@]}"; do
    echo "== lint: $step"
    if ! "step_$step"; then
        failed+=("$step")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "lint: findings in: ${failed[*]}"
    exit 1
fi
echo "lint: clean"
