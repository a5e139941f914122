// Blocks to owning extents: for a range of used blocks, the pieces of
// regular-file data extents that cover it, or a refusal when any block of
// the range cannot be moved.
#pragma once

#include <limits.h>
#include <stdint.h>

#include <ext2fs/ext2fs.h>

namespace vorta {

#define SWAP_BLOCKS_INFO_MAX 130

// Status of a block found in a range; anything but MOVABLE refuses the range.
enum {
    SWAP_BLOCK_MOVABLE = 0,
    SWAP_BLOCK_EXTENT_TREE = 1,
    SWAP_BLOCK_NOT_REGULAR = 2,
    SWAP_BLOCK_XATTR = 3,
    SWAP_BLOCK_RESERVED_INODE = 4,
};

struct swap_block_info {
    uint64_t pblk;
    uint64_t lblk;
    int32_t len;
    uint32_t ino;
    int32_t status;
    uint32_t ino_group;
    uint32_t dir_group;
    char path[PATH_MAX];
    // The path runs through an encrypted directory: its names there are the
    // decrypted ones, the user's secret, so the path is never logged.
    uint8_t path_private;
    // The stretch was read into the page cache ahead of its move, and none of
    // its pages was cached before (see owners_hint).
    uint8_t read_ahead;
};

// The table of one iteration, SWAP_BLOCKS_INFO_MAX entries, allocated and
// cleared by the compaction loop.
extern swap_block_info* swap_blocks_info;

extern uint64_t totalIcheckNum;
extern uint64_t icheckHitNum;
extern uint64_t icheckLeftNum;
extern uint64_t icheckRightNum;
extern uint64_t icheckCacheHitNum;
// Lookups answered from the compacted group's owners, and lookups that
// scanned the inode tables.
extern uint64_t g_icheck_answered_from_owners;
extern uint64_t g_icheck_scans;

// Working state of one lookup, handed to icheck_proc as its private data.
struct icheck_state {
    swap_block_info* table;
    char* block_buf;      // three filesystem blocks of scratch for the walk
    blk64_t blocks_left;  // blocks of the range not yet accounted for
    int is_reg;           // the current inode is a regular file
    int is_metadata;      // ... that holds the filesystem's own data
    int count;            // entries recorded
    int unmovable;        // the walk met a block that cannot be moved
    blk64_t start, end;   // the range, inclusive
    ext2_ino_t ino;       // the current inode and its group
    dgrp_t ino_group;
};

// One report of the per-inode walk: `blockcnt` blocks from *blocknr (-1: an
// extent-tree block, -2: an extended-attribute block), the first of them at
// logical block `ref_blk`. Answers 0 to go on or BLOCK_ABORT to stop.
int icheck_proc(ext2_filsys fs, blk64_t* blocknr, e2_blkcnt_t blockcnt, blk64_t ref_blk,
                int ref_offset, void* priv);

// Whether inode `ino` (its record `inode`, when read) holds the
// filesystem's own data: the reserved inodes, the inodes the superblock
// names and extended-attribute value inodes.
bool is_metadata_inode(ext2_filsys fs, ext2_ino_t ino, const struct ext2_inode* inode);

// What enhance_icheck answers when it finds no entries to move.
enum icheck_status {
    ICHECK_ERROR = -1,    // the lookup failed
    ICHECK_REFUSED = -2,  // the range cannot be covered by movable extents
};

// Fills swap_blocks_info for the absolute blocks start..end (inclusive) of
// `group`. Returns the number of entries (sorted by pblk), ICHECK_REFUSED
// when the range cannot be covered by movable extents, ICHECK_ERROR on
// error.
int enhance_icheck(dgrp_t group, blk64_t start, blk64_t end);

struct owners_hint;
// The same, answered from the owners the stand-ins found for `group` when
// `hint` (may be null) holds them and they can answer.
int enhance_icheck(dgrp_t group, blk64_t start, blk64_t end, const owners_hint* hint);

}  // namespace vorta
