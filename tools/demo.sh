#!/bin/bash
# Demo: ages an ext4 filesystem on a loop device (many files of mixed sizes
# written, a random half deleted), compacts its free space with `vorta -v`,
# checks every file's checksum and e2fsck -fn, charts each group's free
# space before and after, and shows the groups of the saved run record.
# Run as root after tools/build.sh.
#
# The run record always describes the filesystem at /data, so the image is
# mounted there, in a private mount namespace: the machine's own mounts
# (and a /data it may have) neither see it nor change. A missing /data is
# made as the mount point and removed afterwards, under the lock the system
# tests take for the same purpose, so that whoever uses it last removes it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${VORTA_DEMO_WORK:-}" ]; then
  vorta=$(realpath -m "${VORTA:-build/vorta}")
  [ -x "$vorta" ] || { echo "build vorta first: tools/build.sh" >&2; exit 1; }
  [ "$(id -u)" -eq 0 ] || { echo "the demo needs root (loop devices, mounts)" >&2; exit 1; }

  lock=/run/vorta-test-data.lock
  marker=/run/vorta-test-data.created
  work=$(mktemp -d /tmp/vorta-demo.XXXXXX)
  cleanup() {
    # Removed only when nobody else holds the lock, so that no other
    # namespace still has its mount there.
    if flock -xn 9 && [ -e "$marker" ]; then
      if rmdir /data 2>/dev/null || [ ! -e /data ]; then rm -f "$marker"; fi
    fi
    rm -rf "$work"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP
  exec 9>>"$lock"
  flock -x 9
  if [ ! -e /data ]; then
    mkdir /data
    echo 1 > "$marker"
  fi
  flock -s 9

  status=0
  VORTA_DEMO_WORK=$work VORTA=$vorta unshare --mount --propagation private -- bash "$0" 9>&- ||
    status=$?
  exit "$status"
fi

# In the private mount namespace from here on; its mounts end with it, and
# a loop device attached by mount is detached when its mount goes.
work=$VORTA_DEMO_WORK
vorta=$VORTA
mnt=/data
mounted=0
cleanup() {
  # A signal between umount and the flag leaves the flag set.
  if [ "$mounted" -eq 1 ] && mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mount_image() {
  mount -t ext4 -o loop "$work/img" "$mnt"
  mounted=1
}

unmount_image() {
  umount "$mnt"
  mounted=0
}

# group free frags, one line per group, as the disk holds them: mounted
# afresh, so the kernel's statistics carry no preallocations of earlier
# writers.
group_free() {
  unmount_image
  mount_image
  local dev
  dev=$(findmnt -n -o SOURCE --mountpoint "$mnt")
  awk -F'[: \t]+' '/^#[0-9]/ { sub("#", "", $1); print $1, $2, $3 }' \
    "/proc/fs/ext4/${dev##*/}/mb_groups"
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
echo "== the saved run record"
find "$work/logs" -type f | sed "s|$work/logs/||" | sort
csv="$work/logs/latest/compact.csv"
if [ -f "$csv" ]; then
  echo "its groups (free blocks, free fragments before and after, blocks moved, KiB written):"
  grep -E '^comment,groupNo,' "$csv" || true
  grep -E '^group,' "$csv" || echo "(no group lines)"
else
  echo "NO RUN RECORD at $csv"; status=1
fi
exit "$status"
