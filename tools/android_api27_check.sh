#!/bin/bash
# Compiles every source that Android.bp builds (the tool, its library and
# the device unit tests) for 32-bit ARM at API level 27, against Android
# 8.1's own headers from ../shared/android-8.1.tar.xz: bionic with its
# kernel headers, libc++, system/core (base, liblog, libcutils, libutils),
# e2fsprogs 1.43.3, jsoncpp and BoringSSL. Bionic hides what a later API
# level added, so a call, constant, header or libext2fs field that 8.1 lacks
# fails the compile, and so does any warning under the modules' own flags.
#
# It checks declarations and types (clang -fsyntax-only), not linking: no
# 8.1 library is linked, and the test framework's headers are Debian's
# GoogleTest, not the device's. Source lists, flags and include directories
# are read from Android.bp's module-level properties (and its defaults).
# Run from anywhere; needs clang (tools/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
archive=$top/../shared/android-8.1.tar.xz
target=armv7a-linux-androideabi27
api=27

if [ ! -f "$archive" ]; then
    echo "api27 check: $archive is missing: the Android 8.1 platform files are needed" >&2
    echo "api27 check: FAILED" >&2
    exit 1
fi
command -v clang++ >/dev/null || { echo "api27 check: clang++ is missing (tools/setup.sh)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/vorta-api27.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
tar -xJf "$archive" -C "$tmp"
a81=$tmp/android-8.1
[ -d "$a81/bionic/libc/include" ] || { echo "api27 check: $archive holds no android-8.1/bionic" >&2; exit 1; }

# The test framework's headers, without the rest of the host's /usr/include.
mkdir -p "$tmp/gtest"
cp -r /usr/include/gtest /usr/include/gmock "$tmp/gtest/"

# Android.bp's module-level list properties, one "module<TAB>property<TAB>
# value" line per item. A list nested deeper (per target or arch) would be
# missed, so one makes the check fail instead.
awk -v OFS='\t' '
function items(line,    out, s) {
    while (match(line, /"([^"\\]|\\.)*"/)) {
        s = substr(line, RSTART + 1, RLENGTH - 2)
        gsub(/\\"/, "\"", s)
        out = out s "\n"
        line = substr(line, RSTART + RLENGTH)
    }
    return out
}
/^[a-z_]+ *\{/ { inmod = 1; name = ""; nrec = 0; prop = ""; next }
inmod && /^\}/ {
    for (i = 1; i <= nrec; i++) print name, recp[i], recv[i]
    inmod = 0; next
}
!inmod { next }
prop != "" {
    n = split(items($0), v, "\n")
    for (i = 1; i < n; i++) { nrec++; recp[nrec] = prop; recv[nrec] = v[i] }
    if ($0 ~ /\]/) prop = ""
    next
}
/^    name: / { n = split(items($0), v, "\n"); name = v[1]; next }
/^    (srcs|cflags|cppflags|local_include_dirs|defaults): / {
    p = $1; sub(/:$/, "", p)
    n = split(items($0), v, "\n")
    for (i = 1; i < n; i++) { nrec++; recp[nrec] = p; recv[nrec] = v[i] }
    if ($0 ~ /\[/ && $0 !~ /\]/) prop = p
    next
}
/^     +(srcs|cflags|cppflags|local_include_dirs): / {
    print "NESTED", FILENAME ":" NR, $1; next
}
' Android.bp >"$tmp/props"
if grep -q '^NESTED' "$tmp/props"; then
    echo "api27 check: Android.bp has a nested list this check does not read:" >&2
    grep '^NESTED' "$tmp/props" >&2
    exit 1
fi

# The values of one property of a module, its defaults' first.
values() {
    local module=$1 prop=$2 d
    for d in $(awk -F'\t' -v m="$module" '$1 == m && $2 == "defaults" {print $3}' "$tmp/props"); do
        values "$d" "$prop"
    done
    awk -F'\t' -v m="$module" -v p="$prop" '$1 == m && $2 == p {print $3}' "$tmp/props"
}

# The system partition's view of liblog and libcutils (include, not
# include_vndk): Android.bp builds for /system.
common=(
    --target=$target -U__ANDROID_API__ -D__ANDROID_API__=$api -std=c++17
    -nostdinc -nostdinc++ -fsyntax-only
    -isystem "$a81/libcxx/include"
    -isystem "$a81/bionic/libc/include"
    -isystem "$a81/bionic/libc/kernel/uapi"
    -isystem "$a81/bionic/libc/kernel/uapi/asm-arm"
    -isystem "$a81/bionic/libc/kernel/android/uapi"
    -isystem "$(clang++ -print-resource-dir)/include"
    -isystem "$tmp/gtest" -DGTEST_HAS_CXXABI_H_=0
    -I"$a81/system/core/base/include"
    -I"$a81/system/core/libutils/include"
    -I"$a81/system/core/libsystem/include"
    -I"$a81/system/core/liblog/include"
    -I"$a81/system/core/libcutils/include"
    -I"$a81/e2fsprogs/lib"
    -I"$a81/jsoncpp/include"
    -I"$a81/boringssl/src/include"
)

modules=$(awk -F'\t' '$2 == "srcs" {print $1}' "$tmp/props" | sort -u)
if [ -z "$modules" ]; then
    echo "api27 check: no module with sources in Android.bp" >&2
    exit 1
fi
: >"$tmp/jobs"
for m in $modules; do
    flags=()
    while IFS= read -r f; do flags+=("$f"); done < <(values "$m" cflags; values "$m" cppflags)
    while IFS= read -r d; do flags+=("-I$top/$d"); done < <(values "$m" local_include_dirs)
    # What a static library exports, its users see.
    flags+=("-I$top")
    while IFS= read -r s; do
        # One NUL-separated job per source: module, source, then its flags.
        printf '%s\0%s\0' "$m" "$s" >>"$tmp/jobs"
        printf '%s\n' "${flags[@]}" >"$tmp/flags.$m"
    done < <(values "$m" srcs)
done

compile_one() {
    local module=$1 src=$2 log
    log="$tmp/log.$(echo "$module.$src" | tr / _)"
    local flags=()
    while IFS= read -r f; do flags+=("$f"); done <"$tmp/flags.$module"
    if clang++ "${common[@]}" "${flags[@]}" "$top/$src" >"$log" 2>&1 && [ ! -s "$log" ]; then
        echo "api27: ok $module $src"
    else
        echo "api27: FAILED $module $src"
        sed 's/^/    /' "$log"
    fi
}
export -f compile_one
export tmp top
export common_file=$tmp/common
printf '%s\n' "${common[@]}" >"$common_file"

# xargs runs each compile in a shell of its own, which reads the common
# flags back from their file.
xargs -0 -n 2 -P 6 bash -c '
    common=(); while IFS= read -r f; do common+=("$f"); done <"$common_file"
    compile_one "$1" "$2"' _ <"$tmp/jobs" | tee "$tmp/out"

ok=$(grep -c '^api27: ok ' "$tmp/out" || true)
bad=$(grep -c '^api27: FAILED ' "$tmp/out" || true)
echo "api27 check: $ok sources compiled for $target without a warning, $bad failed"
if [ "$bad" -ne 0 ] || [ "$ok" -eq 0 ]; then
    echo "api27 check: FAILED"
    exit 1
fi
echo "api27 check: passed"
