#!/bin/bash
# Demo: ages an ext4 filesystem on a loop device (many files of mixed sizes
# written, a random half deleted), compacts its free space with `vorta -v`,
# checks every file's checksum and e2fsck -fn, and charts each group's free
# space before and after. Run as root after tools/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
vorta=${VORTA:-build/vorta}
[ -x "$vorta" ] || { echo "build vorta first: tools/build.sh" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "the demo needs root (loop devices, mounts)" >&2; exit 1; }

work=$(mktemp -d /tmp/vorta-demo.XXXXXX)
mnt="$work/mnt"
loop=""
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  if [ -n "$loop" ]; then losetup -d "$loop"; fi
  rm -rf "$work"
}
trap cleanup EXIT

mount_image() {
  loop=$(losetup -f --show "$work/img")
  mount -t ext4 "$loop" "$mnt"
}

unmount_image() {
  umount "$mnt"
  losetup -d "$loop"
  loop=""
}

# group free frags, one line per group, as the disk holds them: mounted
# afresh, so the kernel's statistics carry no preallocations of earlier
# writers.
group_free() {
  unmount_image
  mount_image
  awk -F'[: \t]+' '/^#[0-9]/ { sub("#", "", $1); print $1, $2, $3 }' \
    "/proc/fs/ext4/${loop##*/}/mb_groups"
}

bar() {
  local n=$1 scale=$2 s=""
  local len=$(( (n + scale - 1) / scale ))
  for ((i = 0; i < len; i++)); do s+="#"; done
  printf '%s' "$s"
}

echo "== an aged ext4 filesystem: 256 MiB, 32 MiB groups"
truncate -s 256M "$work/img"
mkfs.ext4 -q -b 4096 -g 8192 "$work/img"
mkdir "$mnt"
mount_image
mkdir "$mnt/olbex" "$mnt/files"
RANDOM=7
for i in $(seq 1 1200); do
  d="$mnt/files/d$((i % 16))"
  mkdir -p "$d"
  r=$((RANDOM % 100))
  if [ $r -lt 60 ]; then kib=$((RANDOM % 16 + 1))
  elif [ $r -lt 90 ]; then kib=$((RANDOM % 112 + 16))
  else kib=$((RANDOM % 384 + 128)); fi
  head -c $((kib * 1024 - RANDOM % 1024)) /dev/urandom > "$d/f$i"
done
sync
find "$mnt/files" -type f | sort | awk 'NR % 2 == 0' | xargs rm -f
sync
echo "$(find "$mnt/files" -type f | wc -l) files kept, $(du -sm "$mnt/files" | cut -f1) MiB"

(cd "$mnt/files" && find . -type f -print0 | sort -z | xargs -0 sha256sum) > "$work/sums"
group_free > "$work/before"

echo
echo "== $vorta -v -d 1 -o $work/logs $mnt"
mkdir "$work/logs"
status=0
"$vorta" -v -d 1 -o "$work/logs" "$mnt" || status=$?
echo "vorta exited with $status"
group_free > "$work/after"

echo
echo "== every file's checksum"
if (cd "$mnt/files" && sha256sum -c --quiet "$work/sums"); then
  echo "all $(wc -l < "$work/sums") files read the same as before"
else
  echo "CHECKSUM MISMATCH"; status=1
fi

echo
echo "== e2fsck -fn"
unmount_image
if e2fsck -fn "$work/img"; then echo "clean"; else echo "E2FSCK FOUND PROBLEMS"; status=1; fi

echo
echo "== free space per group: free extents (fragments) before -> after"
max=1
while read -r g free frags; do [ "$frags" -gt "$max" ] && max=$frags; done < "$work/before"
scale=$(( (max + 49) / 50 ))
printf '%-6s %12s %14s   %s\n' group "free blocks" "fragments" "(one # = $scale fragments)"
paste -d' ' "$work/before" "$work/after" | while read -r g free0 frags0 _ free1 frags1; do
  printf '%-6s %5s->%-6s %5s->%-6s\n' "$g" "$free0" "$free1" "$frags0" "$frags1"
  printf '       before %s\n' "$(bar "$frags0" "$scale")"
  printf '       after  %s\n' "$(bar "$frags1" "$scale")"
done
awk '{ f += $3 } END { printf "total fragments before: %d\n", f }' "$work/before"
awk '{ f += $3 } END { printf "total fragments after:  %d\n", f }' "$work/after"
echo
echo "saved run record:"
find "$work/logs" -type f | sed "s|$work/logs/||"
exit "$status"
