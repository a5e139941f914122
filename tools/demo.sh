#!/bin/bash
# Demo: an ext4 image on a loop device with an olbex directory and some
# files, one vorta run on its mount point, and what the run logged.
set -euo pipefail
cd "$(dirname "$0")/.."
vorta=${VORTA:-build/vorta}
work=$(mktemp -d /tmp/vorta-demo.XXXXXX)
loop=""
cleanup() {
  mountpoint -q "$work/mnt" && umount "$work/mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT

truncate -s 256M "$work/img"
mkfs.ext4 -q -b 4096 -g 8192 "$work/img"
loop=$(losetup -f --show "$work/img")
mkdir "$work/mnt"
mount "$loop" "$work/mnt"
mkdir "$work/mnt/olbex" "$work/mnt/files"
for i in $(seq 1 200); do
  head -c $(( (RANDOM % 64 + 1) * 1024 )) /dev/urandom > "$work/mnt/files/f$i"
done
sync
echo "== vorta -d 2 $work/mnt"
"$vorta" -d 2 "$work/mnt" || echo "vorta exited with $?"
