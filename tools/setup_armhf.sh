#!/bin/bash
# Installs what the 32-bit ARM cross build and its qemu test run need on
# Debian 12: the armhf architecture, the cross compiler, qemu-user and the
# armhf libraries, next to the native ones. Idempotent; run as root.
#
# libext2fs-dev is not multiarch: installing the armhf one would remove the
# amd64 one the native build needs. It (and any other armhf package that
# turns out not to be co-installable) is unpacked into a private prefix
# instead, with its pkg-config files pointed there; cmake/armhf.cmake looks
# in that prefix.
set -euo pipefail

prefix=${VORTA_ARMHF_PREFIX:-/opt/vorta-armhf}
triplet=arm-linux-gnueabihf
apt=(apt-get -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive

host_packages=(g++-arm-linux-gnueabihf qemu-user-static)
armhf_packages=(
  libext2fs2:armhf comerr-dev:armhf libjsoncpp-dev:armhf
  android-liblog-dev:armhf android-libbase-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libssl-dev:armhf pkgconf:armhf
)
# Never unpacked into /usr: each would replace what the native build uses.
private_packages=(libext2fs-dev:armhf)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup_armhf.sh: must run as root" >&2
  exit 1
fi

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

candidate() {
  apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p'
}

# An install is co-installable when apt would remove nothing to make room.
removals_for() {
  "${apt[@]}" -s install "$@" 2>/dev/null | sed -n 's/^Remv \([^ ]*\).*/\1/p'
}

if ! [[ " $(dpkg --print-foreign-architectures | tr '\n' ' ') " == *" armhf "* ]]; then
  dpkg --add-architecture armhf
fi
# Refresh the lists before installing anything (and once after the
# architecture is added: until then apt knows no armhf candidate).
missing=()
for p in "${host_packages[@]}" "${armhf_packages[@]}"; do
  installed "$p" || missing+=("$p")
done
case "$(candidate libext2fs2:armhf)" in
  "" | "(none)") missing+=(lists) ;;
esac
if [ ${#missing[@]} -gt 0 ]; then
  "${apt[@]}" update -qq
fi

missing=()
for p in "${host_packages[@]}"; do
  installed "$p" || missing+=("$p")
done
for p in "${armhf_packages[@]}"; do
  installed "$p" && continue
  removed=$(removals_for "$p")
  if [ -n "$removed" ]; then
    echo "setup_armhf.sh: $p would remove:" $removed "; unpacking it privately" >&2
    private_packages+=("$p")
  else
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  removed=$(removals_for "${missing[@]}")
  if [ -n "$removed" ]; then
    echo "setup_armhf.sh: installing ${missing[*]} together would remove:" $removed >&2
    exit 1
  fi
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# Private prefix: unpack each package once per version, then point the
# pkg-config files' prefix at it.
mkdir -p "$prefix"
for p in "${private_packages[@]}"; do
  version=$(candidate "$p")
  if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    echo "setup_armhf.sh: no candidate for $p" >&2
    exit 1
  fi
  stamp="$prefix/.unpacked-${p%%:*}"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
    continue
  fi
  download=$(mktemp -d /tmp/vorta-armhf-deb.XXXXXX)
  # apt drops root for downloads and needs to write into the directory.
  chown _apt "$download" 2>/dev/null || true
  (cd "$download" && "${apt[@]}" download -qq "$p=$version")
  dpkg-deb -x "$download"/*.deb "$prefix"
  rm -rf "$download"
  echo "$version" > "$stamp"
done
for pc in "$prefix/usr/lib/$triplet/pkgconfig"/*.pc; do
  [ -e "$pc" ] || continue
  sed -i "s|^prefix=.*|prefix=$prefix/usr|" "$pc"
done

# The unpacked development links are absolute links into the runtime
# package's directory; a dangling one means the runtime package is missing.
for so in "$prefix/usr/lib/$triplet"/*.so; do
  [ -e "$so" ] || continue
  if [ ! -e "$(readlink -f "$so")" ]; then
    echo "setup_armhf.sh: $so points at a missing library" >&2
    exit 1
  fi
done

# The native build must still find what it did.
if ! pkg-config --libs ext2fs com_err >/dev/null; then
  echo "setup_armhf.sh: the native libext2fs development files are gone" >&2
  exit 1
fi
PKG_CONFIG_LIBDIR="$prefix/usr/lib/$triplet/pkgconfig:/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig" \
  pkg-config --exists ext2fs com_err || {
    echo "setup_armhf.sh: the armhf ext2fs pkg-config files are not usable" >&2
    exit 1
  }
