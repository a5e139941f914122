// What the stock-kernel stand-ins learn about the live filesystem: a block
// group's geometry, its current map of free, file and fixed-metadata space
// (FS_IOC_GETFSMAP), a file's block mapping (FS_IOC_FIEMAP), the owner of a
// file block, and single-block extent moves.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <vector>

#include <ext2fs/ext2fs.h>

namespace vorta {

// Absolute first block and block count of `group`; false when the group
// does not exist in `fs`.
bool group_geometry(ext2_filsys fs, uint32_t group, uint64_t* base, uint64_t* count);

enum MapKind { MAP_FREE, MAP_FILE, MAP_FIXED };

// A stretch of a group, in blocks relative to the group's first block.
struct MapSegment {
    uint64_t start;
    uint64_t len;
    MapKind kind;
};

// What one map read cost: GETFSMAP calls made, records the kernel returned
// and, of those, records that lay wholly outside the range asked for.
struct LiveMapCost {
    unsigned calls = 0;
    unsigned records = 0;
    unsigned outside = 0;
};

// Reads the live map of blocks [base, base + count) of `fs` through `fd`,
// any descriptor on the mounted filesystem, merged into maximal segments of
// one kind that cover the range without gaps (blocks the kernel does not
// report count as fixed), one request per group. 0, or -1 with errno.
// `cost`, when given, receives what the read took.
// Whatever the keys, ext4 answers every request by first listing, sorting
// and freeing the fixed metadata of every group of the filesystem (about
// 0.6 us per group on this kernel: 8 us a request at 1 GiB, 90 at 16 GiB),
// so a request for one block costs what one for a whole group does: read
// a group once and keep what is learnt, rather than ask per block.
int read_live_map(ext2_filsys fs, int fd, uint64_t base, uint64_t count,
                  std::vector<MapSegment>* segments, LiveMapCost* cost = nullptr);
// The same through `fd` on the filesystem of device number `device` (the
// st_dev of any of its files), for callers that read the map many times
// through one descriptor and learnt the device once.
int read_live_map_on(ext2_filsys fs, int fd, dev_t device, uint64_t base, uint64_t count,
                     std::vector<MapSegment>* segments, LiveMapCost* cost = nullptr);

// Whether any block of [first, first + count), all in one group, is marked
// used in the group's block bitmap as ext4 holds it now (read through the
// device's page cache, where the kernel keeps its bitmap buffers, so an
// allocation shows at once): 0 with `*is_free` set, or -1 when the bitmap
// cannot tell (a group whose bitmap the descriptors read say is not
// initialised, clusters of several blocks, a read error). The allocator's
// reservations (preallocations) and blocks freed since the last commit are
// free there though no one can have them yet: this backs a live-map read
// made moments before, and never stands in for one.
int bitmap_range_free(ext2_filsys fs, uint64_t first, uint64_t count, bool* is_free);

// A mapped stretch of a file, in blocks.
struct FileExtent {
    uint64_t lblk;
    uint64_t pblk;
    uint64_t len;
    uint32_t flags;  // FIEMAP_EXTENT_*
};

// The extents of `fd` overlapping logical blocks [lblk, lblk + count). 0, or
// -1 with errno.
int read_file_extents(int fd, uint64_t lblk, uint64_t count, unsigned block_size,
                      std::vector<FileExtent>* extents);

// Physical block of logical block `lblk` of `fd` if it is mapped and plain
// (not delayed, not shared, not encoded) and, unless `unwritten_ok`, written;
// 0 otherwise.
uint64_t plain_block_at(int fd, uint64_t lblk, unsigned block_size, bool unwritten_ok = false);

// The same for a map read before: where `extents` map block `lblk` plainly
// (0: not so), and whether it is unwritten there. Several blocks are then
// had from one read.
uint64_t plain_block_in(const std::vector<FileExtent>& extents, uint64_t lblk, bool* unwritten);

// The regular extent-mapped file whose written data occupies block `blk`:
// its inode, generation and the logical block. Scans the inodes from the
// flexible group that holds `blk`, where the allocator puts the inodes of
// its data, and then the rest. 0 when found; an errcode_t, or
// EXT2_ET_NO_CURRENT_NODE when no such file owns it.
errcode_t find_block_owner(ext2_filsys fs, uint64_t blk, ext2_ino_t* ino, uint32_t* generation,
                           uint64_t* lblk);

// Opens inode `ino` of generation `generation` for reading and writing
// without a path, through any descriptor `mount_fd` on the filesystem.
int open_inode(int mount_fd, ext2_ino_t ino, uint32_t generation);
// The same for reading only: the file's writers and its preallocation are
// not touched by the open and its close.
int open_inode_for_reading(int mount_fd, ext2_ino_t ino, uint32_t generation);

// Swaps one block: logical `orig_lblk` of `orig_fd` with logical `donor_lblk`
// of `donor_fd` (EXT4_IOC_MOVE_EXT). 0, or -1 with errno.
int move_one_block(int orig_fd, uint64_t orig_lblk, int donor_fd, uint64_t donor_lblk);

}  // namespace vorta
