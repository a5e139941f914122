// The compaction loop: groups chosen by the selection, and inside each group
// iterations of defrag range, block lookup, donor allocation, path lookup and
// extent moves, until the kernel offers no further range.
#pragma once

#include <stdint.h>

#include <ext2fs/ext2fs.h>

namespace vorta {

// Valid entries of swap_blocks_info in the current iteration.
extern int g_swap_blocks_count;

int storage_compact(ext2_filsys fs, int dir_fd, uint32_t start, uint32_t end,
                    uint32_t max_compact_groups, int policy);

}  // namespace vorta
