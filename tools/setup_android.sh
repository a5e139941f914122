#!/bin/bash
# Installs what the Android build check (tools/android_check.sh) needs on
# Debian 12: Soong's and Blueprint's Go sources, Go itself, bpfmt, and CMake
# for the source list the check compares with. Idempotent; run as root.
set -euo pipefail

packages=(
  golang-go
  golang-android-soong-dev golang-github-google-blueprint-dev golang-goprotobuf-dev
  blueprint-tools
  cmake pkgconf
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
