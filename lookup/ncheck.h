// Inodes to paths: the directory entries that name the owners found by the
// block lookup, and each directory's own path built by climbing "..".
#pragma once

#include <stdint.h>

#include <ext2fs/ext2fs.h>

#include "lookup/icheck.h"

namespace vorta {

extern uint64_t totalNcheckNum;
extern uint64_t ncheckHitNum;
extern uint64_t ncheckLeftNum;
extern uint64_t ncheckRightNum;
extern uint64_t ncheckCacheHitNum;
// Entries named from names kept earlier in the run, and lookups that read
// the directories.
extern uint64_t g_ncheck_names_kept_used;
extern uint64_t g_ncheck_scans;

// Fills `path` and `dir_group` of the first `count` entries; 0 when every
// owner was named, -1 otherwise.
int enhance_ncheck(swap_block_info* table, int count);

struct owners_hint;
// The same, during a compaction whose stand-ins found the owners of its
// group (`hint`, may be null): names found are kept for later lookups, and
// the first lookup after the owners change reads on until it named them all.
int enhance_ncheck(swap_block_info* table, int count, const owners_hint* hint);

// Newly allocated path of `ino` in `dir` (ino 0: the directory's own path);
// the caller frees it with ext2fs_free_mem.
errcode_t ext2fs_get_pathname_ex(ext2_filsys fs, ext2_ino_t dir, ext2_ino_t ino, char** name);

}  // namespace vorta
