// Who owns the used blocks of one block group: the data extents, extent-tree
// blocks and extended-attribute blocks of every inode that lie in the group,
// each with what the kernel's extent move needs to know of its owner. Built
// from one pass over the inode tables (those of the group's flexible group
// first, where the allocator puts their data), it answers the stand-ins'
// questions for a whole group visit instead of a scan per question, and an
// answer about to be acted on is checked against a fresh read of its inode.
#pragma once

#include <stdint.h>

#include <vector>

#include <ext2fs/ext2fs.h>

namespace vorta {

enum owner_kind : uint8_t {
    // Data of a regular file the kernel's move can carry; such a block may
    // also be borrowed as the neighbour of a donor's hole.
    OWNER_MOVABLE = 1,
    // Data of a file the move refuses (encrypted, immutable, append-only,
    // journaled-data, verity, block-mapped) or of the filesystem's own
    // inodes.
    OWNER_FIXED_DATA,
    // Extent-tree and attribute blocks, and every block of an inode that is
    // no regular file (directories above all).
    OWNER_METADATA,
};

struct owned_extent {
    uint64_t pblk;  // absolute first block, inside the group
    uint64_t lblk;  // the owner's logical block of pblk (data only)
    uint32_t len;
    ext2_ino_t ino;
    uint32_t generation;
    uint8_t kind;       // owner_kind
    uint8_t unwritten;  // an unwritten (preallocated) data extent
};

struct group_owners {
    dgrp_t group = 0;
    uint64_t base = 0;                  // the group's first block
    uint64_t count = 0;                 // its blocks
    std::vector<owned_extent> extents;  // sorted by pblk
    bool complete = false;              // every block asked for was accounted for
};

// Reads `group`'s block bitmap from the device: one byte per block of the
// group, 1 where the bitmap marks it used (all 0 for a group whose bitmap
// was never initialised). A torn read is read again. 0 or the error.
errcode_t read_group_bitmap(ext2_filsys fs, dgrp_t group, std::vector<uint8_t>* used);

// Finds the owners of `group`'s blocks. `wanted` holds one byte per block of
// the group, 1 for a used block that some inode must own (the file space
// the kernel reports that the on-disk bitmap also marks used): the scan
// stops once every one of them is accounted for, or when every inode table
// has been read. 0 or the library's error (an inode that stays torn only
// leaves its blocks unaccounted for).
errcode_t build_group_owners(ext2_filsys fs, dgrp_t group, const std::vector<uint8_t>& wanted,
                             group_owners* out);

// Reads inode `ino` afresh and puts what it owns in the group in place of
// what `owners` said of it (after a move, or when an answer looked stale).
errcode_t refresh_group_owner(ext2_filsys fs, ext2_ino_t ino, group_owners* owners);

// The extent that holds block `blk`, or nullptr.
const owned_extent* find_owner(const group_owners& owners, uint64_t blk);

// Whether the file that `e` names is still that file (same generation,
// still linked and movable) and still maps its logical blocks to e's
// physical ones, read afresh from the device.
bool owner_still_maps(ext2_filsys fs, const owned_extent& e);

// The owners of the group a compaction is working on, made known by whoever
// read them (the stand-ins, for their visit) so the block lookup can answer
// from them; nullptr withdraws them.
void set_current_group_owners(const group_owners* owners);
// The owners made known for `group`, or nullptr.
const group_owners* current_group_owners(dgrp_t group);
// The owners made known, whatever their group, or nullptr.
const group_owners* current_group_owners_any();
// Grows by one each time owners are made known or withdrawn, so a reader
// can tell a new visit from the one it saw.
uint64_t current_group_owners_generation();

// The owner kind the data blocks of an inode get.
owner_kind data_owner_kind(ext2_filsys fs, ext2_ino_t ino, const struct ext2_inode& inode);

}  // namespace vorta
