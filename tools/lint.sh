#!/bin/bash
# Static checks over the tree, run by .ci/run before the tests:
#   format      clang-format --dry-run over every source (.clang-format)
#   tidy        clang-tidy over every compiled source (.clang-tidy), with the
#               compile commands of a build configured in build-lint
#   cppcheck    cppcheck over every source (tools/cppcheck.supp)
#   includes    no cycle between folders in the include graph
#   layers      each production folder includes, and its objects call, only
#               the folders below it (the layer table below, as in README's
#               Layout); the objects come from a build of the per-folder
#               libraries in build-layers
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

# What each production folder may include and call: the folders below it.
declare -A below=(
    [platform]=""
    [logging]="platform"
    [run/shared]="logging platform"
    [lookup]="run/shared logging platform"
    [standin]="lookup run/shared logging platform"
    [compact]="lookup run/shared logging platform"
    [fraginfo]="run/shared logging platform"
    [run]="compact standin fraginfo lookup run/shared logging platform"
)

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(format tidy cppcheck includes layers)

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

# Whether folder `from` may use folder `to`.
may_use() {
    local from=$1 to=$2 f
    [ "$from" = "$to" ] && return 0
    for f in ${below[$from]}; do
        [ "$f" = "$to" ] && return 0
    done
    return 1
}

step_layers() {
    local ok=0 file folder name target
    # Includes: every quoted include of a production file names its own
    # folder or one below it.
    while read -r file; do
        folder=$(dirname "$file")
        if [ -z "${below[$folder]+set}" ]; then
            echo "$file: folder $folder is not in the layer table of tools/lint.sh"
            ok=1
            continue
        fi
        while read -r name; do
            target=$(include_folder "$file" "$name")
            [ -n "$target" ] || continue  # step includes reports it
            if ! may_use "$folder" "$target"; then
                echo "$file: includes \"$name\" of $target, which is not below $folder"
                ok=1
            fi
        done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
    done < <(find "${production[@]}" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

    # Symbols: every undefined symbol of an object that another folder's
    # object defines (strongly: weak inline copies are everyone's) comes
    # from a folder below the object's own.
    local lb=build-layers
    cmake -S . -B "$lb" -DCMAKE_BUILD_TYPE=Debug -DVORTA_TESTS=OFF -DVORTA_BENCH=OFF \
            -DVORTA_FUZZ=OFF >/dev/null || return 1
    # An upward call may fail the link too: the objects are read either way.
    local built=0
    cmake --build "$lb" --target vorta -j "$jobs" -- -k >"$tmp/layers-build" 2>&1 || built=1
    local objects=$tmp/objects defs=$tmp/defs undefs=$tmp/undefs object
    find "$lb/CMakeFiles" -path '*/CMakeFiles/vorta*.dir/*' -name '*.o' | sort >"$objects"
    if [ ! -s "$objects" ]; then
        echo "no objects in $lb"
        return 1
    fi
    : >"$defs"
    : >"$undefs"
    while read -r object; do
        # CMakeFiles/<target>.dir/<folder>/<source>.o
        folder=$(dirname "${object#*/CMakeFiles/*.dir/}")
        nm --defined-only "$object" | awk -v f="$folder" '$2 ~ /^[TDBR]$/ {print $3, f}' >>"$defs"
        nm --undefined-only "$object" | awk -v f="$folder" -v o="${object##*/}" \
                '{print $2, f, o}' >>"$undefs"
    done <"$objects"
    local symbol from source to
    while read -r symbol from source to; do
        if ! may_use "$from" "$to"; then
            echo "$from/${source%.o}: calls $(echo "$symbol" | c++filt) of $to, which is not below $from"
            ok=1
        fi
    done < <(join <(sort -k1,1 "$undefs") <(sort -k1,1 "$defs") | awk '$2 != $4')
    if [ "$built" -ne 0 ]; then
        tail -n 30 "$tmp/layers-build"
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
