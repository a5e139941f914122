// Interim group-ordered inode scan over the library's own scan, so the path
// lookup links and runs before the scan module's own version lands. Weak:
// the scan module's definitions replace these. Remove once it has landed.
#include <vector>

#include "lookup/group_scan.h"

namespace vorta {

struct ext2_inode_scan_ex {
    ext2_filsys fs;
    ext2_inode_scan scan;
    // Groups in the order they will be visited, each group of the filesystem exactly once.
    std::vector<dgrp_t> order;
    // Index into order of the next group to enter; 0 also means that no group has been entered
    // yet, so it must start at zero.
    size_t next;
    dgrp_t current;
};

__attribute__((weak)) errcode_t ext2fs_open_inode_scan_ex(ext2_filsys fs, int buffer_blocks,
                                                          dgrp_t start_group,
                                                          ext2_block_group_cache* cache,
                                                          ext2_inode_scan_ex_t* ret_scan) {
    if (!fs || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    ext2_inode_scan_ex* s = new (std::nothrow) ext2_inode_scan_ex();
    if (!s) return EXT2_ET_NO_MEMORY;
    errcode_t retval = ext2fs_open_inode_scan(fs, buffer_blocks ? buffer_blocks : 8, &s->scan);
    if (retval) {
        delete s;
        return retval;
    }
    s->fs = fs;
    dgrp_t n = fs->group_desc_count;
    std::vector<bool> held(n, false);
    for (auto* node = cache ? cache->list : nullptr; node; node = node->next) {
        // A group listed twice keeps its first place, and a number past the last group is dropped
        // before it can index held.
        if (node->group < n && !held[node->group]) {
            held[node->group] = true;
            s->order.push_back(node->group);
        }
    }
    // The other groups follow downwards with wrap-around. With 8 groups and start 3, an empty
    // cache gives 3,2,1,0,7,6,5,4; if group 5 is cached the order is 5,2,1,0,7,6,4,3, so the start
    // group comes last unless it is cached itself.
    dgrp_t g = s->order.empty() ? start_group % n : (start_group + n - 1) % n;
    for (dgrp_t i = 0; i < n; i++, g = (g + n - 1) % n)
        if (!held[g]) s->order.push_back(g);
    *ret_scan = s;
    return 0;
}

static errcode_t enter_next_group(ext2_inode_scan_ex* s, bool* done) {
    if (s->next >= s->order.size()) {
        *done = true;
        return 0;
    }
    s->current = s->order[s->next++];
    return ext2fs_inode_scan_goto_blockgroup(s->scan, s->current);
}

__attribute__((weak)) errcode_t ext2fs_get_next_inode_full_ex(ext2_inode_scan_ex_t s,
                                                              ext2_ino_t* ino,
                                                              struct ext2_inode* inode,
                                                              int bufsize, dgrp_t* group) {
    bool done = false;
    if (s->next == 0) {
        errcode_t retval = enter_next_group(s, &done);
        if (retval) return retval;
    }
    for (;;) {
        errcode_t retval = ext2fs_get_next_inode_full(s->scan, ino, inode, bufsize);
        // The library's scan runs on into the following group by itself, so an inode of another
        // group, or inode 0, marks the end of the current one. Inode numbers start at 1: with 8192
        // per group, 8192 is still group 0 and 8193 is group 1.
        if (*ino && (*ino - 1) / s->fs->super->s_inodes_per_group == s->current) {
            *group = s->current;
            return retval;
        }
        // A bad inode table block met outside the current group does not matter, because the scan
        // jumps elsewhere next; other errors end the call.
        if (retval && retval != EXT2_ET_BAD_BLOCK_IN_INODE_TABLE) return retval;
        retval = enter_next_group(s, &done);
        if (retval) return retval;
        // The end is reported as success with inode 0, and group is left unwritten.
        if (done) {
            *ino = 0;
            return 0;
        }
    }
}

__attribute__((weak)) errcode_t ext2fs_get_next_inode_ex(ext2_inode_scan_ex_t scan,
                                                         ext2_ino_t* ino,
                                                         struct ext2_inode* inode,
                                                         dgrp_t* group) {
    return ext2fs_get_next_inode_full_ex(scan, ino, inode, sizeof(*inode), group);
}

__attribute__((weak)) void ext2fs_close_inode_scan_ex(ext2_inode_scan_ex_t scan) {
    if (!scan) return;
    ext2fs_close_inode_scan(scan->scan);
    delete scan;
}

}  // namespace vorta
