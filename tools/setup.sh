#!/bin/bash
# Installs what building and testing vorta natively needs on Debian 12, and
# what tools/lint.sh and tools/fuzz.sh need (clang and its tools, cppcheck),
# and what the checks against Android 8.1 need (clang for the API 27
# compile, m4 and checkpolicy for the SELinux policy).
# Idempotent; run as root.
set -euo pipefail

packages=(
  build-essential cmake pkgconf
  libext2fs-dev comerr-dev e2fsprogs
  libjsoncpp-dev libssl-dev
  android-liblog-dev android-libbase-dev
  libgtest-dev libgmock-dev
  util-linux mount attr keyutils fio
  clang libclang-rt-dev clang-tidy clang-format cppcheck
  m4 checkpolicy xz-utils
)

missing=()
for p in "${packages[@]}"; do
  [ -n "$p" ] || continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Loop devices for the system tests and the demo.
modprobe loop 2>/dev/null || true
[ -e /dev/loop-control ] || { echo "no loop device support" >&2; exit 1; }
