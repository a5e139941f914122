// The compaction loop: groups chosen by the selection, and inside each group
// iterations of defrag range, block lookup, donor allocation, path lookup and
// extent moves, until the kernel offers no further range.
#pragma once

#include <stdint.h>

#include <ext2fs/ext2fs.h>

#include "compact/extent_swap.h"
#include "lookup/group_owners.h"
#include "lookup/icheck.h"
#include "lookup/ncheck.h"
#include "platform/ext4_requests.h"

namespace vorta {

// Valid entries of swap_blocks_info in the current iteration.
extern int g_swap_blocks_count;

int storage_compact(ext2_filsys fs, int dir_fd, uint32_t start, uint32_t end,
                    uint32_t max_compact_groups, int policy);
// The same, with the owners hint the run's stand-ins fill (may be null): the
// lookups answer from what it holds.
int storage_compact(ext2_filsys fs, int dir_fd, uint32_t start, uint32_t end,
                    uint32_t max_compact_groups, int policy, const owners_hint* hint);

// The steps the loop is made of. Production uses the real ones; tests
// replace them to drive the loop through every path without a kernel. Each
// answers the status its own interface names; the two whose errno the loop
// acts on hand it back in *err (0 on success, and on a failure that no call
// gave an errno for), so that the loop never reads what errno holds after a
// step, which may be left from any earlier call.
struct compact_steps {
    int (*next_group)(ext2_filsys fs, uint32_t start, uint32_t end, int policy);
    void (*group_status)(const char* device, uint32_t group);
    int (*get_defrag_range)(int dir_fd, ext4_defrag_range* range);
    int (*icheck)(dgrp_t group, blk64_t start, blk64_t end, const owners_hint* hint);
    int (*alloc_donor)(int donor_fd, ext4_donor_alloc* alloc, int* err);
    int (*ncheck)(swap_block_info* table, int count, const owners_hint* hint, kept_names* kept);
    int (*swap)(int donor_fd, int index, uint64_t donor_offset, page_releases* releases, int* err);
    int (*truncate_donor)(int donor_fd);
    // Whether taking `blocks` more would leave other writers too little free
    // space; nullptr: never.
    bool (*below_reserve)(ext2_filsys fs, uint64_t blocks);
};

// nullptr restores the real steps.
void set_compact_steps(const compact_steps* steps);

}  // namespace vorta
