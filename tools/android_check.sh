#!/bin/bash
# Checks the Android build files without an Android tree. Soong's own code,
# as Debian packages it, loads Android.bp into its test context with
# stand-ins for the device libraries (tools/soong_check): a syntax error, an
# unknown property, an undefined dependency, a missing source or init script,
# or a source list that differs from CMake's fails it. Debian's Soong is
# newer than Android 8.1's, so every module type and property name of
# Android.bp is also looked up in 8.1's Soong sources
# (../shared/android-8.1.tar.xz): a module type must be one it registers, a
# property one of the fields of its property structs (by name, not per
# module type). bpfmt checks that Android.bp is formatted as Blueprint
# formats it. Run as root from anywhere; the CMake configuration the check
# reads needs tools/setup.sh's packages.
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

echo "== Android.bp against Android 8.1's Soong"
archive=$top/../shared/android-8.1.tar.xz
if [ ! -f "$archive" ]; then
  echo "Android.bp: $archive is missing: the Android 8.1 platform files are needed"
  rc=1
else
  soong81=$(mktemp -d /tmp/vorta-soong81.XXXXXX)
  tar -xJf "$archive" -C "$soong81" android-8.1/soong
  # Module types it registers, and every exported struct field name of its
  # Go sources (a property `cpp_std` is the field Cpp_std).
  grep -rhoE 'RegisterModuleType\("[a-z_]+"' --include='*.go' "$soong81/android-8.1/soong" |
    sed -E 's/.*"(.*)"/\1/' | sort -u >"$soong81/types"
  grep -rhoE '^[[:space:]]+[A-Z][A-Za-z0-9_]*([[:space:]]*,[[:space:]]*[A-Z][A-Za-z0-9_]*)*[[:space:]]+(\*|\[\]|struct|bool|string|int|interface|[a-z]+\.)' \
    --include='*.go' --exclude='*_test.go' "$soong81/android-8.1/soong" |
    sed -E 's/^[[:space:]]+//; s/[[:space:]]+[^ ,]+$//' | tr ',' '\n' | tr -d ' \t' |
    sort -u >"$soong81/fields"
  unknown=0
  while read -r type; do
    grep -qx "$type" "$soong81/types" || { echo "Android.bp: module type $type is not known to 8.1's Soong"; unknown=1; }
  done < <(sed -nE 's/^([a-z_]+) *\{.*/\1/p' Android.bp | sort -u)
  while read -r prop; do
    field="$(echo "${prop:0:1}" | tr a-z A-Z)${prop:1}"
    grep -qx "$field" "$soong81/fields" || { echo "Android.bp: property $prop is not known to 8.1's Soong"; unknown=1; }
  done < <(sed -nE 's/^[[:space:]]+([a-z_]+):.*/\1/p' Android.bp | sort -u)
  rm -rf "$soong81"
  if [ "$unknown" -eq 0 ]; then echo "Android.bp: known to 8.1's Soong"; else rc=1; fi
fi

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
