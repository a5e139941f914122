// Who owns the used blocks of one block group: the data extents, extent-tree
// blocks and extended-attribute blocks of every inode that lie in the group,
// each with what the kernel's extent move needs to know of its owner. Built
// once per group visit from the inodes that can own its blocks (see
// owner_index), it answers the stand-ins' questions for the whole visit
// instead of a scan per question, and an answer about to be acted on is
// checked against the file as it is now (the kernel's map of it, or a fresh
// read of its inode).
#pragma once

#include <stdint.h>

#include <unordered_map>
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
    // What finding them read: inodes examined, the groups whose inode
    // tables were read from for them and the table blocks read, and
    // whether that was every group's whole table.
    uint64_t inodes_read = 0;
    uint64_t bytes_read = 0;  // of the device, through the library
    unsigned tables_read = 0;
    uint64_t table_blocks_read = 0;
    bool read_every_table = false;
};

// Which inodes own blocks (data, extent-tree or attribute blocks) in each
// group, from the inode-table blocks read so far in the run: the owners of
// a group are then read from those inodes alone. No block on the disk names
// its owner, so a visit must read inodes to find them, and which it reads
// decides what the visit costs. A file's data goes to the flexible group
// of its inode, or past it once that is full, and within one flexible
// group's tables files take inode numbers and data blocks in the same
// order: so each flexible group's tables, the visited group's own first
// and then the ones before it, are searched by halving for the inode-table
// blocks whose files reach into the group, and read outward from there
// while a used block is owned by no inode read so far. Only when that
// leaves blocks unaccounted for are the other in-use table blocks read,
// each once a run. What a visit reads then follows the group's own
// content, not the partition's size. Directories are found by walking the
// tree from the root instead of from the tables; a directory whose link
// count says it has no subdirectory is not read for the walk. The run's
// own moves keep a file's data in its group but may give it new
// extent-tree blocks elsewhere: the owners' refresh after each move adds
// those. A used block that no inode of any table owns (a file written
// since its table was read) makes the index begin again from nothing.
struct table_block_reach {
    uint64_t first = 1;  // the lowest and highest data block the block's
    uint64_t last = 0;   // inodes own; first > last: none
    // Bit k: their data lies in group k past the first of the table's
    // flexible group (for the 64 groups from there; beyond, `first` and
    // `last` tell).
    uint64_t groups = 0;
};

struct owner_index {
    bool built = false;
    std::vector<std::vector<ext2_ino_t>> by_group;  // each ascending, distinct
    // The partition's directories, ascending, as the walk from the root met
    // them: where the name lookup looks for the owners' names before it
    // reads every inode table.
    std::vector<ext2_ino_t> directories;
    bool directories_walked = false;
    // The inode-table blocks read (key: group * table blocks per group +
    // block) and where their inodes' blocks lie.
    std::unordered_map<uint64_t, table_block_reach> blocks_read;
    std::vector<bool> table_read;  // groups whose every in-use table block was read
    unsigned passes = 0;           // times the index was begun from nothing
};

// What the stand-ins found of the group a compaction is working on, handed
// to the block and name lookups so they answer from it (each answer checked
// against a fresh read of its inode) instead of scanning. Empty on a vendor
// kernel, whose requests find owners by themselves.
// A stretch of a file's logical blocks.
struct file_stretch {
    ext2_ino_t ino;
    uint64_t lblk;
    uint64_t len;
};

struct owners_hint {
    const group_owners* owners = nullptr;
    const owner_index* index = nullptr;  // the index they came from, if any
    // The stretches of the range offered last that the stand-ins read into
    // the page cache ahead of its move, none of whose pages the cache held
    // before: the move need not look, and drops them again after.
    std::vector<file_stretch> read_ahead;
    // Grows each time owners are handed over or withdrawn, so a reader can
    // tell a new visit from the one it saw.
    uint64_t generation = 0;
    // A descriptor on the filesystem the owners' files can be opened through
    // by inode (-1: none), so the check before a move asks the kernel.
    int mount_fd = -1;
};

// Hands `owners` (nullptr: none), the index they came from (may be null)
// and a descriptor on their filesystem (-1: none) to the lookups that read
// `hint`.
void set_owners_hint(owners_hint* hint, const group_owners* owners,
                     const owner_index* index = nullptr, int mount_fd = -1);
// The owners `hint` holds for `group`, or nullptr (also for a null hint).
const group_owners* hinted_owners(const owners_hint* hint, dgrp_t group);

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
// With an index, the inodes it lists for the group are read, and inode-table
// blocks not read yet only while a wanted block is left unaccounted for
// (see owner_index).
errcode_t build_group_owners(ext2_filsys fs, dgrp_t group, const std::vector<uint8_t>& wanted,
                             group_owners* out, owner_index* index = nullptr);

// Reads inode `ino` afresh and puts what it owns in the group in place of
// what `owners` said of it (after a move, or when an answer looked stale);
// `index`, when given and built, learns the groups of its blocks. With
// `fd`, the file opened (for reading), the kernel is asked for its extents
// instead, which after the run's own move it holds without a read, when
// they are all the file owns (no tree blocks below the inode, no attribute
// block, nothing delayed): what the kernel maps is what the inode says.
errcode_t refresh_group_owner(ext2_filsys fs, ext2_ino_t ino, group_owners* owners,
                              owner_index* index = nullptr, int fd = -1);

// Bytes `fs` has read from its device so far (0 when its I/O manager does
// not count them).
uint64_t metadata_bytes_read(ext2_filsys fs);

// The extent that holds block `blk`, or nullptr.
const owned_extent* find_owner(const group_owners& owners, uint64_t blk);

// Whether the file that `e` names is still that file (same generation,
// still linked and movable) and still maps its logical blocks to e's
// physical ones, read afresh from the device.
bool owner_still_maps(ext2_filsys fs, const owned_extent& e);
// The same for every one of `pieces`, each inode read once for all of its
// pieces. With `mount_fd`, a descriptor on the filesystem, each file is
// opened by its inode and generation and the kernel asked for its map
// instead, where it can tell.
bool owners_still_map(ext2_filsys fs, const std::vector<owned_extent>& pieces, int mount_fd = -1);

// The owner kind the data blocks of an inode get.
owner_kind data_owner_kind(ext2_filsys fs, ext2_ino_t ino, const struct ext2_inode& inode);

}  // namespace vorta
