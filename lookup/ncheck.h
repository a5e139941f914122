// Inodes to paths: the directory entries that name the owners found by the
// block lookup, and each directory's own path built by climbing "..".
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// One regular file's entry met in a directory: the file, the directory and
// the entry's name (`name_len` bytes at `name_at` of the map's names).
struct dir_entry_ref {
    ext2_ino_t ino;
    ext2_ino_t dir;
    uint32_t name_at;
    uint8_t name_len;
};

// The entries of every regular file in the directories the owner index
// listed, from one read of them per index pass: the owners a later visit
// looks for are named from here, so a visit reads no directory whatever
// the partition holds. Each name is used only once the mounted filesystem
// confirms it still names its inode.
struct dir_entry_map {
    bool built = false;
    unsigned index_pass = 0;          // the owner index pass whose directories were read
    std::vector<dir_entry_ref> refs;  // ascending by inode
    std::string names;                // the names, back to back
    bool partial = false;             // the memory bound stopped the read early
    std::unordered_map<ext2_ino_t, std::string> dir_paths;  // "": no clean path
};

// Names the lookups of a run keep for the later ones, while a compaction has
// made its group's owners known; the loop owns them for a run.
struct kept_names {
    dir_entry_map entries;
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
