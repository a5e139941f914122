// Which block group to compact next (greedy from the kernel's per-group
// free-space statistics, or linear with a persistent position), and the
// status rows logged around each group.
#pragma once

#include <stdint.h>

#include <ext2fs/ext2fs.h>

namespace vorta {

// The group selection policies of -p.
enum compact_policy {
    POLICY_GREEDY = 0,
    POLICY_LINEAR = 1,
};

// Next group of start..end (inclusive) under `policy` (POLICY_LINEAR, or
// anything else for greedy), or -1 when there is none.
int get_next_block_group(ext2_filsys fs, uint32_t start, uint32_t end, int policy);

// The partition's free and total blocks now (statfs of the mounted
// partition); the superblock's counts when that cannot be read (false).
bool partition_free_blocks(ext2_filsys fs, uint64_t* free_blocks, uint64_t* total_blocks);

// Whether taking `wanted_blocks` more blocks would leave the partition with
// no more free space than the selection's low-space threshold: the blocks
// other writers need are never taken from them.
bool below_free_reserve(ext2_filsys fs, uint64_t wanted_blocks);

// Logs the mb_groups header and the row of `group`; `device` is the device
// path the filesystem was opened with.
void show_block_group_status(const char* device, uint32_t group);

}  // namespace vorta
