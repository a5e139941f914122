// Inodes to paths: the directory entries that name the owners found by the
// block lookup, and each directory's own path built by climbing "..".
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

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

// A name found earlier in the run: the file's path below the partition and
// the group of the directory that holds it. It is used again only after the
// mounted filesystem confirms the path still names that inode.
struct known_name {
    std::string path;
    dgrp_t dir_group;
    bool path_private;  // it runs through an encrypted directory
};

// Names the lookups of a run keep for the later ones, while a compaction has
// made its group's owners known; the loop owns them for a run.
struct kept_names {
    std::unordered_map<ext2_ino_t, known_name> known;
    // The owners whose names are wanted, built again whenever the group
    // owners made known change.
    std::unordered_set<ext2_ino_t> wanted;
    uint64_t wanted_generation = 0;
};

struct owners_hint;

// Fills `path` and `dir_group` of the first `count` entries; 0 when every
// owner was named, -1 otherwise. With `kept`, during a compaction whose
// stand-ins found the owners of its group (`hint`), names found earlier are
// used again (once confirmed), the names found are kept for later lookups,
// and the first lookup after the owners change reads on until it named them
// all; without, every lookup reads the directories.
int enhance_ncheck(swap_block_info* table, int count, const owners_hint* hint = nullptr,
                   kept_names* kept = nullptr);

// Newly allocated path of `ino` in `dir` (ino 0: the directory's own path);
// the caller frees it with ext2fs_free_mem.
errcode_t ext2fs_get_pathname_ex(ext2_filsys fs, ext2_ino_t dir, ext2_ino_t ino, char** name);

}  // namespace vorta
