#!/bin/bash
# Checks the Android build files without an Android tree. Soong's own code,
# as Debian packages it, loads Android.bp into its test context with
# stand-ins for the device libraries (tools/soong_check): a syntax error, an
# unknown property, an undefined dependency, a missing source or init script,
# or a source list that differs from CMake's fails it. bpfmt checks that
# Android.bp is formatted as Blueprint formats it. Run as root from anywhere;
# the CMake configuration the check reads needs tools/setup.sh's packages.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

tools/setup_android.sh

# Go works offline from Debian's sources: GOPATH mode over /usr/share/gocode,
# no module proxy, and a build cache of its own inside the checkout.
export GOPATH=/usr/share/gocode
export GO111MODULE=off
export GOPROXY=off
export GOFLAGS=
export GOCACHE="$top/build-android-check/gocache"
mkdir -p "$GOCACHE"

rc=0
echo "== Soong check of Android.bp"
(cd tools/soong_check && go test -count=1 -v .) || rc=1

echo "== bpfmt -d"
for bp in Android.bp tools/soong_check/standins.bp; do
  if ! diff=$(bpfmt -d "$bp" 2>&1) || [ -n "$diff" ]; then
    echo "$bp is not formatted as bpfmt formats it:"
    echo "$diff"
    rc=1
  else
    echo "$bp: formatted"
  fi
done

if [ "$rc" -eq 0 ]; then echo "android check: passed"; else echo "android check: FAILED"; fi
exit "$rc"
